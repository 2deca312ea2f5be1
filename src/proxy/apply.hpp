// Apply and restart: the one sequence that (re)starts the core with the
// stored configuration and brings the user's controller state back.
#pragma once

#include <string>

#include "proxy/client.hpp"
#include "proxy/manager.hpp"
#include "proxy/selections.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// The GLOBAL choice to restore: the saved one, else "Proxy" when GLOBAL
/// lists it, else its first member other than DIRECT, REJECT and the probe
/// group; "" for none. `table` is the core's table (null: none read).
std::string global_target(const GroupSelections& saved, const ProxyTable* table);

/// Re-applies the saved selections of `config_dir` to a ready controller:
/// entries whose group lists the node (or whose group the reply does not
/// know), then GLOBAL; in order with the owner's choices (switch_order), so
/// a choice made meanwhile is never undone. Failures are ignored.
void restore_selections(const ControllerClient& client, const std::string& config_dir);

/// Whether a core start is under way on any path (settings route, restart
/// route, subscription fetch, node import, boot restore, watchdog): while
/// any CoreStartMark lives, and from a failed start until its outcome is
/// stored (start_outcome_stored). The status route reports it, so a page
/// can tell a start from a running core whose controller does not answer.
bool core_start_under_way();

/// Ends the wait for a failed start's outcome. A start that fails leaves
/// it open: with the proxy switch on, nothing is settled yet (the watchdog
/// retries, then turns the switch off when that fails too). Called once the
/// switch is stored off, or found off or the core found running.
void start_outcome_stored();

/// Counts a core start as under way while it lives; marks nest. A caller
/// that records the start's outcome (the proxy switch cleared after a
/// failure) holds its own mark across that too, so nobody sees the start
/// ended before its outcome is in the settings.
struct CoreStartMark {
  CoreStartMark();
  ~CoreStartMark();
  CoreStartMark(const CoreStartMark&) = delete;
  CoreStartMark& operator=(const CoreStartMark&) = delete;
};

/// Starts the core (start_managed_core), waits up to 30 tries for the
/// controller, restores selections, resets connections and flushes
/// connection tracking. Result: the start's message or its error; a start
/// that throws is undone and reported as "启动任务调度失败: …". The start
/// is under way (core_start_under_way) for the whole call, and after it
/// when it failed, until start_outcome_stored.
/// The caller holds the core-operation lock.
Result<std::string> apply_config_and_restart(const ProxyManager& manager);

}  // namespace zarn::proxy
