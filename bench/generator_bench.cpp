// Generation time of the core configuration for subscriptions of 100, 1,000
// and 10,000 proxies (50 groups, 5,000 rules), per proxy, and the peak heap
// the generator holds, in copies of the input; with the default settings
// and with custom rules naming the subscription's groups (one of them stale).
//
// Run: build/bench/generator_bench  (see bench/README.md)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "config/engine.hpp"
#include "heap_count.hpp"
#include "config/settings.hpp"

namespace {

constexpr int kGroups = 50;
constexpr int kRules = 5000;

// A panel-style subscription: keys the daemon owns, `proxies` half in flow
// style and half in block style, 50 groups (two list every proxy, the others
// share them out), 5,000 rules ending in a catch-all.
std::string make_subscription(int proxies) {
  std::string s;
  s.reserve(static_cast<std::size_t>(proxies) * 260 + kRules * 48 + 8192);
  s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
       "external-controller: 127.0.0.1:9090\n"
       "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - 114.114.114.114\n"
       "tun:\n  enable: false\n";
  s += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      s += "  - {name: '节点 " + n + "', type: ss, server: s" + n +
           ".example.com, port: 443, cipher: aes-128-gcm, password: pw" + n + ", udp: true}\n";
    } else {
      s += "  - name: 节点 " + n + "\n    type: vmess\n    server: v" + n +
           ".example.com\n    port: 443\n    uuid: 00000000-0000-0000-0000-" +
           std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n +
           "\n    alterId: 0\n    cipher: auto\n    udp: true\n";
    }
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    s += "  - name: 分组 " + std::to_string(g) + "\n    type: " +
         (g == 1 ? "url-test" : "select") + "\n    proxies:\n";
    for (int i = 0; i < proxies; ++i) {
      if (g < 2 || i % (kGroups - 2) == g - 2) s += "      - 节点 " + std::to_string(i) + "\n";
    }
  }
  s += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    const std::string n = std::to_string(r);
    if (r % 100 == 0) s += "  # 第 " + n + " 条起\n";
    s += r % 3 == 0 ? "  - IP-CIDR,10." + std::to_string(r % 256) + ".0.0/16,分组 " +
                          std::to_string(r % kGroups) + ",no-resolve\n"
                    : "  - DOMAIN-SUFFIX,site" + n + ".example.com,分组 " +
                          std::to_string(r % kGroups) + "\n";
  }
  s += "  - MATCH,分组 0\n";
  return s;
}

// The settings' custom rules: 0 the defaults (built-in targets only); 1 ten
// rules naming the subscription's groups (the generator reads the written
// file's names); 2 the same and one naming a node that is gone (it is left
// out and the file written again).
zarn::config::HelperSettings make_settings(int custom) {
  zarn::config::HelperSettings s = zarn::config::default_helper_settings();
  if (custom == 0) return s;
  for (int g = 0; g < 10; ++g) {
    s.prepend_rules.push_back("DOMAIN-SUFFIX,custom" + std::to_string(g) + ".example,分组 " +
                              std::to_string(g));
  }
  if (custom == 2) s.prepend_rules.emplace_back("DOMAIN-SUFFIX,gone.example,Gone");
  return s;
}

void BM_Generate(benchmark::State& state) {
  const int proxies = static_cast<int>(state.range(0));
  const std::string sub = make_subscription(proxies);
  const zarn::config::HelperSettings settings = make_settings(static_cast<int>(state.range(1)));

  // One untimed run for the heap peak: the generator's own allocations on
  // top of the input the caller holds.
  const std::size_t before = g_live.load();
  g_peak.store(before);
  const std::size_t allocs_before = g_allocs.load();
  std::size_t out_size = 0;
  {
    const std::string out = zarn::config::generate_mihomo_config(sub, settings);
    out_size = out.size();
  }
  const double held = static_cast<double>(g_peak.load() - before + sub.size());
  const double allocs = static_cast<double>(g_allocs.load() - allocs_before);

  for (auto _ : state) {
    std::string out = zarn::config::generate_mihomo_config(sub, settings);
    benchmark::DoNotOptimize(out.data());
  }

  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sub.size()));
  state.counters["input_KiB"] = static_cast<double>(sub.size()) / 1024.0;
  state.counters["output_KiB"] = static_cast<double>(out_size) / 1024.0;
  state.counters["copies_held"] = held / static_cast<double>(sub.size());
  state.counters["allocs"] = allocs;
  state.counters["per_proxy"] = benchmark::Counter(
      proxies, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Generate)
    ->ArgNames({"proxies", "custom"})
    ->ArgsProduct({{100, 1000, 10000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
