/*
 * Talks to the core's HTTP controller. ensure_controller_secret reads or creates the shared secret
 * and remembers it for the whole process, and controller_client_new copies it into each client, so
 * a client made before the secret is ensured sends no Authorization header. Every request is built
 * with the controller timeout, a reply size cap and path_as_is, with group and node names escaped
 * by encode_path_segment. Replies become results: the proxies table is streamed through
 * ProxyTableReader, and group state and delays are parsed from JSON that keeps only the fields
 * used.
 */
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

// Accepts exactly 32 lower-case hex characters, the form hex_lower gives for 16 random bytes;
// upper-case or shorter text is replaced by a new secret.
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
  // The file is read up to 4096 bytes and trimmed. When the read fails or the text is not a
  // secret, a new one is generated and written with mode 0600, and a failed write returns before
  // the remembered secret changes.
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
  // Remembered only after success, so clients made afterwards send this secret.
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
  // An empty secret (none remembered yet) adds no header.
  if (!c.secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + c.secret);
  return request;
}

namespace {

net::HttpRequest controller_http_request(const ControllerClient& c, std::string method,
                                         std::string_view path, std::string body) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = c.base_url + std::string(path);
  req.timeout = kControllerTimeout;
  req.max_body = kControllerMaxReply;
  req.path_as_is = true;  // a group named ".." must not become PUT /
  // A body, with its JSON content type, is attached only when non-empty; GET and DELETE callers
  // pass none.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  with_controller_auth(c, req);
  return req;
}

}  // namespace

Result<net::HttpResponse> controller_request(const ControllerClient& c, std::string method,
                                             std::string_view path, std::string body) {
  return net::http_fetch(net::ProxyPolicy{}, controller_http_request(c, std::move(method), path,
                                                                     std::move(body)));
}

Result<ProxyTable> fetch_proxies(const ControllerClient& c) {
  ProxyTableReader reader(kControllerMaxValues, kControllerMaxText);
  std::string refused;  // why the reader stopped the transfer
  net::HttpRequest req = controller_http_request(c, "GET", "/proxies", {});
  // Each received piece goes to the reader, and returning false stops the transfer. The reader's
  // reason is kept in refused and checked first, ahead of the fetch's own error for the stopped
  // transfer.
  req.sink = [&](std::string_view piece) {
    auto r = reader.feed(piece);
    if (!r.ok()) refused = r.error();
    return r.ok();
  };
  const auto r = net::http_fetch(net::ProxyPolicy{}, req);
  if (!refused.empty()) return fail("获取代理组信息失败: " + refused);
  if (!r.ok()) return fail("获取代理组信息失败: " + r.error());
  auto table = reader.finish();
  if (!table.ok()) return fail("获取代理组信息失败: " + table.error());
  return table;
}

Result<net::HttpResponse> put_proxy_choice(const ControllerClient& c, std::string_view group,
                                           std::string_view node) {
  json::Json body = {{"name", std::string(node)}};
  auto r = controller_request(c, "PUT", "/proxies/" + encode_path_segment(group),
                              json::dump_compact(body));
  if (!r.ok()) return fail("节点切换请求失败: " + r.error());
  return r;
}

Result<void> select_proxy(const ControllerClient& c, std::string_view group,
                          std::string_view node) {
  auto r = put_proxy_choice(c, group, node);
  if (!r.ok()) return fail(r.error());
  // A transport failure and a refusal by the core are told apart: on a non-2xx status the reply
  // body is shown as text.
  if (!is_2xx(r->status)) return fail("核心拒绝切换节点: " + body_text(*r));
  return {};
}

