// The node list route's work (store read, YAML, node rows) for 1,000 and
// 10,000 nodes, and the import of 10,000 nodes into that store: median time
// of several runs and the peak heap, in copies of the input.
//
// Run: build/bench/nodes_bench  (see bench/README.md)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "crypto/storage.hpp"
#include "heap_count.hpp"
#include "proxy/node_import.hpp"
#include "proxy/nodes.hpp"
#include "text/yaml.hpp"

namespace {

constexpr int kGroups = 20;
constexpr int kRules = 5000;
constexpr int kRuns = 7;

// The store text has one flow-style vmess line per node, 20 select groups, and 4,999 DOMAIN-SUFFIX
// rules spread round-robin over the groups, followed by a final MATCH, which makes kRules rules in
// all.
std::string make_subscription(int nodes) {
  std::string s = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    s += "  - {name: '节点 " + n + "', type: vmess, server: v" + n +
         ".example.com, port: 443, uuid: 00000000-0000-0000-0000-000000000000, alterId: 0, "
         "cipher: auto, udp: true, network: ws, ws-opts: {path: /p" + n + "}}\n";
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    s += "  - name: 分组 " + std::to_string(g) + "\n    type: select\n    proxies:\n";
    // Group g lists nodes g, g+20, g+40, …; with 1,000 nodes group 3 lists 3, 23, …, 983 (50
    // entries), and each node lands in exactly one group.
    for (int i = g; i < nodes; i += kGroups) s += "      - 节点 " + std::to_string(i) + "\n";
  }
  s += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    s += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example.com,分组 " +
         std::to_string(r % kGroups) + "\n";
  }
  s += "  - MATCH,分组 0\n";
  return s;
}

// These are the JSON nodes to import; their names use a different prefix from the store's, so none
// repeats a stored name.
std::string make_body(int nodes) {
  std::string s = "[";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) s += ",";
    s += R"({"name":"新节点 )" + n + R"(","type":"trojan","server":"t)" + n +
         R"(.example.com","port":443,"password":"pw)" + n + R"(","udp":true,"sni":"t)" + n +
         R"(.example.com"})";
  }
  return s + "]";
}

struct Figure {
  double ms = 0;
  // Measured against g_live before the first run, so heap the caller already holds is excluded.
  std::size_t peak = 0;  // heap bytes above what was live before
};

// g_peak is reset once before all kRuns runs, so the peak is the highest across all seven runs,
// while the time is their median (index 3 of 7 after sorting). It depends on the operator new that
// heap_count.hpp installs.
Figure measure(const std::function<void()>& work) {
  std::vector<double> times;
  const std::size_t before = g_live.load();
  g_peak.store(before);
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], g_peak.load() - before};
}

}  // namespace

int main() {
  // The temporary directory serves as both directories of the manager, so the store saved below is
  // the one the manager reads.
  char tmpl[] = "/tmp/zarn-nodes-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const zarn::proxy::ProxyManager manager{dir, dir};
  const zarn::config::HelperSettings settings = zarn::config::default_helper_settings();

  std::printf("GET /api/nodes work: store read + YAML + rows (median of %d runs)\n", kRuns);
  double ms_1k = 0;
  std::size_t store_10k = 0;
  for (int nodes : {1000, 10000}) {
    const std::string sub = make_subscription(nodes);
    // The store is written before measuring, so the timed work only reads it; a failed save ends
    // the program with 1.
    if (!zarn::crypto::save_subscription(dir, sub).ok()) return 1;
    std::size_t rows = 0;
    const Figure f = measure([&] {
      rows = zarn::proxy::node_list_rows(manager).size();
    });
    // Peak heap is also shown in copies of the stored text: a 20 MiB peak over 4 MiB of text
    // prints 5.0 x.
    std::printf("  %5d nodes  %7.1f ms  peak heap %6.1f MiB = %4.1f x stored text (%.1f MiB)  rows %zu\n",
                nodes, f.ms, f.peak / 1048576.0, static_cast<double>(f.peak) / sub.size(),
                sub.size() / 1048576.0, rows);
    // Since 1,000 runs first, ms_1k is set before the 10,000-node ratio divides by it.
    if (nodes == 1000) ms_1k = f.ms;
    if (nodes == 10000) {
      std::printf("  ratio 10k/1k %.1f  (targets: <= 200 ms at 10,000; ratio <= 12; peak <= 10 x)\n",
                  f.ms / ms_1k);
      // Kept as the store's share of the divisor in the import's peak ratio below.
      store_10k = sub.size();
    }
  }

  // The same 10,000-node text the loop saved last, held here as the baseline's input and for
  // re-seeding the store.
  const std::string store = make_subscription(10000);
  // Baseline of the same run: one YAML pass over the store text that keeps
  // nothing (libyaml's own cost); both operations need one or two of these.
  zarn::yaml::ReadOptions nothing;
  // With keep_values off the pass builds nothing, which gives the cost of reading the YAML alone.
  nothing.keep_values = false;
  const Figure pass = measure([&] { (void)zarn::yaml::read_yaml(store, nothing); });
  std::printf("baseline: one YAML pass over the 10,000-node store %.1f ms\n", pass.ms);
  const std::string body = make_body(10000);
  std::printf("import of 10,000 nodes into the 10,000-node store (median of %d runs)\n", kRuns);
  // Each run saves the store again first, so every import starts from the same 10,000 nodes rather
  // than from the previous run's result; that save is inside the timing.
  const Figure f = measure([&] {
    (void)zarn::crypto::save_subscription(dir, store);
    // A failed import is printed but the run still counts toward the median.
    if (auto r = zarn::proxy::import_nodes_json(body, manager, settings); !r.ok()) {
      std::printf("  import failed: %s\n", r.error().c_str());
    }
  });
  std::printf("  %7.1f ms (store re-seed included)  peak heap %6.1f MiB = %4.1f x (body %.1f MiB + store %.1f MiB)\n",
              f.ms, f.peak / 1048576.0, static_cast<double>(f.peak) / (body.size() + store_10k),
              body.size() / 1048576.0, store_10k / 1048576.0);
  // Import time in units of the baseline pass: 120 ms against a 40 ms pass prints 3.0 passes.
  std::printf("  = %.1f YAML passes  (targets: <= 250 ms; peak <= 10 x body + store)\n",
              f.ms / pass.ms);
  // Removes the store and anything the import wrote to the temporary directory.
  std::filesystem::remove_all(dir);
  return 0;
}
