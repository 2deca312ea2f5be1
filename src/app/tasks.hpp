// The two background tasks: boot restore (brings the proxy back once after
// start-up) and the core watchdog (restarts a core that died while the
// proxy is on; gives the LAN back when a core died with the switch off).
// Each runs on its own thread and takes the core-operation lock for its work.
#pragma once

#include <chrono>
#include <string>

#include "app/app_state.hpp"

namespace zarn {

inline constexpr std::chrono::seconds kWatchdogPeriod{5};

/// One boot restore run: stored (or refreshed) subscription → configuration
/// → store → apply_config_and_restart. Logs its outcome; changes no setting.
void run_boot_restore(const SharedState& state);

/// What the watchdog remembers between checks.
struct WatchdogState {
  unsigned missed_checks = 0;
};

/// One watchdog check. Skipped (counter reset) while another core
/// operation runs. Two consecutive misses with the switch on: stop, then
/// apply again, switching the proxy off when that fails. Two misses with
/// the switch off while the takeover is still installed: stop only.
void run_watchdog_check(const SharedState& state, WatchdogState& wd);

/// Starts run_boot_restore on a detached thread.
void spawn_boot_restore_task(SharedState state);

/// Starts the watchdog loop (a check every kWatchdogPeriod) on a detached
/// thread.
void spawn_core_watchdog_task(SharedState state);

}  // namespace zarn
