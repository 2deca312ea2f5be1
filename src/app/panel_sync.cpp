#include "app/panel_sync.hpp"

#include <mutex>

#include "auth/subscription.hpp"
#include "config/engine.hpp"
#include "crypto/storage.hpp"
#include "proxy/apply.hpp"
#include "sys/log.hpp"
#include "sys/revision.hpp"
#include "text/yaml.hpp"

namespace zarn {

Result<PanelRun> run_panel_download(const SharedState& state, bool sync) {
  auth::SharedAuth service;
  std::shared_ptr<CoreOps> ops;
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    service = s->auth;
    ops = s->ops;
    manager = s->manager;
  }
  // The run's inputs: what the store holds now and whose account asks.
  std::uint64_t base = 0;
  {
    std::lock_guard store_lock(ops->store);
    base = ops->store_revision;
    // A refresh exists to fill an empty store, never to replace one.
    if (!sync && crypto::subscription_stored(manager.data_dir)) return fail(std::string(kRefreshStoreHeld));
  }
  const auth::SessionCopy inputs = auth::session_snapshot(*service);
  auto got = auth::download_subscription(*service, inputs.account);
  if (!got.ok()) return Error{got.error()};
  // A line's body is at most kLineBodyCap bytes: a subscription may expand
  // through its anchors and aliases as far as a plain one can be.
  if (auto copies = yaml::check_copies(got->text, v2board::kLineBodyCap); !copies.ok()) {
    return step_failed("订阅检查", copies.error());
  }

  // A sync takes the settings only now, under the core-operation lock, so
  // a proxy switched on or off during the download decides what happens.
  std::unique_lock core_lock(ops->core_op, std::defer_lock);
  config::HelperSettings settings;
  if (sync) {
    core_lock.lock();
    const auto s = state->read();
    settings = s->settings;
    manager = s->manager;
  }
  {
    std::lock_guard store_lock(ops->store);
    // Held to the write, so no login or logout lands between check and write.
    std::lock_guard session_lock(service->session_mu);
    if (service->session != inputs.session) {
      log::warn("同步期间账户已退出或切换，丢弃本次拉取的订阅");
      return fail(std::string(kSyncAccountChanged));
    }
    if (ops->store_revision != base || (!sync && crypto::subscription_stored(manager.data_dir))) {
      log::warn("同步期间订阅配置已被其他操作更改，丢弃本次拉取的订阅");
      return fail(std::string(kSyncStoreChanged));
    }
    const Result<void> saved =
        sync ? crypto::save_subscription(manager.data_dir, config::generate_mihomo_config(got->text, settings))
             : crypto::save_subscription(manager.data_dir, got->text, crypto::kSysClassNet, v2board::kLineBodyCap);
    if (!saved.ok()) return Error{saved.error()};
    ops->store_revision = sys::revision_bump();
    auth::record_subscription_figures(*service->account.write(), got->info);
    (void)sys::revision_bump();  // the account record's change
  }
  log::info("已将解密后的订阅安全加密保存至 subscribe.enc，磁盘无明文残留");
  (void)auth::save_auth_state(*service);

  PanelRun run{got->text.size(), std::nullopt};
  if (sync && settings.proxy_enabled) {
    auto started = proxy::apply_config_and_restart(manager);
    if (!started.ok()) return Error{started.error()};
    run.started = std::move(started).value();
  }
  return run;
}

std::optional<Result<PanelRun>> ask_panel_download(const SharedState& state, bool sync,
                                                   const sys::CancelFlag* cancel) {
  const std::shared_ptr<JoinedJobs> jobs = state->read()->jobs;
  // The run is a sync when a sync caller joined it (such a caller keeps it).
  return jobs->panel.run([state](bool kept) { return run_panel_download(state, kept); }, cancel,
                         sync ? sys::WhenAbandoned::kFinish : sys::WhenAbandoned::kCancel);
}

}  // namespace zarn
