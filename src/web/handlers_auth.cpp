#include "web/handlers_auth.hpp"

#include <mutex>

#include "auth/subscription.hpp"
#include "config/engine.hpp"
#include "crypto/storage.hpp"
#include "proxy/apply.hpp"
#include "sys/log.hpp"

namespace zarn::web {

namespace {

auth::SharedAuth auth_of(const SharedState& state) { return state->read()->auth; }

// One sync: the refresh from the panel, then generation, store and (proxy
// on) restart as one core operation. The refreshed text's length, or why
// it failed.
Result<std::size_t> sync_subscription(const SharedState& state) {
  auth::SharedAuth service;
  std::string config_dir;
  std::shared_ptr<CoreOps> ops;
  {
    const auto s = state->read();
    service = s->auth;
    config_dir = s->config_dir;
    ops = s->ops;
  }
  auto text = auth::refresh_subscription(*service, config_dir, ops->store);
  if (!text.ok()) return Error{text.error()};

  // Settings and the manager are copied only now, so a proxy switched on
  // or off during the download decides what happens.
  std::lock_guard core_lock(ops->core_op);
  config::HelperSettings settings;
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    settings = s->settings;
    manager = s->manager;
  }
  {
    std::lock_guard store_lock(ops->store);
    const std::string generated = config::generate_mihomo_config(*text, settings);
    if (auto saved = crypto::save_subscription(manager.data_dir, generated); !saved.ok()) {
      return Error{saved.error()};
    }
  }
  if (settings.proxy_enabled) {
    if (auto started = proxy::apply_config_and_restart(manager); !started.ok()) {
      return Error{started.error()};
    }
  }
  return text->size();
}

}  // namespace

json::Json account_summary_json(const auth::AuthAccountState& s) {
  // The saved record less its secrets, without writing and re-reading it.
  json::Json full(auth::account_state_json(s));
  for (const char* hidden : {"token", "api_url", "user_uuid"}) full.erase(hidden);
  return full;
}

Reply post_auth_login(const SharedState& state, const Call& call) {
  auto r = json::ObjectReader::open(*call.body, call.body->value, "", "LoginApiRequest");
  if (!r.ok()) return reject_json_shape(r.error());
  std::string email, password;
  std::optional<std::string> api_url;
  for (const auto& step : {r->get_required("email", email), r->get_required("password", password)}) {
    if (!step.ok()) return reject_json_shape(step.error());
  }
  if (auto g = r->get("api_url", api_url); !g.ok()) return reject_json_shape(g.error());

  const auth::SharedAuth service = auth_of(state);
  auto account = auth::panel_login(*service, api_url.value_or(""), email, password);
  if (!account.ok()) return text_reply(400, account.error());
  return json_reply(200, json::Json{{"account", account_summary_json(*account)},
                                    {"message", "登录成功！"},
                                    {"status", "success"}});
}

Reply post_auth_logout(const SharedState& state, const Call&) {
  const auth::SharedAuth service = auth_of(state);
  {
    auto w = service->account.write();
    w->logged_in = false;
    w->email.clear();
    w->token.clear();
    w->api_url.clear();
    w->user_uuid.clear();
  }
  // The token would come back at the next start if the file kept it.
  if (auto saved = auth::save_auth_state(*service); !saved.ok()) {
    return text_reply(500, "退出登录失败: " + saved.error());
  }
  log::info("用户已成功登出");
  return json_reply(200, json::Json{{"message", "已成功退出登录"}, {"status", "success"}});
}

Reply get_auth_status(const SharedState& state, const Call&) {
  auth::AuthAccountState copy;
  {
    const auto s = state->read();
    copy = s->auth->snapshot();
  }
  copy.token.clear();
  return json_reply(200, auth::account_state_json(copy));
}

Reply post_subscribe_fetch(const SharedState& state, const Call& call) {
  const std::shared_ptr<JoinedJobs> jobs = state->read()->jobs;
  // A sync asked for while one is under way (or waits for the core) joins
  // it and gets its outcome; one whose callers have all gone runs on to its
  // end, and a caller that goes stops waiting (its reply is never written).
  const auto synced = jobs->sync.run([state] { return sync_subscription(state); }, call.cancel);
  if (!synced) return text_reply(500, "内部错误");
  if (!synced->ok()) return text_reply(500, synced->error());
  return json_reply(200, json::Json{{"message", "订阅已更新并直接生效到 OpenClash！"},
                                    {"status", "success"},
                                    {"yaml_preview_length", **synced}});
}

Reply user_notice_fetch(const SharedState& state, const Call& call) {
  const auth::SharedAuth service = auth_of(state);
  // The panel's notices are fetched for a page: a page that left stops the
  // fetch (nothing is kept from it) and its reply is dropped.
  const sys::CancelScope scope(call.cancel);
  return json_reply(200, auth::fetch_notice_reply(*service));
}

}  // namespace zarn::web
