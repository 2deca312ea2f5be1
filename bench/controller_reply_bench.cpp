// Reading the core's /proxies reply as it arrives, the way the controller
// client does: a reply of N nodes with full delay histories (10 tests, and
// 10 more under "extra", as the core shows them) is made piece by piece
// and never held whole, so the peak memory (VmHWM) above the start is what
// the reader keeps. Prints the reply's size, the time, the rate and the
// peak; never a test.
//
// Usage: controller_reply_bench [nodes]   (default 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "proxy/client.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

std::string history() {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) out += ", ";
    out += R"({"time": "2024-05-01T12:0)" + std::to_string(i) + R"(:00.123456789+08:00", "delay": )" +
           std::to_string(80 + i) + "}";
  }
  return out + "]";
}

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "HK %05d", i);
  return buf;
}

// One entry of the reply as the core writes it.
std::string node_entry(int i, const std::string& tests) {
  const std::string name = name_of(i);
  return "\"" + name + R"(": {"alive": true, "dialer-proxy": "", "extra": {"https://www.gstatic.com/generate_204": )"
         R"({"alive": true, "history": )" + tests + R"(}}, "history": )" + tests +
         R"(, "id": "8c2b5f3e-2a7d-4c55-9d8e-)" + std::to_string(100000000000 + i) +
         R"(", "interface": "", "mptcp": false, "name": ")" + name +
         R"(", "routing-mark": 0, "smux": false, "tfo": false, "type": "Trojan", "udp": true, )"
         R"("uot": false, "xudp": false})";
}

std::string group_entry(const char* name, const char* type, int nodes) {
  std::string out = std::string("\"") + name + R"(": {"all": [)";
  for (int i = 0; i < nodes; ++i) out += (i > 0 ? ", \"" : "\"") + name_of(i) + "\"";
  return out + R"(], "history": [], "name": ")" + name + R"(", "now": "HK 00000", "type": ")" + type +
         R"(", "udp": true})";
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string tests = history();
  const long start_kib = status_kib("VmHWM");
  zarn::proxy::ProxyTableReader reader(zarn::proxy::kControllerMaxValues, zarn::proxy::kControllerMaxText);
  std::size_t bytes = 0;
  double reading = 0;  // seconds spent in the reader only
  const auto feed = [&](const std::string& piece) {
    // Handed over in 16 KiB pieces, as curl does.
    for (std::size_t at = 0; at < piece.size(); at += 16384) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = reader.feed(std::string_view(piece).substr(at, 16384));
      reading += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok()) {
        std::fprintf(stderr, "refused: %s\n", r.error().c_str());
        std::exit(1);
      }
    }
    bytes += piece.size();
  };
  feed(R"({"proxies": {)");
  for (const auto& [name, type] : {std::pair{"Proxy", "Selector"}, std::pair{"Auto", "URLTest"},
                                   std::pair{"GLOBAL", "Selector"}}) {
    feed(group_entry(name, type, nodes) + ", ");
  }
  for (int i = 0; i < nodes; ++i) feed(node_entry(i, tests) + (i + 1 < nodes ? ", " : ""));
  feed("}}\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto table = reader.finish();
  reading += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!table.ok()) {
    std::fprintf(stderr, "refused: %s\n", table.error().c_str());
    return 1;
  }
  const long table_kib = status_kib("VmHWM") - start_kib;
  const auto meta = zarn::proxy::node_meta(*table);
  const long peak_kib = status_kib("VmHWM") - start_kib;
  std::printf("%d nodes with full histories: reply %.1f MiB read in %.2f s (%.0f MiB/s)\n"
              "peak above the start: %.1f MiB with the table, %.1f MiB with the %zu rows of the "
              "node metadata as well\n",
              nodes, static_cast<double>(bytes) / (1 << 20), reading,
              static_cast<double>(bytes) / (1 << 20) / reading, static_cast<double>(table_kib) / 1024,
              static_cast<double>(peak_kib) / 1024, meta.size());
  return 0;
}
