#include "web/handlers_auth.hpp"

#include "app/panel_sync.hpp"
#include "auth/subscription.hpp"
#include "sys/log.hpp"
#include "web/keyed_writes.hpp"

namespace zarn::web {

namespace {

auth::SharedAuth auth_of(const SharedState& state) { return state->read()->auth; }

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
  // A login under way when this lands stores nothing, and a sync under way
  // drops its result.
  auth::sign_out(*service);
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
  // A sync asked for before the waiting run starts joins it and gets its
  // outcome; one asked for while a run is under way waits for a run of its
  // own after it, with the account and store as they are then. A run
  // whose callers have all gone runs on to its end, and a caller that goes
  // stops waiting (its reply is never written). A keyed caller waits on
  // for the run's outcome, which is then kept for its key.
  const bool keyed = call.request.count(kKeyHeader) > 0;
  const auto synced = ask_panel_download(state, true, keyed ? nullptr : call.cancel);
  if (!synced) return text_reply(500, "内部错误");
  if (!synced->ok()) return text_reply(500, synced->error());
  return json_reply(200, json::Json{{"message", "订阅已更新并直接生效到 OpenClash！"},
                                    {"status", "success"},
                                    {"yaml_preview_length", (*synced)->length}});
}

Reply user_notice_fetch(const SharedState& state, const Call& call) {
  const auth::SharedAuth service = auth_of(state);
  // The panel's notices are fetched for a page: a page that left stops the
  // fetch (nothing is kept from it) and its reply is dropped.
  const sys::CancelScope scope(call.cancel);
  return dropped_if_cancelled(call.cancel, json_reply(200, auth::fetch_notice_reply(*service)));
}

}  // namespace zarn::web
