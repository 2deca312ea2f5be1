// The panel's HTTP API: the three clients every panel, bootstrap and
// subscription request goes through, the authenticated read calls, the
// reply records, and the two readers of a login reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::v2board {

/// User-Agent of every panel and bootstrap request.
inline constexpr std::string_view kPanelUserAgent = "Mozilla/5.0 (dart:io) Morvane,VedoDezERO";

/// Most redirects any panel-side request follows.
inline constexpr int kMaxRedirects = 5;
/// Body caps while receiving: probes and DNS answers, other panel and
/// bootstrap replies, subscription lines.
inline constexpr std::size_t kSmallBodyCap = 64u << 10;
inline constexpr std::size_t kPanelBodyCap = 4u << 20;
inline constexpr std::size_t kLineBodyCap = 8u << 20;
/// Most values kept of one panel reply: a record (user, subscription,
/// login, bootstrap, DNS answer), and the notice list, kept whole.
inline constexpr std::size_t kPanelRecordValues = 4096;
inline constexpr std::size_t kNoticeReplyValues = 32768;

/// The three clients of the account service: the general panel client
/// (20 s, environment proxy), the direct client for subscription lines
/// (120 s, no proxy at all) and the short client for DNS-over-HTTPS (10 s,
/// environment proxy). A request that sets its own time-out replaces the
/// client's.
struct PanelClients {
  net::ProxyPolicy proxy{net::ProxyPolicy::Kind::kEnvironment, {}};
  std::chrono::milliseconds general{20000};
  std::chrono::milliseconds direct{120000};
  std::chrono::milliseconds short_lookup{10000};
};

/// How a request treats redirects it is sent.
enum class RedirectRule {
  kFollow,       // same or other origin; Authorization only to the first origin
  kSameHostOnly  // a login: another host, or https to http, ends it unanswered
};

/// One request with this system's redirect rules: http/https only, at most
/// kMaxRedirects, 301/302/303 turn a POST into a GET, Authorization never
/// crosses origins; the request's time-out covers all hops. Errors are the
/// client's "请求 <url> 失败: <cause>".
Result<net::HttpResponse> panel_fetch(const net::ProxyPolicy& proxy, net::HttpRequest request,
                                      RedirectRule rule = RedirectRule::kFollow);

struct UserInfoInner {
  std::string email;
  std::string uuid;
  std::int64_t transfer_enable = 0;
  std::optional<std::int64_t> expired_at;
  std::int32_t plan_id = 0;
  std::int32_t balance = 0;
};

struct UserInfoResponse {
  std::optional<std::string> uuid;
  std::optional<UserInfoInner> data;
};

struct SubscribeInfoInner {
  std::int32_t plan_id = 0;
  std::string token;
  std::optional<std::int64_t> expired_at;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t transfer_enable = 0;
  std::string subscribe_url;
  std::string uuid;
};

struct SubscribeInfoResponse {
  std::optional<SubscribeInfoInner> data;
};

/// Readers of the two reply records (strict: duplicate keys, wrong types,
/// fractions and nulls where none is accepted fail the whole reply).
Result<UserInfoResponse> read_user_info(std::string_view body);
Result<SubscribeInfoResponse> read_subscribe_info(std::string_view body);

/// `base` without trailing "/" + "/user/info" (likewise getSubscribe).
std::string user_info_address(std::string_view base);
std::string subscribe_info_address(std::string_view base);
/// The notices address: "/user/notice/fetch" after a base ending in
/// "/api/v1", else "/api/v1/user/notice/fetch".
std::string notices_address(std::string_view base);

/// GET user/info with the token as the bare Authorization value.
/// "请求用户信息失败: …" / "解析用户信息失败: …".
Result<UserInfoResponse> fetch_user_info(std::string_view base, std::string_view token,
                                         const PanelClients& clients);
/// GET user/getSubscribe. "请求订阅信息失败: …" / "解析订阅信息失败: …".
Result<SubscribeInfoResponse> fetch_subscribe_info(std::string_view base, std::string_view token,
                                                   const PanelClients& clients);
/// GET the notices; any JSON value of a 2xx reply. "请求公告失败: …",
/// "公告接口返回异常: 404 Not Found", "解析公告失败: …".
Result<json::Json> fetch_panel_notices(std::string_view base, std::string_view token,
                                       const PanelClients& clients);

/// The token of a login reply: data.auth_data, data.token, or data itself
/// when it is a non-empty text; untrimmed.
std::optional<std::string> panel_extract_token(std::string_view body);

/// The panel's own error text: "message", "msg", "error" (non-empty texts),
/// else the texts of the "errors" object in key order joined with "; ".
std::optional<std::string> panel_error_message(std::string_view body);

}  // namespace zarn::v2board
