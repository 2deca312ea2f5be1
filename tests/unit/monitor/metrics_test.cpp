#include "monitor/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/files.hpp"
#include "support/state.hpp"
#include "web/handlers_system.hpp"

namespace zarn::monitor {
namespace {

using testing_support::put;
using std::chrono::milliseconds;

TEST(MetricsFormat, BytesAndSpeeds) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1u << 20, "1.0 MB"},
               {5u << 20, "5.0 MB"},
               {1ull << 30, "1.00 GB"},
               {1ull << 40, "1.00 TB"},
               {UINT64_MAX, "16777216.00 TB"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
  EXPECT_EQ(format_speed(2048), "2.0 KB/s");
}

TEST(MetricsFormat, FloatsInShortestForm) {
  SystemMetrics m;
  m.cpu_percent = std::round(12.3f * 10.0f) / 10.0f;
  m.mem_percent = 100.0f;
  const std::string text = json::dump_compact(system_metrics_json(m));
  EXPECT_EQ(text.rfind(R"({"cpu_percent":12.3,"cpu_cores":0,"mem_used_mb":0,"mem_total_mb":0,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("mem_percent":100.0,)"), std::string::npos);
  SystemMetrics zero;
  EXPECT_NE(json::dump_compact(system_metrics_json(zero)).find(R"("cpu_percent":0.0,)"), std::string::npos);
}

// A controller that answers from scripted chunks and records what was asked.
struct FakeController {
  std::map<std::string, std::vector<std::string>> chunks;
  std::map<std::string, bool> fail;
  std::vector<std::string> asked;
  std::size_t delivered = 0;  // chunks handed to the sink in total

  ControllerGet get() {
    return [this](std::string_view path, milliseconds, const std::function<bool(std::string_view)>& sink) -> Result<void> {
      asked.emplace_back(path);
      if (fail[std::string(path)]) return fail_result();
      for (const auto& c : chunks[std::string(path)]) {
        ++delivered;
        if (!sink(c)) break;
      }
      return {};
    };
  }
  static Result<void> fail_result() { return zarn::fail("请求失败"); }
};

class Metrics : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    put(dir_ / "proc/meminfo", "MemTotal:        2048000 kB\nMemFree:  1 kB\n");
    set_stat(1000);
    sources_.proc_root = (dir_ / "proc").string();
    sources_.pid_dir = (dir_ / "run").string();
    sources_.controller = controller_.get();
  }
  // Four cores; `total` ticks in the aggregate line.
  void set_stat(std::uint64_t total) {
    put(dir_ / "proc/stat", "cpu  " + std::to_string(total) + " 0 0 0\ncpu0 1\ncpu1 1\ncpu2 1\ncpu3 1\nintr 5\n");
  }
  void core(std::uint64_t ticks, const std::string& rss = "20480 kB") {
    using namespace std::string_literals;
    put(dir_ / "proc/4242/cmdline", "/usr/bin/mihomo\0-d\0/tmp/mihomo\0"s);
    put(dir_ / "proc/4242/status", "State:\tS (sleeping)\nUid:\t0\t0\t0\t0\nVmRSS:\t" + rss + "\n");
    put(dir_ / "proc/4242/stat", "4242 (mi ho) mo) S 1 2 3 4 5 6 7 8 9 10 " + std::to_string(ticks) + " 0 0 0\n");
    put(dir_ / "run/zarn-helper-core.pid", "4242\n");
  }
  void tun(std::uint64_t rx, std::uint64_t tx) {
    put(dir_ / "proc/net/dev", "Inter-|\n face |bytes\n    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n  utun: " +
                                   std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) + " 0 0 0 0 0 0 0\n");
  }
  void totals(std::uint64_t up, std::uint64_t down) {
    controller_.chunks["/connections"] = {R"({"downloadTotal":)" + std::to_string(down) + R"(,"uploadTotal":)" +
                                          std::to_string(up) + R"(,"connections":[)", R"({"id":"1"}]})"};
  }

  MonitorState state_;
  FakeController controller_;
  MetricsSources sources_;
};

