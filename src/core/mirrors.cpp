/*
 * Measures and orders the download mirrors. ping_mirrors builds one result per table row, starts a
 * thread per row that sends a headers-only probe for a fixed release asset through that row, and
 * joins them all. attempt_order then ranks the answered rows by delay and appends the rest in
 * table order. whitelisted_mirror maps a chosen text back to a table url, and the two JSON helpers
 * shape the table and the results for the console.
 */
#include "core/mirrors.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/release.hpp"
#include "net/http_client.hpp"
#include "sys/cancel.hpp"

namespace zarn::core {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// headers_only keeps a probe from reading any body. Every probe shares the same time-out and
// redirect limit.
net::HttpRequest probe_request(const std::string& url, std::string method) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.timeout = std::chrono::milliseconds(kPingTimeoutMs);
  request.max_redirects = kReleaseMaxRedirects;
  request.headers_only = true;
  return request;
}

// One row: HEAD; when HEAD is refused, GET of one byte. Delays count from
// before the first request.
std::int64_t ping_one(const net::ProxyPolicy& proxy, const std::string& address) {
  const auto start = Clock::now();
  const auto head = net::http_fetch(proxy, probe_request(address, "HEAD"));
  // A HEAD with no usable response marks the row as unreachable without trying the GET.
  if (!head.ok()) return -1;
  // Any 2xx or 3xx answer to HEAD counts. Otherwise the ranged GET runs and only a 2xx counts,
  // still timed from before the HEAD, so a refused HEAD adds a round trip to that row's delay.
  if (head->status >= 200 && head->status <= 399) return elapsed_ms(start);
  auto ranged = probe_request(address, "GET");
  ranged.headers.emplace_back("Range", "bytes=0-0");
  const auto get = net::http_fetch(proxy, ranged);
  if (!get.ok() || get->status < 200 || get->status > 299) return -1;
  return elapsed_ms(start);
}

}  // namespace

json::Json mirror_list_json() {
  json::Json list = json::Json::array();
  for (const auto& row : kDownloadMirrors) {
    list.push_back({{"id", row.id}, {"name", row.name}, {"url", row.url}});
  }
  return list;
}

std::string ping_target() { return release_download_url(kFallbackTag, "mihomo-linux-amd64-v1.19.32.gz"); }

std::vector<MirrorPing> ping_mirrors(const CoreDownloader&) {
  // The latency test uses no configured proxy; the environment's apply.
  const net::ProxyPolicy proxy{net::ProxyPolicy::Kind::kEnvironment, {}};
  const std::string target = ping_target();
  std::vector<MirrorPing> results;
  for (const auto& row : kDownloadMirrors) {
    // results is filled completely before any thread starts and is never resized afterwards, so
    // the element references captured below stay valid.
    results.push_back(MirrorPing{std::string(row.id), std::string(row.name), std::string(row.url), -1});
  }
  // One short-lived thread per row, so each delay is that row's own time;
  // each obeys the caller's cancel flag.
  const sys::CancelFlag* cancel = sys::current_cancel();
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results) {
    // Each thread writes only its own row's delay. proxy, target and cancel are only read, and
    // they outlive every thread because all threads are joined before return.
    auto probe = [&result, &proxy, &target, cancel] {
      const sys::CancelScope scope(cancel);
      const std::string address =
          result.url == kDirectMirror ? target : apply_mirror(result.url, target);
      result.delay = ping_one(proxy, address);
    };
    try {
      threads.emplace_back(probe);
    } catch (const std::system_error&) {
      // Without a thread, the probe runs on the calling thread, so later rows start only after
      // this one has finished.
      probe();  // no thread to be had: this row waits its turn
    }
  }
  for (auto& t : threads) t.join();
  return results;
}

json::Json ping_results_json(const std::vector<MirrorPing>& results) {
  json::Json list = json::Json::array();
  for (const auto& r : results) {
    list.push_back({{"delay", r.delay}, {"id", r.id}, {"name", r.name}, {"url", r.url}});
  }
  return list;
}

std::optional<std::string> whitelisted_mirror(std::string_view chosen) {
  for (const auto& row : kDownloadMirrors) {
    if (chosen == row.id || chosen == row.name || chosen == row.url) return std::string(row.url);
  }
  return std::nullopt;
}

std::vector<std::string> attempt_order(const std::vector<MirrorPing>& results) {
  std::vector<std::pair<std::int64_t, std::string>> answered;
  for (const auto& r : results) {
    // Only positive delays are ranked, so rows at -1 fall to the tail.
    if (r.delay > 0) answered.emplace_back(r.delay, r.url);
  }
  // Example: delays 300, -1 and 120 for rows A, B and C give C, then A, then B and the other rows
  // in table order. stable_sort keeps equal delays in table order.
  std::stable_sort(answered.begin(), answered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> order;
  for (auto& [delay, url] : answered) order.push_back(std::move(url));
  for (const auto& row : kDownloadMirrors) {
    if (std::find(order.begin(), order.end(), row.url) == order.end()) order.emplace_back(row.url);
  }
  return order;
}

}  // namespace zarn::core
