// Starting the managed core: configuration from the stored subscription and
// settings file, working folder, OpenClash hand-over, launch, readiness
// waits and the LAN takeover. Every start is a full restart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "proxy/core_process.hpp"
#include "proxy/manager.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// The selector group and listener the service probes go through.
inline constexpr std::string_view kProbeGroup = "__helper_probe__";
inline constexpr std::uint16_t kProbePort = 7896;

/// Adds the probe group and listener to `config` unless `lan_port` is the
/// probe port or a group of that name is already there (names read as YAML,
/// not searched as text). A node of that name, or a flow-style section
/// that cannot take them, leaves the text unchanged and logs a WARN.
std::string add_probe_group(std::string config, std::uint16_t lan_port);

/// The last line with "level=error" or "level=fatal" among the last
/// `max_lines` lines of `log_text` (one line-end CR removed); "" when none.
std::string last_core_error_line(std::string_view log_text, std::size_t max_lines);

/// Whether dnsmasq is pointed at the core under `s`: the DNS takeover is on
/// and the routing mode is not direct (direct keeps the router's own
/// servers, so names resolve without the core's fake IPs).
bool wants_dns_takeover(const config::HelperSettings& s);

/// Whether `dir` is a real folder (not a link) owned by this process's user
/// that neither its group nor others can write.
bool is_safe_work_dir(const std::string& dir);

/// Stops whatever core runs, launches the core at `config_dir`/core/mihomo
/// with a fresh configuration, waits until it is ready and takes over the
/// LAN. Success: "代理核心已成功启动并就绪（<mode>）<note>"; failures leave no
/// takeover behind and no core running. Blocks up to a minute or two.
Result<std::string> start_managed_core(const ProxyManager& manager,
                                       const CorePaths& paths = {});

/// Undoes the takeover and DNS, then kills the core (the order that never
/// leaves the LAN pointing at a dead core).
void undo_and_kill_core(const CorePaths& paths = {});

}  // namespace zarn::proxy
