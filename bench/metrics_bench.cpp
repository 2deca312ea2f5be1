// CPU time of one metrics sample: a fixture /proc of 150 processes, a
// controller listing 500 connections, with the core found and with none.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/metrics.hpp"

namespace {

namespace fs = std::filesystem;
using zarn::monitor::ControllerGet;

// Writes in binary mode so the NUL separators in cmdline files land as written; parent directories
// are created first.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A /proc fixture: 150 ordinary processes, and the core when `with_core`.
fs::path make_root(bool with_core) {
  // mkdtemp rewrites the XXXXXX in this writable array, so each benchmark gets its own fresh
  // fixture tree.
  char tmpl[] = "/tmp/zarn-metrics-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path proc = root / "proc";
  put(proc / "stat", "cpu  1000 0 500 90000 0 0 0 0 0 0\ncpu0 1\ncpu1 1\ncpu2 1\ncpu3 1\nintr 1\n");
  put(proc / "meminfo", "MemTotal:  262144 kB\nMemFree: 100000 kB\n");
  put(proc / "net/dev", "Inter-|\n face |\n    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  // Pids 100 to 249 give the 150 ordinary processes, each with a NUL-separated cmdline and a
  // status file but no stat file.
  for (int pid = 100; pid < 250; ++pid) {
    const fs::path dir = proc / std::to_string(pid);
    put(dir / "cmdline", std::string("/usr/sbin/daemon-") + std::to_string(pid) + '\0' + "-f" + '\0');
    put(dir / "status", "Name:\tdaemon\nState:\tS (sleeping)\nVmRSS:\t  2048 kB\n");
  }
  // The core's pid 4242 appears both as a /proc entry and in the pid file under run, which becomes
  // pid_dir below; without the core neither exists.
  if (with_core) {
    const fs::path dir = proc / "4242";
    put(dir / "cmdline", std::string("/etc/mihomo/core/mihomo") + '\0' + "-d" + '\0' + "/tmp/mihomo" + '\0');
    put(dir / "status", "Name:\tmihomo\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nVmRSS:\t 30720 kB\n");
    put(dir / "stat", "4242 (mihomo) S 1 1 1 0 -1 0 0 0 0 0 1234 567 0 0 20 0 8 0 1 1 1\n");
    put(root / "run/zarn-helper-core.pid", "4242\n");
  }
  return root;
}

// The controller's /connections with 500 connections, sent in 16 KiB chunks.
ControllerGet fake_controller() {
  // The body is built once and captured by copy, so every sample replays the same 500 connections.
  std::string body = R"({"downloadTotal":123456789,"uploadTotal":98765432,"connections":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) body += ",";
    body += R"({"id":"c)" + std::to_string(i) +
            R"(","upload":1000,"download":2000,"chains":["JP-01"],"rule":"Match","metadata":{"network":"tcp","type":"HTTP","sourceIP":"192.168.1.10","destinationPort":"443","host":"h)" +
            std::to_string(i) + R"(.example"}})";
  }
  body += R"(],"memory":12582912})";
  // The returned getter ignores the path and timeout and stops early when the sink returns false;
  // the last slice is shorter, since substr clamps to the end.
  return [body](std::string_view, std::chrono::milliseconds,
                const std::function<bool(std::string_view)>& sink) -> zarn::Result<void> {
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      if (!sink(std::string_view(body).substr(at, 16384))) break;
    }
    return {};
  };
}

void sample(benchmark::State& state, bool with_core) {
  const fs::path root = make_root(with_core);
  // The same MonitorState is passed to every iteration, as it would be from one sample to the
  // next.
  zarn::monitor::MonitorState monitor;
  zarn::monitor::MetricsSources sources;
  // Sources point at the fixture tree instead of the real /proc and run directory.
  sources.proc_root = (root / "proc").string();
  sources.pid_dir = (root / "run").string();
  sources.controller = fake_controller();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarn::monitor::collect_system_metrics(monitor, sources));
  }
  // The fixture is removed only after the timing loop ends.
  fs::remove_all(root);
}

void BM_SampleCoreFound(benchmark::State& state) { sample(state, true); }
void BM_SampleNoCore(benchmark::State& state) { sample(state, false); }

// Process CPU time counts work on every thread, and UseRealTime sets the iteration count by wall
// time.
BENCHMARK(BM_SampleCoreFound)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SampleNoCore)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
