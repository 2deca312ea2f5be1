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

/// Takes the instance lock at `lock_path` for the process's life. Held: lets
/// this process remove leftovers from now on and removes every leftover
/// temp file of those files and the core install's temporary files beside
/// `core_path`, each removal logged. Held by another process (or not to be
/// taken): one WARN, and this process removes no leftover at all, neither
/// now nor at a later geo update or install. Runs before anything can
/// start a write or a download.
void remove_startup_leftovers(const std::string& config_dir, const std::string& core_path,
                              const std::string& lock_path = std::string(kInstanceLockPath),
                              const RouterConfigPaths& router = {});

}  // namespace zarn