TEST_F(Metrics, NoCoreGivesZerosButTotalMemory) {
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.cpu_percent, 0.0f);
  EXPECT_EQ(m.cpu_cores, 4u);
  EXPECT_EQ(m.mem_used_mb, 0u);
  EXPECT_EQ(m.mem_total_mb, 2000u);
  EXPECT_EQ(m.net_total_rx_fmt, "0 B");
  EXPECT_EQ(m.net_down_speed_fmt, "0 B/s");
  EXPECT_TRUE(controller_.asked.empty());
  EXPECT_FALSE(state_.cpu_sample.has_value());
  EXPECT_FALSE(state_.net_sample.has_value());
}

TEST_F(Metrics, CpuShareComparesWithThePreviousSample) {
  core(100);
  totals(10, 20);
  auto first = collect_system_metrics(state_, sources_);
  EXPECT_EQ(first.cpu_percent, 0.0f);
  EXPECT_EQ(first.net_down_speed, 0u);
  EXPECT_EQ(first.mem_used_mb, 20u);
  EXPECT_EQ(first.mem_percent, 1.0f);
  // One full core of four: a quarter of all ticks reads as 100, not 25.
  core(100 + 250);
  set_stat(2000);
  EXPECT_EQ(collect_system_metrics(state_, sources_).cpu_percent, 100.0f);
  // 41 of 1000 ticks on four cores: 16.4.
  core(350 + 41);
  set_stat(3000);
  EXPECT_EQ(collect_system_metrics(state_, sources_).cpu_percent, 16.4f);
  // Above 100 is cut to 100.
  core(391 + 900);
  set_stat(4000);
  EXPECT_EQ(collect_system_metrics(state_, sources_).cpu_percent, 100.0f);
  // Counters that didn't move forward give 0.
  EXPECT_EQ(collect_system_metrics(state_, sources_).cpu_percent, 0.0f);
}

TEST_F(Metrics, SmallRssAsksTheStreamedMemoryUntilANonZeroLine) {
  core(1, "300 kB");
  controller_.chunks["/memory"] = {"{\"inuse\":0,\"oslimit\":0}\n", "{\"inuse\":52428800,\"oslimit\":0}\n",
                                   "{\"inuse\":1}\n", "{\"inuse\":2}\n"};
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.mem_used_mb, 50u);
  // The read stopped at the first non-zero line.
  EXPECT_EQ(controller_.delivered, 2u + controller_.chunks["/connections"].size());
}

TEST_F(Metrics, MemoryStreamOfZerosIsReadAtMostFourKiB) {
  core(1, "300 kB");
  controller_.chunks["/memory"] = std::vector<std::string>(1000, "{\"inuse\":0}\n");
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.mem_used_mb, 0u);
  EXPECT_LT(controller_.delivered, 400u);
}

TEST_F(Metrics, TrafficSourceSwitchGivesZeroSpeeds) {
  core(1);
  tun(1000, 500);
  totals(100, 200);
  collect_system_metrics(state_, sources_);
  std::this_thread::sleep_for(milliseconds(100));
  totals(1100, 5200);
  auto m = collect_system_metrics(state_, sources_);
  EXPECT_GT(m.net_down_speed, 0u);
  EXPECT_EQ(m.net_total_rx, 5200u);
  // The controller goes away: the tun counters are another source.
  controller_.fail["/connections"] = true;
  std::this_thread::sleep_for(milliseconds(100));
  m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_total_rx, 1000u);
  EXPECT_EQ(m.net_total_tx, 500u);
  EXPECT_EQ(m.net_down_speed, 0u);
  EXPECT_EQ(m.net_up_speed, 0u);
  // And back to the controller: again no spike.
  controller_.fail["/connections"] = false;
  totals(1200, 5300);
  std::this_thread::sleep_for(milliseconds(100));
  m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_total_rx, 5300u);
  EXPECT_EQ(m.net_down_speed, 0u);
}