Result<std::optional<GroupState>> fetch_group(const ControllerClient& c, std::string_view group) {
  const auto r = controller_request(c, "GET", "/proxies/" + encode_path_segment(group));
  if (!r.ok()) return fail("读取代理组失败: " + r.error());
  // 404 means the controller has no such group: an empty optional, not an error.
  if (r->status == 404) return std::optional<GroupState>();
  if (!is_2xx(r->status)) return fail("读取代理组失败: " + net::http_status_text(r->status));
  // Only type, now and the elements of all are kept from the reply, up to kControllerMaxValues
  // values.
  static constexpr std::string_view kFields[] = {"/type", "/now", "/all/*"};
  const auto doc = json::parse_reply(r->body, json::Keep{kFields, kControllerMaxValues});
  if (!doc.ok()) return fail("读取代理组失败: " + doc.error());
  if (!doc->value.is_object()) return fail("读取代理组失败: 应答不是 JSON 对象");
  GroupState out;
  // A missing or non-string field reads as empty; non-string members of all are skipped.
  const auto text = [&](std::string_view key) {
    const auto it = doc->value.find(key);
    return it != doc->value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.type = text("type");
  out.now = text("now");
  if (const auto all = doc->value.find("all"); all != doc->value.end() && all->is_array()) {
    for (const auto& m : *all) {
      if (m.is_string()) out.all.push_back(m.get<std::string>());
    }
  }
  return std::optional<GroupState>(std::move(out));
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
  // Uses the same unreserved set as percent_encode: "a/b c" becomes "a%2Fb%20c", so a name can't
  // add path levels.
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

json::OrderedJson fetch_node_meta(const ControllerClient& c) {
  const auto table = fetch_proxies(c);
  return table.ok() ? node_meta(*table) : json::OrderedJson::object();
}

json::OrderedJson node_meta(const ProxyTable& table) {
  json::OrderedJson out = json::OrderedJson::object();
  // Names are unique (they are the table's keys): append without the
  // ordered map's linear look-up.
  auto& rows = out.get_ref<json::OrderedJson::object_t&>();
  rows.reserve(table.size());
  for (const auto& [name, entry] : table) {
    const std::string& type = entry.type;
    // Group types are skipped, so the result holds only leaf nodes with their type, udp flag and
    // delay, in the table's iteration order.
    if (type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance" ||
        type == "Relay" || type == "Compatible") {
      continue;
    }
    json::OrderedJson meta;
    meta["type"] = type;
    meta["udp"] = entry.udp;
    meta["delay"] = static_cast<std::int64_t>(entry.delay);
    rows.emplace_back(name, std::move(meta));
  }
  return out;
}

namespace {

constexpr std::size_t kDelayReplyMax = 64u * 1024u;

net::HttpRequest delay_request(const ControllerClient& c, std::string path, std::size_t max_body) {
  net::HttpRequest req;
  // The test URL is escaped as one query value (':' and '/' become %3A and %2F). The request
  // timeout is the core's test timeout plus kDelayTestSlackMs.
  req.url = c.base_url + path + "/delay?timeout=" + std::to_string(kDelayTestTimeoutMs) +
            "&url=" + encode_path_segment(kDelayTestUrl);
  req.timeout = std::chrono::milliseconds(kDelayTestTimeoutMs + kDelayTestSlackMs);
  req.max_body = max_body;
  req.path_as_is = true;
  with_controller_auth(c, req);
  return req;
}

}  // namespace

// -1 stands for every failure: a transport error, a non-2xx status, an unparsable body, a missing
// delay, or a delay of zero or less.
std::int64_t delay_of_reply(const Result<net::HttpResponse>& reply) {
  if (!reply.ok() || !is_2xx(reply->status)) return -1;
  static constexpr std::string_view kDelay[] = {"/delay"};
  auto doc = json::parse_reply(reply->body, json::Keep{kDelay, 2});
  if (!doc.ok() || !doc->value.is_object()) return -1;
  const auto it = doc->value.find("delay");
  if (it == doc->value.end()) return -1;
  const auto delay = json::int64_of(*it);
  return delay && *delay > 0 ? *delay : -1;
}

json::Json delay_tests(const ControllerClient& c, const std::vector<std::string>& names,
                       const sys::CancelFlag* cancel) {
  json::Json out = json::Json::object();
  std::vector<std::string> targets;
  for (const std::string& name : names) {
    // Empty names, DIRECT and REJECT are left out of the result, and a repeated name is tested
    // once. Each target starts at -1.
    if (name.empty() || name == "DIRECT" || name == "REJECT" || out.contains(name)) continue;
    out[name] = -1;
    targets.push_back(name);
  }
  std::vector<net::HttpRequest> requests;
  requests.reserve(targets.size());
  for (const std::string& name : targets) {
    requests.push_back(delay_request(c, "/proxies/" + encode_path_segment(name), kDelayReplyMax));
  }
  const auto replies = net::http_fetch_all(net::ProxyPolicy{}, requests, kDelayTestsInFlight, cancel);
  // Reply i is read as the answer for targets[i], and delay_of_reply turns it into a delay or -1.
  for (std::size_t i = 0; i < targets.size(); ++i) out[targets[i]] = delay_of_reply(replies[i]);
  return out;
}

json::Json group_delay_test(const ControllerClient& c, std::string_view group) {
  json::Json out = json::Json::object();
  const auto reply = net::http_fetch(
      net::ProxyPolicy{}, delay_request(c, "/group/" + encode_path_segment(group), kControllerMaxReply));
  // A failed or non-2xx test gives an empty object.
  if (!reply.ok() || !is_2xx(reply->status)) return out;
  static constexpr std::string_view kWhole[] = {""};
  auto doc = json::parse_reply(reply->body, json::Keep{kWhole, kControllerMaxValues});
  if (!doc.ok() || !doc->value.is_object()) return out;
  // Every value must be an integer, and one that isn't empties the whole result; a delay of zero
  // or less is reported as -1.
  for (const auto& [name, value] : doc->value.items()) {
    const auto delay = json::int64_of(value);
    if (!delay) return json::Json::object();
    out[name] = *delay > 0 ? *delay : -1;
  }
  return out;
}

}  // namespace zarn::proxy
