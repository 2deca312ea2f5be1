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
#include "service_probe/records.hpp"
#include "sys/fair_lock.hpp"
#include "sys/result.hpp"
#include "sys/single_flight.hpp"

namespace zarn {

/// The locks that keep the core, the takeover, the subscription store and
/// the settings file consistent. Order: `core_op`, then `store`, then
/// `settings_file`, then `state_lock`; `state_lock` is held only to copy or
/// swap.
struct CoreOps {
  /// Serialises every start, stop, apply and settings commit (settings
  /// route, restart route, watchdog, boot restore).
  std::mutex core_op;
  /// One load→change→save of subscribe.enc at a time (node import,
  /// settings route, subscription fetch, boot restore): no regeneration
  /// loses another's change.
  std::mutex store;
  /// One writer of helper_settings.json at a time.
  std::mutex settings_file;
};

/// Outside jobs that a request asking for one while it runs joins instead
/// of starting another (sys/single_flight). Each waiting caller holds its
/// own lane place (the outside lane's, so at most its cap wait).
struct JoinedJobs {
  /// The group list's subscription refresh; its result: whether it worked.
  /// Cancelled once every caller has gone.
  sys::SingleFlight<bool> group_refresh{sys::WhenAbandoned::kCancel};
  /// The subscription sync (refresh, store, restart): the refreshed
  /// text's length, or why it failed. Runs to its end whoever waits.
  sys::SingleFlight<Result<std::size_t>> sync{sys::WhenAbandoned::kFinish};
};

/// Shared state of the whole daemon. Readers copy what they need and
/// release the lock before any file, process or network work.
struct AppState {
  config::HelperSettings settings;  // the live settings; replaced only after a save
  // The settings' own revision (sys/revision): moved with every change of
  // `settings`, in the same write (set_live_settings). 0: as loaded.
  std::uint64_t settings_revision = 0;
  core::CoreDownloader core;
  proxy::ProxyManager manager;
  std::string config_dir;  // the --config-dir text, unchanged
  std::string api_token;   // settled at start-up, never written afterwards
  std::shared_ptr<monitor::MonitorState> monitor = std::make_shared<monitor::MonitorState>();
  service_probe::ProbeAccess probe_access;  // from the installation values; constant after start-up
  std::shared_ptr<CoreOps> ops = std::make_shared<CoreOps>();  // constant after start-up
  auth::SharedAuth auth = std::make_shared<auth::AuthService>();  // the handle never changes
  std::shared_ptr<JoinedJobs> jobs = std::make_shared<JoinedJobs>();  // constant after start-up
};

using SharedState = std::shared_ptr<StateLock<AppState>>;

/// The default core binary path: `config_dir`/core/mihomo.
using proxy::default_core_path;

}  // namespace zarn
