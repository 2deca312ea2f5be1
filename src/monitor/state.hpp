// The metrics sampler's memory between two requests: the last CPU and
// traffic readings of the managed core.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zarn::monitor {

/// One CPU reading of the managed core, kept between two metrics requests.
struct CpuSample {
  std::uint32_t pid = 0;
  std::uint64_t process_ticks = 0;  // the core's user + system clock ticks
  std::uint64_t total_ticks = 0;    // sum of the system-wide CPU counters
};

/// Where a traffic reading came from; readings of different sources are
/// never compared.
enum class TrafficSource { kController, kInterface };

/// One traffic reading of the proxy, kept between two metrics requests.
struct NetSample {
  std::chrono::steady_clock::time_point taken_at;
  TrafficSource source = TrafficSource::kController;
  std::uint64_t tx_total = 0;  // bytes uploaded
  std::uint64_t rx_total = 0;  // bytes downloaded
};

/// Each sample has its own mutex and starts empty.
struct MonitorState {
  std::mutex cpu_mu;
  std::optional<CpuSample> cpu_sample;  // guarded by cpu_mu
  std::mutex net_mu;
  std::optional<NetSample> net_sample;  // guarded by net_mu
};

}  // namespace zarn::monitor
