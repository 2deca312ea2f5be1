// Servers for bench/api_throughput.sh, each answering GET /api/settings
// with the daemon's body (the default settings) after the same bearer check:
//
//   api_bench_server bare PORT TOKEN   a bare Beast server on one I/O thread:
//                                      the baseline
//   api_bench_server lanes PORT TOKEN DIR
//                                      the daemon's own server, router and
//                                      route table (default settings, a stand-in
//                                      core that prints its version, no core
//                                      running), plus POST /api/slow on the outside
//                                      lane, which prints "slow" and holds its
//                                      thread for 120 s
//
// Both print "ready" once they listen and serve until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "config/settings.hpp"
#include "sys/process.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::string settings_body() {
  return zarn::json::dump_compact(zarn::config::helper_settings_json(zarn::config::default_helper_settings()));
}

awaitable<void> bare_session(tcp::socket socket, const std::string& token, const std::string& body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_read(stream, buffer, req, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    const auto [path, query] = zarn::web::split_target(req.target());
    http::response<http::string_body> res;
    res.version(req.version());
    if (path != "/api/settings") {
      res.result(http::status::not_found);
    } else if (!zarn::web::token_admits(token, req.base(), query)) {
      res.result(http::status::unauthorized);
      res.set(http::field::content_type, "application/json");
      res.body() = zarn::web::unauthorized_reply().body;
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = body;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> bare_accept(tcp::acceptor& acceptor, const std::string& token, const std::string& body) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket), token, body), asio::detached);
  }
}

int run_bare(unsigned short port, const std::string& token) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  const std::string body = settings_body();
  asio::co_spawn(io, bare_accept(acceptor, token, body), asio::detached);
  std::puts("ready");
  std::fflush(stdout);
  io.run();
  return 0;
}

// Lays a stand-in core binary into `dir` that answers "-v" the way Mihomo
// does, so GET /api/status runs a child as it does on a router.
void lay_stand_in_core(const std::string& dir) {
  std::filesystem::create_directories(dir + "/core");
  const std::string core = dir + "/core/mihomo";
  std::ofstream(core) << "#!/bin/sh\necho 'Mihomo Meta v1.18.10 linux amd64 with go1.22.5'\n";
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
}

int run_lanes(unsigned short port, const std::string& token, const std::string& dir) {
  lay_stand_in_core(dir);
  using namespace zarn::web;
  zarn::AppState app;
  app.api_token = token;
  app.config_dir = dir;
  app.manager.config_dir = app.manager.data_dir = app.config_dir;
  app.core.core_path = app.config_dir + "/core/mihomo";
  auto state = std::make_shared<zarn::StateLock<zarn::AppState>>(std::move(app));
  auto outcomes = std::make_shared<Outcomes>();
  std::vector<Route> routes = daemon_routes(outcomes);
  routes.push_back({http::verb::post, "/api/slow", Input::kNone, Lane::kOutside,
                    [](const zarn::SharedState&, const Call&) {
                      // The script counts these lines to know the lane is full.
                      std::puts("slow");
                      std::fflush(stdout);
                      std::this_thread::sleep_for(std::chrono::seconds(120));
                      return text_reply(200, "slow");
                    }});
  Router router(state, std::move(routes), [](std::string_view) { return text_reply(404, "404 Not Found"); },
                outcomes);
  asio::io_context io(1);
  Server server(io, std::move(router));
  if (auto r = server.bind({asio::ip::make_address("127.0.0.1"), port}); !r.ok()) {
    std::fprintf(stderr, "bind: %s\n", r.error().c_str());
    return 1;
  }
  server.start();
  std::puts("ready");
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::sys::ignore_sigpipe();
  if (argc != 4 && argc != 5) {
    std::fputs("usage: api_bench_server bare PORT TOKEN | lanes PORT TOKEN CONFIG_DIR\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1], port_text = argv[2];
  unsigned short port = 0;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc{}) {
    return 2;
  }
  if (mode == "bare") return run_bare(port, argv[3]);
  if (mode == "lanes" && argc == 5) return run_lanes(port, argv[3], argv[4]);
  return 2;
}
