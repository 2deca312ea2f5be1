#include "app/tasks.hpp"

#include <mutex>
#include <thread>

#include "app/core_ops.hpp"
#include "app/panel_sync.hpp"
#include "config/engine.hpp"
#include "crypto/storage.hpp"
#include "proxy/apply.hpp"
#include "proxy/core_process.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/takeover.hpp"
#include "proxy/takeover_lock.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/revision.hpp"
#include "text/utf8.hpp"

namespace zarn {

namespace {

bool lacks_nodes(std::string_view text) {
  return text::trim(text).empty() || text.find("proxies:") == std::string_view::npos;
}

}  // namespace

void run_boot_restore(const SharedState& state) {
  std::shared_ptr<CoreOps> ops;
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    // The user may have turned the proxy off before this task started.
    if (!s->settings.proxy_enabled) return;
    ops = s->ops;
    manager = s->manager;
  }
  const proxy::CoreStartMark start_mark;  // the subscription download included

  bool refresh = false;
  {
    std::lock_guard store_lock(ops->store);
    refresh = lacks_nodes(crypto::load_subscription(manager.data_dir).value_or(std::string()));
  }
  // The download runs before the core-operation lock is taken, so the
  // owner's settings and restarts never wait for the panel. It is a sync:
  // it stores the configuration and starts the core itself, under that
  // lock, only while the proxy is still on.
  if (refresh) {
    const auto run = ask_panel_download(state, true, nullptr);
    if (run && run->ok()) {
      if ((*run)->started) log::info("开机恢复：代理已自动拉起。{}", *(*run)->started);
      return;
    }
  }

  std::lock_guard core_lock(ops->core_op);
  config::HelperSettings settings;
  {
    const auto s = state->read();
    settings = s->settings;
    manager = s->manager;
  }
  // Switched off while this task waited for the download or the lock.
  if (!settings.proxy_enabled) return;
  std::unique_lock store_lock(ops->store);
  const std::string text = crypto::load_subscription(manager.data_dir).value_or(std::string());
  if (text::trim(text).empty()) {
    log::warn("开机恢复：未找到有效订阅配置，跳过自动拉起");
    return;
  }
  const std::string config = config::generate_mihomo_config(text, settings);
  if (auto r = crypto::save_subscription(manager.data_dir, config); !r.ok()) {
    log::warn("开机恢复：写入配置失败: {}", r.error());
    return;
  }
  ops->store_revision = sys::revision_bump();
  store_lock.unlock();
  auto started = proxy::apply_config_and_restart(manager);
  if (started.ok()) {
    log::info("开机恢复：代理已自动拉起。{}", *started);
  } else {
    log::warn("开机恢复：拉起代理失败: {}", started.error());
  }
}

void run_watchdog_check(const SharedState& state, WatchdogState& wd) {
  std::shared_ptr<CoreOps> ops = state->read()->ops;
  std::unique_lock core_lock(ops->core_op, std::try_to_lock);
  if (!core_lock.owns_lock()) {
    wd.missed_checks = 0;
    return;
  }
  proxy::trim_core_log(std::string(proxy::kCoreLogFile));
  bool proxy_enabled;
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    proxy_enabled = s->settings.proxy_enabled;
    manager = s->manager;
  }
  proxy::invalidate_core_status_cache();
  const bool running = proxy::is_core_running();
  // With the switch off only a takeover left behind matters: its firewall
  // chains, policy rule or include file, or dnsmasq pointed at the core.
  const bool lan_points_at_core =
      proxy_enabled ||
      (!running && (proxy::takeover_present() ||
                    sys::path_exists(std::string(proxy::kDnsmasqBackupFile))));
  // A failed start waits for its outcome while the switch stays on and the
  // core stays down: this task's retry stores it.
  if (!proxy_enabled || running) proxy::start_outcome_stored();
  if (running || !lan_points_at_core) {
    wd.missed_checks = 0;
    return;
  }
  if (++wd.missed_checks < 2) return;
  wd.missed_checks = 0;

  if (!proxy_enabled) {
    (void)proxy::stop_managed_core();
    log::warn("检测到 Mihomo 核心已退出，已恢复局域网直连");
    return;
  }
  const proxy::CoreStartMark start_mark;  // until a failure is recorded
  const proxy::TakeoverWaitBudget lock_wait;  // the stop and the start: one wait
  log::warn("检测到 Mihomo 核心意外退出，先恢复局域网网络再尝试重启");
  (void)proxy::stop_managed_core();
  auto started = proxy::apply_config_and_restart(manager);
  if (started.ok()) {
    log::info("核心已自动恢复：{}", *started);
    return;
  }
  log::warn("核心自动重启失败，已关闭代理（网络已恢复直连）: {}", started.error());
  commit_proxy_off(state);
}

void spawn_boot_restore_task(SharedState state) {
  std::thread([state = std::move(state)] { run_boot_restore(state); }).detach();
}

void spawn_core_watchdog_task(SharedState state) {
  std::thread([state = std::move(state)] {
    WatchdogState wd;
    for (;;) {
      std::this_thread::sleep_for(kWatchdogPeriod);
      run_watchdog_check(state, wd);
    }
  }).detach();
}

}  // namespace zarn
