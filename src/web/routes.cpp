#include "web/routes.hpp"

#include "web/console.hpp"
#include "web/handlers_system.hpp"

namespace zarn::web {

namespace {

using http::verb;

// Routes whose handler has not been built into this version answer 501,
// so a client can tell "not there yet" from a real result.
Reply not_built(const SharedState&, const Call&) {
  return text_reply(501, "该接口尚未实现");
}

}  // namespace

Router build_router(SharedState state) {
  std::vector<Route> routes = {
      {verb::get, "/api/status", Input::kNone, not_built},
      {verb::get, "/api/metrics", Input::kNone, not_built},
      {verb::get, "/api/settings", Input::kNone, get_settings},
      {verb::post, "/api/settings", Input::kJson, not_built},
      {verb::get, "/api/nodes", Input::kNone, not_built},
      {verb::post, "/api/nodes", Input::kText, not_built},
      {verb::post, "/api/nodes/ping", Input::kText, not_built},
      {verb::get, "/api/nodes/meta", Input::kNone, not_built},
      {verb::get, "/api/proxy-groups", Input::kNone, not_built},
      {verb::post, "/api/proxy-groups/select", Input::kJson, not_built},
      {verb::get, "/api/geo/status", Input::kNone, not_built},
      {verb::post, "/api/geo/update", Input::kOptionalJson, not_built},
      {verb::post, "/api/geo/delete", Input::kJson, not_built},
      {verb::post, "/api/core/install", Input::kJson, not_built},
      {verb::get, "/api/core/progress", Input::kNone, not_built},
      {verb::get, "/api/core/check-update", Input::kQuery, not_built},
      {verb::post, "/api/core/check-update", Input::kQuery, not_built},
      {verb::get, "/api/core/mirrors", Input::kNone, not_built},
      {verb::post, "/api/core/mirrors/ping", Input::kNone, not_built},
      {verb::get, "/api/core/mirrors/ping", Input::kNone, not_built},
      {verb::post, "/api/service/restart", Input::kNone, not_built},
      {verb::post, "/api/service-probe", Input::kJson, not_built},
      {verb::post, "/api/auth/login", Input::kJson, not_built},
      {verb::post, "/api/auth/logout", Input::kNone, not_built},
      {verb::get, "/api/auth/status", Input::kNone, not_built},
      {verb::post, "/api/subscribe/fetch", Input::kNone, not_built},
      {verb::get, "/api/user/notice/fetch", Input::kNone, not_built},
      {verb::post, "/api/user/notice/fetch", Input::kNone, not_built},
      {verb::get, "/user/notice/fetch", Input::kNone, not_built},
      {verb::post, "/user/notice/fetch", Input::kNone, not_built},
  };
  return Router(std::move(state), std::move(routes), serve_console_asset);
}

}  // namespace zarn::web
