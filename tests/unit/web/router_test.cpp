/*
 * Unit tests for the web router, its token guard and the daemon's route table. A request is
 * matched on its raw path alone. Unmatched paths go to the fallback with no token check. Matched
 * ones pass token_admits first, then the method check, where HEAD runs the GET handler and a 405
 * lists the allowed methods. Then come the content type and body checks for the route's Input
 * kind. Further tests check that build_router registers every API path, that daemon_routes gives
 * each route its lane, and that a Router moves but never copies.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "support/requests.hpp"
#include "support/state.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

using http::verb;
using testing_support::make_request;
using testing_support::make_state;

// A handler that echoes what it received, and one that reads a record with
// a required key the way request handlers do.
Reply echo(const SharedState&, const Call& c) {
  // Path and query are echoed apart, plus compact JSON when a body was parsed, so a test can see
  // how the router split the target and what it parsed.
  std::string s = "path=" + std::string(c.path) + " query=" + std::string(c.query);
  if (c.body) s += " json=" + json::dump_compact(c.body->value);
  return text_reply(200, s);
}

Reply login_like(const SharedState&, const Call& c) {
  // Each failure to open the object or read a field becomes the reject_json_shape reply, which
  // BodyRejections expects as a 422.
  auto reader = json::ObjectReader::open(*c.body, c.body->value, "", "LoginApiRequest");
  if (!reader.ok()) return reject_json_shape(reader.error());
  std::string email, password;
  auto got = reader->get("email", email);
  if (!got.ok()) return reject_json_shape(got.error());
  // require only checks that password is present; its value is never read.
  if (auto req = reader->require("password"); !req.ok()) return reject_json_shape(req.error());
  return text_reply(200, "ok");
}

Router test_router(std::string token) {
  std::vector<Route> routes = {
      {verb::get, "/api/status", Input::kNone, Lane::kQuick, echo},
      {verb::get, "/api/settings", Input::kNone, Lane::kQuick, echo},
      {verb::post, "/api/settings", Input::kJson, Lane::kQuick, echo},
      {verb::post, "/api/auth/login", Input::kJson, Lane::kQuick, login_like},
      {verb::post, "/api/nodes", Input::kText, Lane::kQuick, echo},
      {verb::post, "/api/geo/update", Input::kOptionalJson, Lane::kQuick, echo},
      {verb::post, "/api/core/mirrors/ping", Input::kNone, Lane::kQuick, echo},
      {verb::get, "/api/core/mirrors/ping", Input::kNone, Lane::kQuick, echo},
      {verb::get, "/user/notice/fetch", Input::kNone, Lane::kQuick, echo},
      {verb::post, "/user/notice/fetch", Input::kNone, Lane::kQuick, echo},
  };
  // The fallback answers 299 with the path, a status no handler here gives, so reaching it is
  // plain in each test.
  return Router(make_state(std::move(token)), std::move(routes),
                [](std::string_view path) { return text_reply(299, "fallback " + std::string(path)); });
}

// Returns the first header with exactly this name, or "" when there is none.
std::string header(const Reply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Admitted: the Authorization value with or without a case-sensitive "Bearer " prefix, whitespace
// trimmed; X-API-Token under any name case, trimmed; or any token= pair in the query, compared raw
// with no percent-decoding and no trimming. A wrong value in one place does not block a right one
// in another.
TEST(TokenGuard, PlacesAndRules) {
  const std::string T = "T0k";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    bool admitted;
  } cases[] = {
      {{{"Authorization", "Bearer T0k"}}, "", true},
      {{{"Authorization", "T0k"}}, "", true},
      {{{"Authorization", "Bearer  T0k \t"}}, "", true},
      {{{"Authorization", "bearer T0k"}}, "", false},
      {{{"Authorization", "Basic VDBrOg=="}}, "", false},
      {{{"Authorization", "Bearer wrong"}, {"x-api-token", "  T0k  "}}, "", true},
      {{{"X-API-Token", "T0k"}}, "", true},
      {{{"X-API-Token", "t0k"}}, "", false},
      {{{"Authorization", "Bearer T0kX"}}, "", false},
      {{}, "token=T0k", true},
      {{}, "a=1&token=T0k", true},
      {{}, "token=wrong&token=T0k", true},
      {{}, "TOKEN=T0k", false},
      {{}, "token", false},
      {{}, "token=T0k%20", false},
      {{}, "token=T0k=x", false},
      {{}, "token=%54%30k", false},
      {{{"Authorization", "Bearer wrong"}}, "token=T0k", true},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    for (auto& [k, v] : c.headers) h.insert(k, v);
    // On failure the message shows the first header value and the query.
    EXPECT_EQ(token_admits(T, h, c.query), c.admitted)
        << (c.headers.empty() ? "" : c.headers[0].second) << " ?" << c.query;
  }
}

TEST(TokenGuard, NonAsciiTokenMatchesOnlyInQuery) {
  // A token holding non-ASCII bytes matches in neither header and only in the query.
  const std::string T = "t\xc3\xa9";
  RequestHeader h;
  h.insert("Authorization", "Bearer " + T);
  h.insert("X-API-Token", T);
  EXPECT_FALSE(token_admits(T, h, ""));
  EXPECT_TRUE(token_admits(T, h, "token=" + T));
}

TEST(Router, RefusalIsExactJson) {
  // No token is sent to a closed guard: the fixed 401 JSON with no extra header.
  const Reply r = test_router("T").handle(make_request(verb::get, "/api/status"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            "{\"error\":\"Unauthorized\",\"message\":\"未提供有效管理凭据或 Token "
            "已失效，请通过 OpenWrt LuCI 界面安全访问\"}");
  EXPECT_TRUE(r.headers.empty()) << "no WWW-Authenticate challenge";
}

TEST(Router, OpenTokensAndOrdinaryOnes) {
  // Both "none" and an empty token leave the guard open; "none" must match in lower case.
  for (const char* open : {"none", ""}) {
    EXPECT_EQ(test_router(open).handle(make_request(verb::get, "/api/status")).status, 200u) << open;
  }
  for (const char* closed : {"None", "NONE"}) {
    EXPECT_EQ(test_router(closed).handle(make_request(verb::get, "/api/status")).status, 401u) << closed;
  }
}

TEST(Router, GuardCoversPathsOutsideApiAndComesFirst) {
  Router r = test_router("T");
  // Routed paths outside /api are guarded too.
  EXPECT_EQ(r.handle(make_request(verb::get, "/user/notice/fetch")).status, 401u);
  // Refused before method, content type or body are looked at.
  EXPECT_EQ(r.handle(make_request(verb::put, "/api/status")).status, 401u);
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/settings", {{"Content-Type", "text/plain"}}, "{")).status,
            401u);
}

// Allow lists methods in route-table order, with HEAD right after GET. Ping registered POST before
// GET, so it gives "POST,GET,HEAD", and a POST-only route gives "POST".
TEST(Router, MethodNotAllowedListsRegisteredMethods) {
  Router r = test_router("none");
  struct Case {
    verb method;
    const char* path;
    const char* allow;
  } cases[] = {
      {verb::put, "/api/status", "GET,HEAD"},
      {verb::delete_, "/api/settings", "GET,HEAD,POST"},
      {verb::put, "/api/core/mirrors/ping", "POST,GET,HEAD"},
      {verb::get, "/api/auth/login", "POST"},
      {verb::head, "/api/auth/login", "POST"},
  };
  for (const Case& c : cases) {
    const Reply rep = r.handle(make_request(c.method, c.path));
    EXPECT_EQ(rep.status, 405u) << c.path;
    EXPECT_EQ(header(rep, "Allow"), c.allow) << c.path;
    // A 405 carries no body.
    EXPECT_TRUE(rep.body.empty());
  }
}

TEST(Router, HeadRunsTheGetHandler) {
  // The router runs GET's handler for HEAD and keeps the body in the Reply.
  const Reply r = test_router("none").handle(make_request(verb::head, "/api/status"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "path=/api/status query=");
}

TEST(Router, PathsMatchExactlyAndRawly) {
  Router r = test_router("T");
  for (const char* target : {"/api/status/", "/%61pi/status", "/api//status", "/API/status",
                             "/api/missing", "/"}) {
    // Each of these differs byte for byte from a registered path (trailing slash, percent-escape,
    // doubled slash, case), so it reaches the fallback without a token check.
    const Reply rep = r.handle(make_request(verb::get, target));
    EXPECT_EQ(rep.status, 299u) << target << " must reach the fallback without a token";
  }
  // The query plays no part in matching.
  EXPECT_EQ(r.handle(make_request(verb::get, "/api/status?x=1&token=T")).body, "path=/api/status query=x=1&token=T");
  // An absolute-form target is matched and guarded on its path.
  EXPECT_EQ(r.handle(make_request(verb::get, "http://example/api/status")).status, 401u);
}

TEST(Router, JsonContentTypeIsRequired) {
  Router r = test_router("none");
  for (const char* ct : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.api+json", "application/problem+json; x=y"}) {
    EXPECT_EQ(r.handle(make_request(verb::post, "/api/settings", {{"Content-Type", ct}}, "{}")).status, 200u)
        << ct;
  }
  for (const char* ct : {"text/plain", "application/jsonx", "json", "application/", "text/json",
                         "application/x-json-stream", "application/json garbage"}) {
    // Any other type, or extra text after the type without a semicolon, gets 415 and this fixed
    // body.
    const Reply rep = r.handle(make_request(verb::post, "/api/settings", {{"Content-Type", ct}}, "{}"));
    EXPECT_EQ(rep.status, 415u) << ct;
    EXPECT_EQ(rep.body, "Expected request with `Content-Type: application/json`");
  }
  // A missing Content-Type is also 415 for a JSON route.
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/settings", {}, "{}")).status, 415u);
}

TEST(Router, BodyRejections) {
  Router r = test_router("none");
  const std::vector<std::pair<std::string, std::string>> json_ct = {{"Content-Type", "application/json"}};

  // Empty input, a truncated object, trailing text, a trailing comma and two top-level values all
  // fail to parse, giving 400.
  for (const char* body : {"", "{", "{} x", "[1,]", "{\"a\":1}{}"}) {
    const Reply rep = r.handle(make_request(verb::post, "/api/settings", json_ct, body));
    EXPECT_EQ(rep.status, 400u) << body;
    EXPECT_EQ(rep.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << rep.body;
  }

  // Well-formed JSON of the wrong shape is 422: first a missing required key, then a duplicate
  // one.
  const Reply missing = r.handle(make_request(verb::post, "/api/auth/login", json_ct, "{\"email\":\"a\"}"));
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u);
  const Reply dup =
      r.handle(make_request(verb::post, "/api/auth/login", json_ct, "{\"email\":\"a\",\"email\":\"b\",\"password\":\"p\"}"));
  EXPECT_EQ(dup.status, 422u);
  // Content type is checked before the body: the same body under text/plain is 415, not 422.
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/auth/login", {{"Content-Type", "text/plain"}}, "{\"email\":\"a\"}")).status,
            415u);

  // A kText route needs valid UTF-8 but ignores the Content-Type, as the image/png case shows.
  const Reply bad_text = r.handle(make_request(verb::post, "/api/nodes", {}, "ok \xff"));
  EXPECT_EQ(bad_text.status, 400u);
  EXPECT_EQ(bad_text.body.rfind("Request body didn't contain valid UTF-8: ", 0), 0u);
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/nodes", {{"Content-Type", "image/png"}}, "[]")).status, 200u);
}

TEST(Router, OptionalJsonBody) {
  Router r = test_router("none");
  // With kOptionalJson, no Content-Type means no body, and the handler runs without json. A
  // declared JSON type with an empty body is 400, and another type is 415.
  const Reply none = r.handle(make_request(verb::post, "/api/geo/update"));
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "path=/api/geo/update query=");
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/geo/update", {{"Content-Type", "application/json"}})).status, 400u);
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/geo/update", {{"Content-Type", "text/plain"}})).status, 415u);
  EXPECT_EQ(r.handle(make_request(verb::post, "/api/geo/update", {{"Content-Type", "application/json"}}, "{\"a\":1}")).body,
            "path=/api/geo/update query= json={\"a\":1}");
}

TEST(Router, DaemonTableRegistersEveryApiPath) {
  // Every path must get 401 without a token; an unregistered path would reach the fallback
  // instead, so 401 shows each one is routed.
  Router r = build_router(make_state("T"));
  for (const char* path : {"/api/status", "/api/metrics", "/api/settings", "/api/nodes", "/api/nodes/ping",
                           "/api/nodes/meta", "/api/proxy-groups", "/api/proxy-groups/select",
                           "/api/geo/status", "/api/geo/update", "/api/geo/delete", "/api/core/install",
                           "/api/core/progress", "/api/core/check-update", "/api/core/mirrors",
                           "/api/core/mirrors/ping", "/api/service/restart", "/api/service-probe",
                           "/api/auth/login", "/api/auth/logout", "/api/auth/status", "/api/subscribe/fetch",
                           "/api/user/notice/fetch", "/user/notice/fetch", "/api/outcome"}) {
    EXPECT_EQ(r.handle(make_request(verb::get, path)).status, 401u) << path;
  }
  const Reply allow = r.handle(make_request(verb::put, "/user/notice/fetch", {{"X-API-Token", "T"}}));
  // With the token, a PUT reaches the 405, whose Allow header shows the route is registered for
  // GET and POST.
  EXPECT_EQ(header(allow, "Allow"), "GET,HEAD,POST");
  EXPECT_EQ(header(r.handle(make_request(verb::put, "/api/core/check-update", {{"X-API-Token", "T"}})), "Allow"),
            "GET,HEAD,POST");
}

TEST(Router, DaemonTableGivesEveryRouteItsLane) {
  // Inline: only copies memory, answered on the I/O thread. Poll: the
  // console's polls, never behind long jobs. Local: the owner's work on the
  // router (settings, restart, the core's tables, selection, import).
  // Outside: waits on the panel, mirrors, code host or node tests. Queued:
  // the probe run, one at a time in arrival order.
  struct Row {
    verb method;
    std::string_view path;
    Lane lane;
  };
  // Rows follow daemon_routes' order exactly, so a route added, removed or moved fails the size
  // check or an index check.
  const Row expected[] = {
      {verb::get, "/api/status", Lane::kPoll},   // runs the core's -v (bounded)
      {verb::get, "/api/metrics", Lane::kPoll},  // waits on the core's controller (bounded)
      {verb::get, "/api/settings", Lane::kInline},
      {verb::post, "/api/settings", Lane::kLocal},
      {verb::get, "/api/nodes", Lane::kQuick},
      {verb::post, "/api/nodes", Lane::kLocal},
      {verb::post, "/api/nodes/ping", Lane::kOutside},
      {verb::get, "/api/nodes/meta", Lane::kLocal},
      {verb::get, "/api/proxy-groups", Lane::kLocal},
      {verb::post, "/api/proxy-groups/select", Lane::kLocal},
      {verb::get, "/api/geo/status", Lane::kQuick},  // looks at files
      {verb::post, "/api/geo/update", Lane::kOutside},
      {verb::post, "/api/geo/delete", Lane::kQuick},
      {verb::post, "/api/core/install", Lane::kOutside},
      {verb::get, "/api/core/progress", Lane::kInline},
      {verb::get, "/api/core/check-update", Lane::kOutside},
      {verb::post, "/api/core/check-update", Lane::kOutside},
      {verb::get, "/api/core/mirrors", Lane::kInline},
      {verb::post, "/api/core/mirrors/ping", Lane::kOutside},
      {verb::get, "/api/core/mirrors/ping", Lane::kOutside},
      {verb::post, "/api/service/restart", Lane::kLocal},
      {verb::post, "/api/service-probe", Lane::kQueued},
      {verb::post, "/api/auth/login", Lane::kOutside},
      {verb::post, "/api/auth/logout", Lane::kQuick},
      {verb::get, "/api/auth/status", Lane::kInline},  // copies the account record
      {verb::post, "/api/subscribe/fetch", Lane::kOutside},
      {verb::get, "/api/user/notice/fetch", Lane::kOutside},
      {verb::post, "/api/user/notice/fetch", Lane::kOutside},
      {verb::get, "/user/notice/fetch", Lane::kOutside},
      {verb::post, "/user/notice/fetch", Lane::kOutside},
      {verb::get, "/api/outcome", Lane::kInline},  // copies the store of keyed writes
  };
  // Built on a fresh Outcomes store; only method, path, lane and the presence of a handler are
  // compared.
  const std::vector<Route> routes = daemon_routes(std::make_shared<Outcomes>());
  ASSERT_EQ(routes.size(), std::size(expected));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, expected[i].method) << i;
    EXPECT_EQ(routes[i].path, expected[i].path) << i;
    EXPECT_EQ(routes[i].lane, expected[i].lane) << routes[i].path;
    EXPECT_TRUE(routes[i].handler) << routes[i].path;
  }
}

TEST(Router, MovesButNeverCopies) {
  // Its path index points into its own route list, so only a move (which
  // keeps that storage) may hand a router on.
  EXPECT_FALSE(std::is_copy_constructible_v<Router>);
  EXPECT_FALSE(std::is_copy_assignable_v<Router>);
  std::optional<Router> first(test_router("none"));
  Router moved = std::move(*first);
  // The source is destroyed before the moved router is used, so matching and the Allow list must
  // rely only on storage the moved router owns.
  first.reset();
  EXPECT_EQ(moved.handle(make_request(verb::get, "/api/status")).body, "path=/api/status query=");
  EXPECT_EQ(header(moved.handle(make_request(verb::put, "/api/settings")), "Allow"), "GET,HEAD,POST");
}

}  // namespace
}  // namespace zarn::web
