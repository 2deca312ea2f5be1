// The start-up sweep of temp files that a power cut or a kill left on the
// flash: those of the daemon's own files in the configuration folder, those
// beside each geo file's link target, the nginx location's and the core
// installer's two. Only the one daemon on the router sweeps: another one
// could be writing any of them right now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/router_config.hpp"

namespace zarn {

/// The lock that makes a process the only daemon on the router. In RAM
/// (/var/run is a tmpfs on OpenWrt): one per router, whatever the
/// configuration folder or port, since the DNS backup and the nginx
/// location are the router's, not a folder's.
inline constexpr std::string_view kInstanceLockPath = "/var/run/zarn-helper.lock";

/// The files in and around `config_dir` that the daemon replaces through a
/// temp file (settings, account, token, secrets, subscription store, saved
/// choices, the DNS backup, the geo files and their link targets, the nginx
/// location in `router`'s conf.d).
std::vector<std::string> atomically_replaced_files(const std::string& config_dir,
                                                   const RouterConfigPaths& router = {});

/// Whose the instance lock is once this process has tried to take it.
enum class InstanceLock {
  kOurs,          // this process is the router's one daemon from now on
  kOtherDaemon,   // another process holds it: this one must change nothing
  kUnavailable,   // the lock file can't be opened or locked (logged)
};

/// Tries once, without waiting, to take the instance lock at `lock_path`
/// for the process's life. Only when it is ours may this process remove
/// leftovers, now and at a later geo update or install. Runs right after
/// the command line, before any step writes, starts or stops anything.
InstanceLock take_instance_lock(const std::string& lock_path = std::string(kInstanceLockPath));

/// Removes every leftover temp file of those files and the core install's
/// temporary files beside `core_path`, each removal logged; nothing at all
/// unless this process holds the instance lock. Runs before anything can
/// start a write or a download.
void remove_startup_leftovers(const std::string& config_dir, const std::string& core_path,
                              const RouterConfigPaths& router = {});

}  // namespace zarn
