/*
 * Runs the service rules on a small pool of workers: the caller plus up to three threads take
 * indices from a shared atomic counter. Each runs one rule, retrying once after a timeout status,
 * and appends the row under a mutex. The client carries a run deadline of six time-outs and the
 * cancel flag, and rows finished after the deadline are dropped. Once all workers join, each entry
 * never marked answered gets a timeout row in request order.
 */
#include "service_probe/run.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "service_probe/rules.hpp"

namespace zarn::service_probe {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;

}  // namespace

std::uint64_t normalize_probe_timeout(std::uint64_t timeout_ms) {
  // 0 picks the default, and larger values are clamped: 200000 becomes 120000.
  if (timeout_ms == 0) return 10000;
  return std::min<std::uint64_t>(timeout_ms, 120000);
}

std::vector<std::string> requested_services(const std::vector<std::string>& names) {
  std::vector<std::string> services;
  if (names.empty()) {
    for (std::string_view id : kKnownServices) services.emplace_back(id);
    return services;
  }
  for (const auto& name : names) {
    // Unknown names are dropped, and repeated known ones are each kept.
    if (auto id = known_service_id(name)) services.push_back(std::move(*id));
  }
  return services;
}

std::vector<ProbeResult> probe_services(ProbeClient client, const std::vector<std::string>& services,
                                        const std::vector<std::string>& chains, std::uint64_t t,
                                        const sys::CancelFlag* cancel) {
  // With t = 10000, the run stops starting work 60 s after this point.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(6 * t);
  client.run_deadline = deadline;
  client.cancel = cancel;

  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<ProbeResult> results;         // guarded by mu
  std::vector<bool> answered(services.size());  // guarded by mu
  results.reserve(services.size());

  const auto work = [&] {
    for (;;) {
      // Each index goes to exactly one worker. The counter may run past the end, which only makes
      // later fetches return.
      const std::size_t i = next.fetch_add(1);
      if (i >= services.size() || Clock::now() >= deadline || sys::cancelled(cancel)) return;
      ProbeResult row;
      try {
        row = run_service_rule(client, services[i], chains, t);
        // A single retry, made only while time remains and the run is not cancelled.
        if (row.status == kTimeout && Clock::now() < deadline && !sys::cancelled(cancel)) {
          row = run_service_rule(client, services[i], chains, t);
        }
      } catch (const std::exception&) {
        continue;  // no row: the service reads "timeout" at the end
      }
      std::lock_guard lock(mu);
      if (Clock::now() > deadline) return;  // too late: the deadline row stands
      // Every entry with the same id is marked, so if one of two duplicates never finishes it gets
      // no timeout row of its own.
      for (std::size_t j = 0; j < services.size(); ++j) {
        if (services[j] == services[i]) answered[j] = true;
      }
      results.push_back(std::move(row));
    }
  };

  // One service gives 0 helpers and the caller works alone, ten give 3, and an empty list gives
  // -1, so no thread starts.
  const int helpers = static_cast<int>(std::min<std::size_t>(kWorkers, services.size())) - 1;
  std::vector<std::thread> threads;
  for (int k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers still finish the run
    }
  }
  work();
  for (auto& th : threads) th.join();

  // Rows above came in completion order. These rows carry only name, status and time, with no
  // chains.
  for (std::size_t j = 0; j < services.size(); ++j) {
    if (answered[j]) continue;
    ProbeResult row;
    row.name = services[j];
    row.status = std::string(kTimeout);
    row.checked_at = now_unix_millis();
    results.push_back(std::move(row));
  }
  return results;
}

}  // namespace zarn::service_probe
