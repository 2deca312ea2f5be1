/*
 * Collects the files the daemon replaces through temp files, takes the router-wide instance lock,
 * and sweeps leftover temps only for the lock's owner. take_instance_lock must run before
 * remove_startup_leftovers, because only its kOurs path switches leftover removal on.
 */
#include "app/leftover_temps.hpp"

#include "app/api_token.hpp"
#include "auth/service.hpp"
#include "config/settings.hpp"
#include "core/unpack.hpp"
#include "crypto/storage.hpp"
#include "proxy/client.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/geo.hpp"
#include "proxy/selections.hpp"
#include "sys/instance_lock.hpp"
#include "sys/log.hpp"
#include "sys/temp_files.hpp"

namespace zarn {

std::vector<std::string> atomically_replaced_files(const std::string& config_dir,
                                                   const RouterConfigPaths& router) {
  std::vector<std::string> files{
      config::helper_settings_path(config_dir),
      auth::auth_state_path(config_dir),
      api_secret_path(config_dir),
      crypto::subscribe_enc_path(config_dir),
      crypto::dev_salt_path(config_dir),
      config_dir + "/" + proxy::kSelectionsFile,
      config_dir + "/" + std::string(proxy::kControllerSecretFile),
      std::string(proxy::kDnsmasqBackupFile),
      nginx_location_path(router),
  };
  // Geo paths come from the geo module and follow the fixed list.
  for (auto& geo : proxy::geo_replaced_paths(config_dir)) files.push_back(std::move(geo));
  return files;
}

InstanceLock take_instance_lock(const std::string& lock_path) {
  auto held = sys::hold_instance_lock(lock_path);
  if (!held.ok()) {
    log::warn("无法锁定 {}: {}，本进程不清理遗留的临时文件", lock_path, held.error());
    // Removal is never switched on here, so this process sweeps nothing.
    return InstanceLock::kUnavailable;
  }
  // A held result that is false means another process owns the lock; the single try does not wait.
  if (!*held) return InstanceLock::kOtherDaemon;
  // Stays on for the process's life, so later geo updates and installs may remove leftovers too.
  sys::set_leftover_removal(true);
  return InstanceLock::kOurs;
}

void remove_startup_leftovers(const std::string& config_dir, const std::string& core_path,
                              const RouterConfigPaths& router) {
  // Both removals act only for the process that holds the instance lock: a
  // second daemon would take the running one's temp files for leftovers.
  (void)sys::remove_leftover_temps(atomically_replaced_files(config_dir, router));
  core::remove_install_leftovers(core_path);
}

}  // namespace zarn
