#include "auth/subscription.hpp"

#include "crypto/sub.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "sys/log.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace zarn::auth {

namespace {

// One pass of interpretations: plain YAML, nested Base64, the envelope.
// Takes the text by value so the plain case hands it back without a copy.
std::optional<std::string> decode_pass(std::string t, const std::vector<std::string>& secrets,
                                       std::string_view identity, std::int64_t now) {
  if (crypto::is_clash_yaml(t)) return t;
  if (auto nested = crypto::unwrap_base64_layers(t)) return nested;
  return crypto::open_vq2_envelope(t, secrets, identity, now);
}

std::string line_list_text(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += (i ? ", \"" : "\"") + net::redact_url(lines[i]) + "\"";
  }
  return out + "]";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string append_flag_meta(std::string_view address) {
  std::string a(text::trim(address));
  if (a.find("flag=") != std::string::npos) return a;
  a += a.find('?') == std::string::npos ? "?" : "&";
  return a + "flag=meta";
}

std::vector<std::string> subscription_lines(std::string_view subscribe_url, std::string_view api_url) {
  std::vector<std::string> lines;
  if (!api_url.empty()) {
    auto s = net::parse_http_url(subscribe_url);
    auto p = net::parse_http_url(api_url);
    if (s && p) {
      s->scheme = p->scheme;
      s->host = p->host;
      s->port = p->port;  // P's explicit port, or none for its default
      lines.push_back(append_flag_meta(s->href()));
    }
  }
  std::string own = append_flag_meta(subscribe_url);
  if (std::find(lines.begin(), lines.end(), own) == lines.end()) lines.push_back(std::move(own));
  return lines;
}

std::optional<std::string> decode_line_body(std::string_view body, const std::vector<std::string>& secrets,
                                            std::string_view identity) {
  const std::int64_t now = crypto::unix_now();
  // The body is read as text: invalid bytes become U+FFFD, so whatever is
  // stored reads back as UTF-8.
  std::string t = text::is_valid_utf8(body) ? crypto::decode_body_bytes(body)
                                            : crypto::decode_body_bytes(text::lossy_utf8(body));
  if (crypto::is_clash_yaml(t)) return t;
  if (auto nested = crypto::unwrap_base64_layers(t)) return nested;
  if (auto opened = crypto::open_vq2_envelope(t, secrets, identity, now)) return opened;
  // Once more after one Base64 layer (an envelope sent as Base64).
  auto bytes = text::decode_base64_text(t);
  if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return decode_pass(crypto::decode_body_bytes(*bytes), secrets, identity, now);
}

std::string rewrite_controller_port(std::string text) {
  constexpr std::string_view kTo = "external-controller: 127.0.0.1:9097";
  replace_all(text, "external-controller: '127.0.0.1:9090'", kTo);
  replace_all(text, "external-controller: \"127.0.0.1:9090\"", kTo);
  replace_all(text, "external-controller: 127.0.0.1:9090", kTo);
  return text;
}

Result<std::string> fetch_subscription_content(const AuthService& s, std::string_view subscribe_url,
                                               std::string_view api_url, std::string_view identity) {
  std::vector<std::string> lines = subscription_lines(subscribe_url, api_url);
  // Line addresses carry the subscription token: only origins are logged.
  log::info("正在拉取订阅配置，候选线路: {}...", line_list_text(lines));
  // A line is checked as a panel address is: one that doesn't read as an
  // http(s) address, or whose host name has no ASCII form, isn't fetched.
  std::erase_if(lines, [](const std::string& line) {
    auto checked = net::parse_fetch_url(line);
    if (!checked.ok()) log::warn("订阅线路地址无效，不拉取: {}", checked.error());
    return !checked.ok();
  });
  if (lines.empty()) return fail("全部订阅线路拉取均超时或失败");
  const net::ProxyPolicy direct{net::ProxyPolicy::Kind::kNone, {}};
  std::vector<net::HttpRequest> requests;
  for (const std::string& line : lines) {
    net::HttpRequest req;
    req.url = line;
    req.headers = {{"User-Agent", std::string(kLineUserAgent)}};
    req.timeout = kLineTimeout;
    req.max_body = v2board::kLineBodyCap;
    req.max_redirects = v2board::kMaxRedirects;
    requests.push_back(std::move(req));
  }
  // Lines are decoded as they arrive, in this thread; the first that decodes
  // wins and ends the others.
  std::optional<std::string> decoded;
  auto won = net::http_race(
      direct, requests,
      [&](std::size_t i, const net::HttpResponse& reply) {
        if (text::trim(reply.body).empty()) return false;
        decoded = decode_line_body(reply.body, s.envelope_secrets, identity);
        if (!decoded) return false;
        log::info("订阅线路成功拉取并完成解密: {}", net::redact_url(lines[i]));
        return true;
      },
      kLinesDeadline);
  if (!won || !decoded) return fail("全部订阅线路拉取均超时或失败");
  return std::move(*decoded);
}

bool can_refresh(const AuthAccountState& account) {
  return account.logged_in && !account.token.empty() && !account.api_url.empty();
}

Result<PanelDownload> download_subscription(const AuthService& s, const AuthAccountState& account) {
  if (!can_refresh(account)) return fail("未登录或 Token 失效，请先登录");
  log::info("正在获取最新订阅信息...");
  auto info = v2board::fetch_subscribe_info(account.api_url, account.token, s.clients);
  if (!info.ok()) return Error{info.error()};
  if (!info->data) return fail("获取订阅信息为空");
  PanelDownload out;
  out.info = std::move(*info->data);
  const std::string_view subscribe_url = text::trim(out.info.subscribe_url);
  if (subscribe_url.empty()) return fail("订阅地址为空");
  const std::string identity = out.info.uuid.empty() ? account.user_uuid : out.info.uuid;
  auto content = fetch_subscription_content(s, subscribe_url, account.api_url, identity);
  if (!content.ok()) return Error{content.error()};
  out.text = rewrite_controller_port(std::move(content).value());
  return out;
}

void record_subscription_figures(AuthAccountState& record, const v2board::SubscribeInfoInner& info) {
  record.expired_at = info.expired_at;
  record.used_up = info.u;
  record.used_down = info.d;
  record.transfer_enable = info.transfer_enable;
  record.plan_id = info.plan_id;
  record.last_subscribe_time = unix_time_string();
}

}  // namespace zarn::auth
