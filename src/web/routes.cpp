/*
 * Builds the daemon's HTTP route table and the router around it. Each row pairs a method and path
 * with the input it takes, the lane its handler runs on and the handler itself. A single Outcomes
 * store is created in build_router and passed both to the table, where GET /api/outcome reads it,
 * and to the Router, which records keyed writes in it. Paths that match no row fall back to the
 * console's static files.
 */
#include "web/routes.hpp"

#include "web/console.hpp"
#include "web/handlers_auth.hpp"
#include "web/handlers_core.hpp"
#include "web/handlers_geo.hpp"
#include "web/handlers_probe.hpp"
#include "web/handlers_nodes.hpp"
#include "web/handlers_proxy.hpp"
#include "web/handlers_system.hpp"
#include "web/keyed_writes.hpp"

namespace zarn::web {

Route outcome_route(std::shared_ptr<Outcomes> outcomes) {
  // The outcome lookup takes the request's key (Input::kKey) and runs inline, since it only reads
  // the in-memory store.
  return {http::verb::get, "/api/outcome", Input::kKey, Lane::kInline,
          [outcomes = std::move(outcomes)](const SharedState&, const Call& call) {
            // The lambda owns its copy of the shared pointer, so the store lives at least as long
            // as this route; the key comes from the kKeyHeader field.
            return outcome_reply(outcomes->find(call.request[kKeyHeader]));
          }};
}

std::vector<Route> daemon_routes(const std::shared_ptr<Outcomes>& outcomes) {
  using http::verb;
  // Each row is registered on its own, so a path served for both GET and POST needs two rows, as
  // do the notice paths with and without the /api prefix.
  return {
      {verb::get, "/api/status", Input::kNone, Lane::kPoll, get_status},
      {verb::get, "/api/metrics", Input::kNone, Lane::kPoll, get_metrics},
      {verb::get, "/api/settings", Input::kNone, Lane::kInline, get_settings},
      {verb::post, "/api/settings", Input::kJson, Lane::kLocal, post_settings},
      {verb::get, "/api/nodes", Input::kNone, Lane::kQuick, get_nodes},
      {verb::post, "/api/nodes", Input::kText, Lane::kLocal, post_nodes},
      {verb::post, "/api/nodes/ping", Input::kText, Lane::kOutside, post_nodes_ping},
      {verb::get, "/api/nodes/meta", Input::kNone, Lane::kLocal, get_nodes_meta},
      {verb::get, "/api/proxy-groups", Input::kNone, Lane::kLocal, get_proxy_groups},
      {verb::post, "/api/proxy-groups/select", Input::kJson, Lane::kLocal, post_proxy_groups_select},
      {verb::get, "/api/geo/status", Input::kNone, Lane::kQuick, get_geo_status},
      {verb::post, "/api/geo/update", Input::kOptionalJson, Lane::kOutside, post_geo_update},
      {verb::post, "/api/geo/delete", Input::kJson, Lane::kQuick, post_geo_delete},
      {verb::post, "/api/core/install", Input::kJson, Lane::kOutside, post_core_install},
      {verb::get, "/api/core/progress", Input::kNone, Lane::kInline, get_core_progress},
      {verb::get, "/api/core/check-update", Input::kQuery, Lane::kOutside, core_check_update},
      {verb::post, "/api/core/check-update", Input::kQuery, Lane::kOutside, core_check_update},
      {verb::get, "/api/core/mirrors", Input::kNone, Lane::kInline, get_core_mirrors},
      {verb::post, "/api/core/mirrors/ping", Input::kNone, Lane::kOutside, core_mirrors_ping},
      {verb::get, "/api/core/mirrors/ping", Input::kNone, Lane::kOutside, core_mirrors_ping},
      {verb::post, "/api/service/restart", Input::kNone, Lane::kLocal, post_service_restart},
      {verb::post, "/api/service-probe", Input::kJson, Lane::kQueued, post_service_probe},
      {verb::post, "/api/auth/login", Input::kJson, Lane::kOutside, post_auth_login},
      {verb::post, "/api/auth/logout", Input::kNone, Lane::kQuick, post_auth_logout},
      {verb::get, "/api/auth/status", Input::kNone, Lane::kInline, get_auth_status},
      {verb::post, "/api/subscribe/fetch", Input::kNone, Lane::kOutside, post_subscribe_fetch},
      {verb::get, "/api/user/notice/fetch", Input::kNone, Lane::kOutside, user_notice_fetch},
      {verb::post, "/api/user/notice/fetch", Input::kNone, Lane::kOutside, user_notice_fetch},
      {verb::get, "/user/notice/fetch", Input::kNone, Lane::kOutside, user_notice_fetch},
      {verb::post, "/user/notice/fetch", Input::kNone, Lane::kOutside, user_notice_fetch},
      outcome_route(outcomes),
  };
}

Router build_router(SharedState state) {
  // Both consumers must hold this one instance; with separate stores, GET /api/outcome would never
  // see the outcomes the router records.
  auto outcomes = std::make_shared<Outcomes>();
  // The lambda answers any path no row matches with a console asset.
  return Router(std::move(state), daemon_routes(outcomes),
                [](std::string_view path) { return serve_console_asset(path); }, outcomes);
}

}  // namespace zarn::web