TEST_F(Metrics, ZeroControllerTotalsFallBackToTheTunCounters) {
  core(1);
  tun(777, 888);
  totals(0, 0);
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_total_rx, 777u);
  EXPECT_EQ(m.net_total_tx, 888u);
  controller_.chunks["/connections"] = {"not json"};
  EXPECT_EQ(collect_system_metrics(state_, sources_).net_total_rx, 777u);
}

TEST_F(Metrics, AFreshCoreWithoutTunCountsFromTheController) {
  // No TUN interface: a controller answering 0 is still the source, so the
  // first traffic after it shows as speed.
  core(1);
  totals(0, 0);
  EXPECT_EQ(collect_system_metrics(state_, sources_).net_total_rx, 0u);
  std::this_thread::sleep_for(milliseconds(100));
  totals(0, 5 << 20);
  EXPECT_GT(collect_system_metrics(state_, sources_).net_down_speed, 0u);
  // Neither the controller nor an interface: no reading, no sample kept.
  controller_.fail["/connections"] = true;
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_total_rx, 0u);
  EXPECT_EQ(m.net_down_speed_fmt, "0 B/s");
  EXPECT_FALSE(state_.net_sample.has_value());
}

TEST_F(Metrics, SamplesCloserThanFiftyMillisecondsGiveZeroSpeeds) {
  core(1);
  totals(100, 200);
  collect_system_metrics(state_, sources_);
  totals(100000, 200000);
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_down_speed, 0u);
  EXPECT_EQ(state_.net_sample->rx_total, 200000u);  // still the new baseline
}

TEST_F(Metrics, TotalsAreReadWithoutTheWholeReply) {
  core(1);
  // The totals come first; the rest of a long reply is never fetched.
  controller_.chunks["/connections"] = {R"({"downloadTotal":5,"uploadTotal":6,"connections":[)"};
  for (int i = 0; i < 100; ++i) controller_.chunks["/connections"].push_back(R"({"id":"x"},)");
  const auto m = collect_system_metrics(state_, sources_);
  EXPECT_EQ(m.net_total_rx, 5u);
  EXPECT_EQ(m.net_total_tx, 6u);
  EXPECT_EQ(controller_.delivered, 1u);
}

TEST(ConnectionTotals, ANumberSplitAcrossChunksIsReadWhole) {
  // Wherever the stream breaks, a number is taken only once a character
  // follows it: a chunk ending in "12" of 12345 must not give 12.
  const std::string reply = R"({"downloadTotal":98765,"uploadTotal":12345,"connections":[{"id":"1"}]})";
  for (std::size_t at = 1; at < reply.size(); ++at) {
    FakeController controller;
    controller.chunks["/connections"] = {reply.substr(0, at), reply.substr(at)};
    const auto totals = read_connection_totals(controller.get());
    ASSERT_TRUE(totals.has_value()) << "split at " << at;
    EXPECT_EQ(totals->upload, 12345u) << "split at " << at;
    EXPECT_EQ(totals->download, 98765u) << "split at " << at;
  }
  FakeController bytes;
  for (char c : reply) bytes.chunks["/connections"].emplace_back(1, c);
  const auto one_by_one = read_connection_totals(bytes.get());
  ASSERT_TRUE(one_by_one.has_value());
  EXPECT_EQ(one_by_one->upload, 12345u);
  EXPECT_EQ(one_by_one->download, 98765u);
}

TEST_F(Metrics, WriterGetsTheStateLockWhileASampleWaitsOnTheController) {
  core(1);
  auto state = testing_support::make_state("none");
  std::atomic<bool> writer_done{false};
  bool written_while_waiting = false;
  std::thread writer;
  sources_.controller = [&](std::string_view, milliseconds, const std::function<bool(std::string_view)>&) -> Result<void> {
    if (!writer.joinable()) {
      writer = std::thread([&] {
        auto w = state->write();
        writer_done = true;
      });
    }
    for (int i = 0; i < 200 && !writer_done; ++i) std::this_thread::sleep_for(milliseconds(10));
    written_while_waiting = writer_done;
    return {};
  };
  (void)web::metrics_reply(state, sources_);
  writer.join();
  EXPECT_TRUE(written_while_waiting);
}

}  // namespace
}  // namespace zarn::monitor
