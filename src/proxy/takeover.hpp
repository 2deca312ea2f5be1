// Takeover install and removal: runs the policy-routing and firewall
// scripts, keeps the firewall include file with its UCI registration so
// the rules survive a firewall reload, and undoes all of it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "proxy/firewall.hpp"
#include "proxy/takeover_lock.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// Longest a single child command (uci, an init script) may run before it
/// is killed and counted as failed.
inline constexpr std::chrono::seconds kChildTimeout{30};
/// The same for a takeover script, which runs up to a few hundred firewall
/// commands (slow on small routers).
inline constexpr std::chrono::seconds kScriptTimeout{120};

/// The include file that fw4/fw3 re-runs after every firewall reload.
inline constexpr std::string_view kIncludeFile = "/var/etc/zarn-helper.include";
/// Where the kernel lists network devices.
inline constexpr std::string_view kNetClassDir = "/sys/class/net";
/// Present on routers whose firewall is fw4.
inline constexpr std::string_view kFw4Program = "/sbin/fw4";

/// The system paths and programs the takeover touches; tests point them
/// into a temporary folder.
struct TakeoverPaths {
  std::string include_file{kIncludeFile};
  std::string net_class_dir{kNetClassDir};
  std::string fw4_program{kFw4Program};
  std::string shell = "sh";  // searched in PATH
  std::string lock_file{kTakeoverLockFile};
};

/// Runs `script` with `shell -c` (time-out kScriptTimeout); the child keeps
/// this thread's takeover lock (TakeoverLock::held_fd). Within a clean-up
/// the script runs behind the clean-up's guard (TakeoverCleanup). True
/// when it exited with 0; otherwise logs ERROR (could not run, killed) or
/// WARN (non-zero status, with its standard error) and returns false; a
/// script the guard stopped is only false (the clean-up logs why).
bool run_shell_script(std::string_view script, const std::string& shell = "sh");

/// Removes every firewall rule and chain of the takeover, including those
/// of older versions, from both stacks. Starts with an empty line.
std::string firewall_cleanup_script();

/// Deletes the UCI include section and `include_file`.
std::string include_removal_script(const std::string& include_file);

/// Deletes the policy rules and routes; exits 0 when there is nothing to
/// delete.
std::string routing_removal_script();

/// Policy routing for `p`: table 0x1a3, its throw routes and the rules.
std::string routing_script(const TakeoverParams& p);

/// The include file's text: shebang, note, clean-up, firewall script.
std::string include_file_text(const TakeoverParams& p);

/// Registers `include_file` as the UCI firewall include `zozidu_doriza`;
/// `fw4` picks fw4_compatible over reload.
std::string include_registration_script(const std::string& include_file, bool fw4);

/// Undoes the takeover: include and its registration, firewall rules,
/// policy routing, as one clean-up under the takeover lock
/// (TakeoverCleanup): once a newer takeover is laid, no further step runs.
/// Safe at any time; with nothing in place it changes nothing; reports
/// only through run_shell_script.
void remove_transparent_proxy(const TakeoverPaths& paths = {});

/// The whole clean-up in one hold of the takeover lock and one clean-up:
/// remove_transparent_proxy, then dnsmasq back to the owner's options
/// (set_dns_takeover(false)). The core process is left alone.
void undo_lan_takeover();

/// Whether any part of the takeover is in place: the include file, a
/// policy rule that looks up the takeover's table (IPv4 or IPv6), or a chain
/// that remove_transparent_proxy deletes (fw4's own chains, and iptables'
/// tagged chains where iptables keeps them in nftables). Reads the kernel
/// over netlink, starting no program; a read that fails finds nothing.
/// Legacy iptables chains are not looked at (their policy rule is).
bool takeover_present(const TakeoverPaths& paths = {});

/// Puts the LAN's traffic into the core for `p`, under the takeover lock;
/// after its own clean-up it marks the takeover laid (mark_takeover_laid). Fails, with nothing
/// changed, when `p` does not pass check_takeover_params or a TUN mode
/// finds no TUN device ("TUN 网卡 utun 不存在"); script failures are only
/// logged.
Result<void> install_transparent_proxy(const TakeoverParams& p,
                                       const TakeoverPaths& paths = {});

}  // namespace zarn::proxy
