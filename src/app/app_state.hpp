// AppState: the daemon's one shared state record, behind the fair
// `state_lock`, and the records start-up builds into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/fair_lock.hpp"
#include "config/settings.hpp"

namespace zarn {

/// Install progress shown to the console.
struct DownloadProgress {
  std::string status = "idle";
  std::string message = "No ongoing task";
  std::uint8_t percent = 0;
};

/// The installer's share of AppState. Copies share `progress` and
/// `latest_version`, so a write through one copy is seen by every other.
struct CoreDownloader {
  std::string core_path;                  // constant after start-up
  std::optional<std::string> http_proxy;  // constant after start-up
  std::shared_ptr<StateLock<DownloadProgress>> progress =
      std::make_shared<StateLock<DownloadProgress>>();
  std::shared_ptr<StateLock<std::optional<std::string>>> latest_version =
      std::make_shared<StateLock<std::optional<std::string>>>();
};

/// The core manager's share of AppState: where configuration and data live.
struct ProxyManager {
  std::string config_dir;
  std::string data_dir;
};

/// One CPU reading of the managed core, kept between two metrics requests.
struct CpuSample {
  std::uint32_t pid = 0;
  std::uint64_t process_ticks = 0;  // the core's user + system clock ticks
  std::uint64_t total_ticks = 0;    // sum of the system-wide CPU counters
};

/// One traffic reading of the proxy, kept between two metrics requests.
struct NetSample {
  std::chrono::steady_clock::time_point taken_at;
  std::uint64_t tx_total = 0;  // bytes uploaded
  std::uint64_t rx_total = 0;  // bytes downloaded
};

/// The metrics sampler's memory between requests; each sample has its own
/// mutex and starts empty.
struct MonitorState {
  std::mutex cpu_mu;
  std::optional<CpuSample> cpu_sample;  // guarded by cpu_mu
  std::mutex net_mu;
  std::optional<NetSample> net_sample;  // guarded by net_mu
};

/// Shared state of the whole daemon. Readers copy what they need and
/// release the lock before any file, process or network work.
struct AppState {
  config::HelperSettings settings;  // the live settings; replaced only after a save
  CoreDownloader core;
  ProxyManager manager;
  std::string config_dir;  // the --config-dir text, unchanged
  std::string api_token;   // settled at start-up, never written afterwards
  std::shared_ptr<MonitorState> monitor = std::make_shared<MonitorState>();
};

using SharedState = std::shared_ptr<StateLock<AppState>>;

/// The default core binary path: `config_dir`/core/mihomo.
std::string default_core_path(const std::string& config_dir);

}  // namespace zarn
