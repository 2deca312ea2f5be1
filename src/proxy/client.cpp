#include "proxy/client.hpp"

#include <cstdint>
#include <mutex>

#include "sys/files.hpp"
#include "sys/random.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

struct RememberedSecret {
  std::mutex mu;
  std::string value;  // guarded by mu
};

// Never destroyed: the background threads may still ask while the process
// exits.
RememberedSecret& remembered() {
  static auto* r = new RememberedSecret;
  return *r;
}

bool is_secret_text(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string body_text(const net::HttpResponse& r) { return text::lossy_utf8(r.body); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::string> ensure_controller_secret(const std::string& config_dir) {
  const std::string path = config_dir + "/" + std::string(kControllerSecretFile);
  std::string secret;
  if (auto text = sys::read_file(path, 4096); text.ok() && is_secret_text(text::trim(*text))) {
    secret = std::string(text::trim(*text));
  } else {
    auto bytes = sys::random_bytes(16);
    if (!bytes.ok()) return fail("生成控制器密钥失败: " + bytes.error());
    secret = sys::hex_lower(*bytes);
    (void)sys::create_dirs(config_dir);
    if (auto w = sys::write_file_atomic(path, secret, 0600); !w.ok()) {
      return fail("保存控制器密钥失败: " + w.error());
    }
  }
  std::lock_guard lock(remembered().mu);
  remembered().value = secret;
  return secret;
}

ControllerClient controller_client_new() {
  ControllerClient c;
  std::lock_guard lock(remembered().mu);
  c.secret = remembered().value;
  return c;
}

net::HttpRequest& with_controller_auth(const ControllerClient& c, net::HttpRequest& request) {
  if (!c.secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.secret);
  return request;
}

Result<net::HttpResponse> controller_request(const ControllerClient& c, std::string method,
                                             std::string_view path, std::string body) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = c.base_url + std::string(path);
  req.timeout = kControllerTimeout;
  req.max_body = kControllerMaxReply;
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  with_controller_auth(c, req);
  return net::http_fetch(net::ProxyPolicy{}, req);
}

Result<json::Json> fetch_proxies(const ControllerClient& c) {
  auto r = controller_request(c, "GET", "/proxies");
  if (!r.ok()) return fail("获取代理组信息失败: " + r.error());
  auto doc = json::parse_strict(r->body);
  if (!doc.ok()) return fail("解析代理组 JSON 失败: " + doc.error());
  return std::move(doc->value);
}

Result<void> select_proxy(const ControllerClient& c, std::string_view group,
                          std::string_view node) {
  json::Json body = {{"name", std::string(node)}};
  auto r = controller_request(c, "PUT", "/proxies/" + encode_path_segment(group),
                              json::dump_compact(body));
  if (!r.ok()) return fail("节点切换请求失败: " + r.error());
  if (!is_2xx(r->status)) return fail("核心拒绝切换节点: " + body_text(*r));
  return {};
}

Result<void> close_all_connections(const ControllerClient& c) {
  auto r = controller_request(c, "DELETE", "/connections");
  if (!r.ok()) return fail("清理活动连接失败: " + r.error());
  if (!is_2xx(r->status)) return fail("清理连接响应异常: " + body_text(*r));
  return {};
}

Result<void> patch_controller_mode(const ControllerClient& c, std::string_view mode) {
  json::OrderedJson body = {{"mode", std::string(mode)}};
  auto r = controller_request(c, "PATCH", "/configs", json::dump_compact(body));
  if (!r.ok()) return fail("API 请求失败: " + r.error());
  if (!is_2xx(r->status)) return fail("拒绝修改配置: " + body_text(*r));
  return {};
}

bool controller_ready(const ControllerClient& c) {
  auto r = controller_request(c, "GET", "/version");
  return r.ok() && is_2xx(r->status);
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char b : text) {
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                       (b >= 'a' && b <= 'z') || b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::uint64_t parse_delay(const json::Json* history) {
  if (history == nullptr || !history->is_array() || history->empty()) return 0;
  const json::Json& last = history->back();
  if (!last.is_object()) return 0;
  const auto it = last.find("delay");
  if (it == last.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : v;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

}  // namespace zarn::proxy
