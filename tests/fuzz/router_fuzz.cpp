// Fuzz target: the router on a request that Beast parsed from the bytes,
// with the server's limits, against a test table and the daemon's table.
// Every reply has a real status and text replies are valid UTF-8. Only the
// test table's handlers run: the daemon's act on the machine (they stop a
// core, undo a takeover, write files, fetch from the network), so its
// table is planned, and its paths that are no route get the console files.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "text/utf8.hpp"
#include "web/console.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"

namespace {

using namespace zarn;
using web::http::verb;

web::Reply echo(const SharedState&, const web::Call& c) {
  std::string s = "path=" + text::lossy_utf8(c.path) + " query=" + text::lossy_utf8(c.query);
  if (c.body) s += " json=" + json::dump_compact(c.body->value);
  return web::text_reply(200, s);
}

// Reads a record the way request handlers do.
web::Reply record(const SharedState&, const web::Call& c) {
  auto reader = json::ObjectReader::open(*c.body, c.body->value, "", "Login");
  if (!reader.ok()) return web::reject_json_shape(reader.error());
  std::string email;
  std::vector<std::string> tags;
  if (auto r = reader->get("email", email); !r.ok()) return web::reject_json_shape(r.error());
  if (auto r = reader->get("tags", tags); !r.ok()) return web::reject_json_shape(r.error());
  if (auto r = reader->child("inner", "Inner"); !r.ok()) return web::reject_json_shape(r.error());
  return web::text_reply(200, "ok");
}

SharedState make_state(std::string token) {
  AppState app;
  app.api_token = std::move(token);
  app.config_dir = "/nonexistent-fuzz-dir";
  return std::make_shared<StateLock<AppState>>(std::move(app));
}

const web::Router& test_router() {
  using web::Input;
  using web::Lane;
  static const web::Router r(make_state("T"),
                             {
                                 {verb::get, "/api/status", Input::kNone, Lane::kPoll, echo},
                                 {verb::post, "/api/settings", Input::kJson, Lane::kLocal, echo},
                                 {verb::post, "/api/auth/login", Input::kJson, Lane::kOutside, record},
                                 {verb::post, "/api/nodes", Input::kText, Lane::kLocal, echo},
                                 {verb::post, "/api/geo/update", Input::kOptionalJson, Lane::kOutside, echo},
                                 {verb::get, "/api/core/check-update", Input::kQuery, Lane::kOutside, echo},
                                 {verb::get, "/user/notice/fetch", Input::kNone, Lane::kInline, echo},
                                 {verb::post, "/user/notice/fetch", Input::kNone, Lane::kQuick, echo},
                             },
                             [](std::string_view path) { return web::serve_console_asset(path); });
  return r;
}

const web::Router& daemon_router() {
  static const web::Router r = web::build_router(make_state("none"));
  return r;
}

void check(const web::Reply& reply) {
  if (reply.status < 100 || reply.status > 599) std::abort();
  if (reply.content_type.rfind("text/plain", 0) == 0 && !text::is_valid_utf8(reply.body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::http::request_parser<web::http::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(2 * 1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;

  const web::Request& request = parser.get();
  for (const web::Router* router : {&test_router(), &daemon_router()}) {
    const bool runs_handlers = router == &test_router();
    const auto plan = router->plan(request);
    if (plan.reply) {
      check(*plan.reply);
    } else if (plan.fallback) {
      // Every path that is no route: the console files, for any method.
      check(router->fallback(request));
    } else if (plan.route == nullptr) {
      std::abort();
    } else if (parser.is_done() && runs_handlers) {
      check(router->run(*plan.route, request));
    }
  }
  return 0;
}
