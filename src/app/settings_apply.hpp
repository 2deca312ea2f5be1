// A posted settings record applied: the checks that refuse a record the
// start would fail on (before anything is saved or stopped), the live
// routing-mode switch, and the full sequence of save, stop or (re)start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config/rule_check.hpp"
#include "config/settings.hpp"

namespace zarn {

/// What became of a posted record: the reply's status code, "success",
/// "message" and "error" (empty: the key is left out).
struct SettingsOutcome {
  unsigned status = 200;
  bool success = true;
  std::string message;
  std::string error;
};

/// Who serves the LAN port as far as a start is concerned.
enum class PortHolder {
  kFree,    // nobody, or only processes the start stops anyway
  kDaemon,  // this daemon (its console listener)
  kOther,   // another process
};

/// Who holds a port served by the sockets `servers` (inodes), given the
/// sockets of the processes a start stops (the running core among them)
/// and this daemon's own.
PortHolder port_holder(const std::vector<std::uint64_t>& servers,
                       const std::vector<std::uint64_t>& stopped_by_start,
                       const std::vector<std::uint64_t>& daemon);

/// port_holder for `port` as the system shows it now (/proc).
PortHolder lan_port_holder(std::uint16_t port);

/// Whether a prepend or append rule of `posted` that `current` does not
/// hold (in either list) needs the subscription's names to be checked.
bool new_rules_need_names(const config::HelperSettings& posted,
                          const config::HelperSettings& current);

/// Why a start with `posted` would fail, or "": a LAN port of 0, one of the
/// core's other listener ports or one `holder` says is taken, takeover
/// values the firewall refuses, or a rule new against `current` that the
/// core would refuse beside `names`. Rules `current` already holds are not
/// checked: the generator leaves out the ones that went stale.
std::string start_refusal(const config::HelperSettings& posted,
                          const config::HelperSettings& current, PortHolder holder,
                          const config::RuleNames& names);

/// Applies a posted record, in this order: 400 `core_missing` when it asks
/// for the proxy or autostart without a core; with the proxy on, 422 when
/// start_refusal answers (nothing saved or stopped); a live routing-mode
/// switch when only the mode changed on a running proxy; else save, then
/// stop or (re)start the core. Holds the core-operation lock from the
/// refusal checks on.
SettingsOutcome apply_posted_settings(const SharedState& state,
                                      const config::HelperSettings& posted);

}  // namespace zarn
