#include "web/core_access.hpp"

#include <algorithm>

#include "monitor/proc_scan.hpp"
#include "net/http_client.hpp"
#include "net/url_encode.hpp"
#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

namespace {

constexpr std::chrono::milliseconds kControllerTimeout{2000};

void add_auth(const ControllerAccess& c, net::HttpRequest& req) {
  if (!c.secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.secret);
}

}  // namespace

ControllerAccess controller_for(const std::string& config_dir) {
  ControllerAccess c;
  auto raw = sys::read_file(config_dir + "/.controller_secret", 4096);
  if (raw) {
    const std::string_view s = text::trim(*raw);
    const bool hex = s.size() == 32 && std::all_of(s.begin(), s.end(), [](char ch) {
                       return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                     });
    if (hex) c.secret = std::string(s);
  }
  return c;
}

bool core_is_running() {
  return !monitor::find_core_pid(std::string(kProcRoot), std::string(kRunDir) + "/zarn-helper-core.pid").empty();
}

Result<void> select_proxy(const ControllerAccess& controller, std::string_view group,
                          std::string_view node) {
  net::HttpRequest req;
  req.method = "PUT";
  req.url = controller.base_url + "/proxies/" + net::percent_encode(group);
  req.headers.emplace_back("Content-Type", "application/json");
  add_auth(controller, req);
  req.body = json::dump_compact(json::Json{{"name", std::string(node)}});
  req.timeout = kControllerTimeout;
  req.max_body = 64 * 1024;
  auto reply = net::http_fetch(net::ProxyPolicy{}, req);
  if (!reply) return fail("节点切换请求失败: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return fail("核心拒绝切换节点: " + text::lossy_utf8(reply->body));
  }
  return {};
}

monitor::ControllerGet controller_get(ControllerAccess controller) {
  return [controller = std::move(controller)](std::string_view path, std::chrono::milliseconds limit,
                                              const std::function<bool(std::string_view)>& sink) -> Result<void> {
    net::HttpRequest req;
    req.url = controller.base_url + std::string(path);
    add_auth(controller, req);
    req.timeout = limit;
    bool stopped = false;
    req.sink = [&](std::string_view chunk) {
      if (sink(chunk)) return true;
      stopped = true;
      return false;
    };
    auto reply = net::http_fetch(net::ProxyPolicy{}, req);
    if (!reply && !stopped) return Error{reply.error()};
    return {};
  };
}

}  // namespace zarn::web
