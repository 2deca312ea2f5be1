// AppState: the daemon's one shared state record, behind the fair
// `state_lock`, and the records start-up builds into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/service.hpp"
#include "config/settings.hpp"
#include "core/downloader.hpp"
#include "monitor/state.hpp"
#include "proxy/manager.hpp"
#include "sys/fair_lock.hpp"

namespace zarn {

/// Shared state of the whole daemon. Readers copy what they need and
/// release the lock before any file, process or network work.
struct AppState {
  config::HelperSettings settings;  // the live settings; replaced only after a save
  core::CoreDownloader core;
  proxy::ProxyManager manager;
  std::string config_dir;  // the --config-dir text, unchanged
  std::string api_token;   // settled at start-up, never written afterwards
  std::shared_ptr<monitor::MonitorState> monitor = std::make_shared<monitor::MonitorState>();
  auth::SharedAuth auth = std::make_shared<auth::AuthService>();  // the handle never changes
};

using SharedState = std::shared_ptr<StateLock<AppState>>;

/// The default core binary path: `config_dir`/core/mihomo.
std::string default_core_path(const std::string& config_dir);

}  // namespace zarn
