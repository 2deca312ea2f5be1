// A posted settings record applied: the checks that refuse a record the
// start would fail on (before anything is saved or stopped), the live
// routing-mode switch, and the full sequence of save, stop or (re)start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
  // The settings' revision the reply names: what this request stored, or
  // the record as found when it stored nothing; unset: read it afresh.
  std::optional<std::uint64_t> revision;
};

/// The message of a save refused because the record changed since the
/// page read it.
inline constexpr const char* kSettingsChanged = "设置已在其他页面或设备上更改，请刷新后再保存";

/// Whether a save may go on over the record at a revision (the page's
/// If-Match); empty: always (a caller that names no revision).
using RevisionTest = std::function<bool(std::uint64_t)>;

/// Who holds the LAN port as far as a start is concerned.
enum class PortHolder {
  kFree,    // nobody, or only processes the start stops anyway
  kDaemon,  // this daemon (its console listener)
  kOther,   // another process serves it (a TCP listener, an unconnected UDP socket)
  kBound,   // no server, but a socket holds it: the core's bind would be refused
};

/// Who holds a port served by the sockets `servers` (inodes), given the
/// sockets of the processes a start stops (the running core among them)
/// and this daemon's own. Only when nothing serves the port is
/// `bind_refused` asked whether a test bind, made as the core binds, is
/// refused.
PortHolder port_holder(const std::vector<std::uint64_t>& servers,
                       const std::vector<std::uint64_t>& stopped_by_start,
                       const std::vector<std::uint64_t>& daemon,
                       const std::function<bool()>& bind_refused);

/// port_holder for `port` as the system shows it now (/proc, a test bind).
PortHolder lan_port_holder(std::uint16_t port);

/// Why a start with `posted` would fail for its LAN port, or "": one of
/// the core's other listener ports, one `holder` says is taken, or
/// takeover values the firewall refuses. A port of 0 is no mixed listener.
std::string port_refusal(const config::HelperSettings& posted, PortHolder holder);

/// Why a start with `posted` would fail for its rules, or "": the first
/// prepend or append rule, new or already saved, that the core would
/// refuse beside `names`.
std::string rules_refusal(const config::HelperSettings& posted, const config::RuleNames& names);

/// Applies a posted record, in this order: 400 `core_missing` when it asks
/// for the proxy or autostart without a core; with the proxy on, 422 when
/// port_refusal answers; a live routing-mode switch when only the mode
/// changed on a running proxy (no start, so its rules, those of the saved
/// record, are not checked); else, with the proxy on, 422 when rules_refusal answers; then save,
/// and stop or (re)start the core. A 422 saves and stops nothing. Holds the
/// core-operation lock from the refusal checks on. When `admits` refuses
/// the record's revision (checked first under that lock, and again at the
/// commit) nothing is stored or applied: 412 with kSettingsChanged.
SettingsOutcome apply_posted_settings(const SharedState& state,
                                      const config::HelperSettings& posted,
                                      const RevisionTest& admits = {});

}  // namespace zarn
