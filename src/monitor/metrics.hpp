// System metrics of GET /api/metrics: the managed core's CPU share and
// memory, the proxy's traffic totals and speeds. Each request takes one
// sample and compares it with the one kept in MonitorState.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "monitor/state.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::monitor {

/// The metrics reply.
struct SystemMetrics {
  float cpu_percent = 0;
  std::uint32_t cpu_cores = 0;
  std::uint64_t mem_used_mb = 0;
  std::uint64_t mem_total_mb = 0;
  float mem_percent = 0;
  std::uint64_t net_up_speed = 0;
  std::uint64_t net_down_speed = 0;
  std::string net_up_speed_fmt;
  std::string net_down_speed_fmt;
  std::uint64_t net_total_tx = 0;
  std::uint64_t net_total_rx = 0;
  std::string net_total_tx_fmt;
  std::string net_total_rx_fmt;
};

/// Compact-JSON-ready object, keys in declared order; floats in their
/// shortest 32-bit form (12.3, 0.0).
json::OrderedJson system_metrics_json(const SystemMetrics& m);

/// Streams one controller path ("/memory", "/connections"): body chunks go
/// to `sink` until it returns false or the body ends; the whole read ends
/// after `limit`. Fails on a transport error.
using ControllerGet = std::function<Result<void>(
    std::string_view path, std::chrono::milliseconds limit,
    const std::function<bool(std::string_view)>& sink)>;

/// Where the sampler looks; tests point it at fixtures.
struct MetricsSources {
  std::string proc_root = "/proc";
  std::string pid_dir = "/var/run";  // zarn-helper-core.pid, mihomo.pid, openclash.pid
  ControllerGet controller;          // empty: the controller is not asked
  /// When each sample is taken; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// Takes one sample. Never fails: anything unreadable counts as 0.
SystemMetrics collect_system_metrics(MonitorState& state, const MetricsSources& sources);

/// "0 B", "1.5 KB", "1.0 MB", "1.00 GB", "1.00 TB" (units of 1024).
std::string format_bytes(std::uint64_t n);
/// format_bytes followed by "/s".
std::string format_speed(std::uint64_t n);

/// The core's memory in bytes from a streamed /memory reply: the first
/// line with a non-zero "inuse"; 0 when none came.
std::uint64_t read_memory_inuse(const ControllerGet& controller);
/// uploadTotal and downloadTotal of /connections; nullopt when the request
/// failed or the reply is not JSON.
struct ConnectionTotals {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};
std::optional<ConnectionTotals> read_connection_totals(const ControllerGet& controller);

}  // namespace zarn::monitor
