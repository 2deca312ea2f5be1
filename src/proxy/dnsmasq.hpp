// dnsmasq takeover: points the router's dnsmasq at the core's DNS listener
// through UCI, keeping the user's own five options in a backup file, and
// restores them from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/takeover_lock.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// The backup of the user's dnsmasq options; fixed, whatever --config-dir says.
inline constexpr std::string_view kDnsmasqBackupFile = "/etc/mihomo/.dnsmasq_backup.json";
/// dnsmasq's init script.
inline constexpr std::string_view kDnsmasqInitScript = "/etc/init.d/dnsmasq";
/// The core's DNS listener as a dnsmasq upstream.
inline constexpr std::string_view kCoreDnsUpstream = "127.0.0.1#1053";

/// The programs and files the takeover uses; tests point them elsewhere.
struct DnsmasqPaths {
  std::string backup_file{kDnsmasqBackupFile};
  std::string init_script{kDnsmasqInitScript};
  std::string uci = "uci";  // searched in PATH
  std::string lock_file{kTakeoverLockFile};
};

/// dnsmasq's options as they were before the first takeover.
struct DnsmasqBackup {
  std::vector<std::string> server;  // upstreams, without the core's
  std::optional<std::string> noresolv;
  std::optional<std::string> resolvfile;
  std::optional<std::string> cachesize;
  std::optional<std::string> localuse;

  bool operator==(const DnsmasqBackup&) const = default;
};

/// The backup as pretty JSON, keys in field order, absent values as null.
/// Fails only when nlohmann refuses the text.
Result<std::string> encode_dnsmasq_backup(const DnsmasqBackup& b);

/// Reads a backup file's text; unknown keys are ignored, `server` is
/// required. Fails with the reader's message.
Result<DnsmasqBackup> decode_dnsmasq_backup(std::string_view text);

/// `uci -q get key`: its trimmed output when it exits with 0, else nullopt.
std::optional<std::string> uci_get(std::string_view key, const DnsmasqPaths& paths = {});

/// dnsmasq's `server` list, split on white space; empty when unset.
std::vector<std::string> read_dnsmasq_servers(const DnsmasqPaths& paths = {});

/// Runs uci with exactly these arguments (no shell); the outcome is
/// ignored except that a killed uci is logged.
void run_uci(std::string_view a, std::string_view b, std::string_view c,
             const DnsmasqPaths& paths = {});

/// Runs uci with `args` like run_uci.
void run_uci_args(std::vector<std::string> args, const DnsmasqPaths& paths = {});

/// `uci -q set key=value`, or `uci -q delete key` without a value.
void uci_set_or_delete(std::string_view key, const std::optional<std::string>& value,
                       const DnsmasqPaths& paths = {});

/// Commits the dhcp package and restarts dnsmasq when its init script
/// exists; the outcome is logged.
void commit_and_restart_dnsmasq(const DnsmasqPaths& paths = {});

/// Points dnsmasq at the core (true: a takeover laid, mark_takeover_laid)
/// or restores the user's options (false: a clean-up, TakeoverCleanup,
/// whose every uci command, restart and backup removal is left out once a
/// newer takeover is laid), reading and writing the backup under the
/// takeover lock; with no backup and no upstream of the core's, false
/// changes nothing. Reports only through the log.
void set_dns_takeover(bool enable, const DnsmasqPaths& paths = {});

}  // namespace zarn::proxy
