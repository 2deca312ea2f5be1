/*
 * Talks to the panel's HTTP API, and every call here goes through panel_fetch, which sends one
 * request and follows its redirects hop by hop under a single deadline. Each read call builds an
 * authenticated GET from the base address and the token, fetches it, and hands the body to a
 * strict reader. That reader parses only the listed JSON paths into a record, and a nested record
 * that is missing or null counts as absent. Two lenient helpers pull a token or an error message
 * out of a login reply, and they give nullopt rather than an error when the body does not fit.
 */
#include "v2board/client.hpp"

#include <algorithm>

#include "net/url.hpp"
#include "text/utf8.hpp"

namespace zarn::v2board {

namespace {

// These five statuses are the only ones whose Location is followed. Any other status, 300 and 304
// included, comes back to the caller as the reply.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL is passed through redact_url and then clip before it goes into the message. Inside
// panel_fetch this is the current hop's URL, so a failure after a redirect names the address it
// was sent to, not the first one.
Error request_failed(const std::string& url, std::string_view cause) {
  return fail("请求 " + text::clip(net::redact_url(url)) + " 失败: " + std::string(cause));
}

// Reads an optional nested record: missing or null is absent.
template <class T, class Fill>
Result<void> read_child(const json::ObjectReader& r, std::string_view key, std::string_view type,
                        std::optional<T>& out, Fill fill) {
  // raw only serves to tell absent, null and present apart. *got is false when the key is missing,
  // and both that case and null leave out untouched.
  json::Json raw;
  auto got = r.get(key, raw);
  if (!got.ok()) return Error{got.error()};
  if (!*got || raw.is_null()) return {};
  auto child = r.child(key, type);
  if (!child.ok()) return Error{child.error()};
  T value;
  // out is assigned only after fill succeeds, so a failed nested record leaves the optional empty
  // and its error goes up.
  if (auto f = fill(**child, value); !f.ok()) return f;
  out = std::move(value);
  return {};
}

// This takes results that were already computed. The braced list runs every get, left to right,
// before this function is called, so all fields are read and the first failure in list order is
// the one reported.
Result<void> all_ok(std::initializer_list<Result<bool>> steps) {
  for (const auto& s : steps) {
    if (!s.ok()) return Error{s.error()};
  }
  return {};
}

Result<json::JsonDoc> parse_object_doc(std::string_view body, const json::Keep& keep) {
  // The bytes are checked as UTF-8 before parsing, so an invalid body fails with this message
  // instead of a parser error.
  if (!text::is_valid_utf8(body)) return fail("响应不是有效的 UTF-8 文本");
  return json::parse_reply(body, keep);
}

// What each reader keeps of its reply.
constexpr std::string_view kUserInfoPaths[] = {"/uuid",        "/data/email",   "/data/uuid",
                                               "/data/transfer_enable",         "/data/expired_at",
                                               "/data/plan_id", "/data/balance"};
constexpr std::string_view kSubscribeInfoPaths[] = {
    "/data/plan_id", "/data/token", "/data/expired_at",    "/data/u",
    "/data/d",       "/data/transfer_enable", "/data/subscribe_url", "/data/uuid"};
constexpr std::string_view kWholeReply[] = {""};
constexpr std::string_view kTokenPaths[] = {"/data/auth_data", "/data/token"};
// These must name the keys that panel_error_message looks up, since the parse keeps only these
// paths.
constexpr std::string_view kErrorPaths[] = {"/message", "/msg", "/error", "/errors"};

// The authenticated GET every read call makes.
net::HttpRequest authorized_get(std::string url, std::string_view token, const PanelClients& c) {
  net::HttpRequest req;
  req.url = std::move(url);
  // fetch_panel_notices swaps entries 0 and 1 of this list, so it depends on User-Agent coming
  // first and Authorization second.
  req.headers = {{"User-Agent", std::string(kPanelUserAgent)}, {"Authorization", std::string(token)}};
  req.timeout = c.general;
  req.max_body = kPanelBodyCap;
  return req;
}

}  // namespace

Result<net::HttpResponse> panel_fetch(const net::ProxyPolicy& proxy, net::HttpRequest request,
                                      RedirectRule rule) {
  // The first URL must pass parse_fetch_url. Its origin is the only one that Authorization may be
  // sent to.
  auto first = net::parse_fetch_url(request.url);
  if (!first.ok()) return request_failed(request.url, first.error());
  for (const auto& [name, value] : request.headers) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    // A byte below 0x20, or 0x7F, in any header name or value fails the whole call before anything
    // is sent.
    if (std::any_of(name.begin(), name.end(), control) || std::any_of(value.begin(), value.end(), control)) {
      return request_failed(request.url, "请求头 " + name + " 含有控制字符，未发送");
    }
  }
  const std::string first_origin = first->origin();
  // The fetch itself is told to follow no redirects. This loop follows them instead, so every hop
  // passes through the checks below.
  request.max_redirects = 0;
  // The time-out covers the whole request, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  for (int hops = 0;; ++hops) {
    // Each hop gets only the time that is left. With a 20 s time-out and a first hop that takes 15
    // s, the second hop is sent with about 5 s; at zero or less the call fails.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return request_failed(request.url, "请求超时");
    request.timeout = left;
    auto reply = net::http_fetch(proxy, request);
    // Transport errors and replies that are not redirects, 4xx and 5xx included, go back to the
    // caller unchanged.
    if (!reply.ok() || !is_redirect(reply->status)) return reply;
    const std::string location = reply->header("location");
    // A redirect status without a Location header is returned as the final reply, not as an error.
    if (location.empty()) return reply;
    // hops counts the redirects already followed. A sixth redirect reply arrives with hops at 5
    // and is refused, so at most five are followed.
    if (hops >= kMaxRedirects) return request_failed(request.url, "重定向次数过多");
    auto here = net::parse_http_url(request.url);
    // Location is resolved against the current URL, so a relative path keeps this hop's host. If
    // the current URL does not parse, next stays empty and the call fails.
    auto next = here ? net::parse_http_url(location, &*here) : std::nullopt;
    if (!next) return request_failed(request.url, "重定向地址无效或不是 http/https");
    if (rule == RedirectRule::kSameHostOnly &&
        (next->host != here->host || (here->scheme == "https" && next->scheme == "http"))) {
      // A password is never re-sent to another host or over plain http.
      return request_failed(request.url, "登录请求被重定向到其他主机或非加密地址，已拒绝");
    }
    if (next->origin() != first_origin) {
      // Authorization is erased from the request itself. Once a hop leaves the first origin, the
      // header stays gone even if a later redirect leads back there.
      std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, "authorization"); });
    }
    // A 303 always becomes a GET without a body, and so do 301 and 302 after a POST. 307 and 308
    // keep the method, the body and Content-Type.
    if (reply->status == 303 || ((reply->status == 301 || reply->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, "content-type"); });
    }
    request.url = next->href();
  }
}

Result<UserInfoResponse> read_user_info(std::string_view body) {
  auto doc = parse_object_doc(body, json::Keep{kUserInfoPaths, kPanelRecordValues});
  if (!doc.ok()) return Error{doc.error()};
  auto r = json::ObjectReader::open(*doc, doc->value, "", "UserInfoResponse");
  if (!r.ok()) return Error{r.error()};
  UserInfoResponse out;
  // The top-level uuid is optional, but a value of the wrong type fails the whole read.
  if (auto g = r->get("uuid", out.uuid); !g.ok()) return Error{g.error()};
  auto inner = read_child(*r, "data", "UserInfoInner", out.data,
                          [](const json::ObjectReader& c, UserInfoInner& v) {
                            return all_ok({c.get("email", v.email), c.get("uuid", v.uuid),
                                           c.get("transfer_enable", v.transfer_enable),
                                           c.get("expired_at", v.expired_at),
                                           c.get("plan_id", v.plan_id), c.get("balance", v.balance)});
                          });
  if (!inner.ok()) return Error{inner.error()};
  return out;
}

Result<SubscribeInfoResponse> read_subscribe_info(std::string_view body) {
  auto doc = parse_object_doc(body, json::Keep{kSubscribeInfoPaths, kPanelRecordValues});
  if (!doc.ok()) return Error{doc.error()};
  auto r = json::ObjectReader::open(*doc, doc->value, "", "SubscribeInfoResponse");
  if (!r.ok()) return Error{r.error()};
  SubscribeInfoResponse out;
  auto inner = read_child(*r, "data", "SubscribeInfoInner", out.data,
                          [](const json::ObjectReader& c, SubscribeInfoInner& v) {
                            return all_ok({c.get("plan_id", v.plan_id), c.get("token", v.token),
                                           c.get("expired_at", v.expired_at), c.get("u", v.u),
                                           c.get("d", v.d), c.get("transfer_enable", v.transfer_enable),
                                           c.get("subscribe_url", v.subscribe_url),
                                           c.get("uuid", v.uuid)});
                          });
  if (!inner.ok()) return Error{inner.error()};
  return out;
}

std::string user_info_address(std::string_view base) {
  return std::string(net::trim_trailing_slashes(base)) + "/user/info";
}

std::string subscribe_info_address(std::string_view base) {
  return std::string(net::trim_trailing_slashes(base)) + "/user/getSubscribe";
}

std::string notices_address(std::string_view base) {
  const std::string_view b = net::trim_trailing_slashes(base);
  // A base ending in "/api/v1/" loses its slash, matches, and gains only "/user/notice/fetch". Any
  // other base gains the full "/api/v1/user/notice/fetch".
  return std::string(b) + (b.ends_with("/api/v1") ? "/user/notice/fetch" : "/api/v1/user/notice/fetch");
}

namespace {

// One authenticated GET whose body is read as a record, whatever the status.
template <class T>
Result<T> fetch_record(std::string url, std::string_view token, const PanelClients& clients,
                       Result<T> (*read)(std::string_view), std::string_view what) {
  // The status is not checked here. An error reply's body also goes to the strict reader, and it
  // fails there if it is not the record.
  auto reply = panel_fetch(clients.proxy, authorized_get(std::move(url), token, clients));
  if (!reply.ok()) return fail("请求" + std::string(what) + "失败: " + reply.error());
  auto record = read(reply->body);
  if (!record.ok()) return fail("解析" + std::string(what) + "失败: " + record.error());
  return record;
}

}  // namespace

Result<UserInfoResponse> fetch_user_info(std::string_view base, std::string_view token,
                                         const PanelClients& clients) {
  return fetch_record(user_info_address(base), token, clients, &read_user_info, "用户信息");
}

Result<SubscribeInfoResponse> fetch_subscribe_info(std::string_view base, std::string_view token,
                                                   const PanelClients& clients) {
  return fetch_record(subscribe_info_address(base), token, clients, &read_subscribe_info, "订阅信息");
}

Result<json::Json> fetch_panel_notices(std::string_view base, std::string_view token,
                                       const PanelClients& clients) {
  net::HttpRequest req = authorized_get(notices_address(base), token, clients);
  std::swap(req.headers[0], req.headers[1]);  // Authorization first, then User-Agent
  auto reply = panel_fetch(clients.proxy, std::move(req));
  if (!reply.ok()) return fail("请求公告失败: " + reply.error());
  // Unlike the record reads, a non-2xx notice reply fails before its body is parsed.
  if (reply->status < 200 || reply->status > 299) return fail("公告接口返回异常: " + net::http_status_text(reply->status));
  // The list goes to the console as the panel sent it, so all of it is kept.
  auto doc = parse_object_doc(reply->body, json::Keep{kWholeReply, kNoticeReplyValues});
  if (!doc.ok()) return fail("解析公告失败: " + doc.error());
  return std::move(doc->value);
}

std::optional<std::string> panel_extract_token(std::string_view body) {
  auto doc = json::parse_reply(body, json::Keep{kTokenPaths, kPanelRecordValues});
  // A parse failure, or a top level that is not an object, gives nullopt rather than an error.
  if (!doc.ok() || !doc->value.is_object()) return std::nullopt;
  const json::Json& top = doc->value;
  auto d = top.find("data");
  if (d == top.end()) return std::nullopt;
  const auto non_empty_text = [](const json::Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
  // When data is an object, auth_data is preferred over token, and empty strings and non-strings
  // are passed over. If neither key fits, data itself is the token when it is a non-empty string.
  if (d->is_object()) {
    for (const char* key : {"auth_data", "token"}) {
      auto it = d->find(key);
      if (it != d->end() && non_empty_text(*it)) return it->get<std::string>();
    }
  }
  if (non_empty_text(*d)) return d->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> panel_error_message(std::string_view body) {
  auto doc = json::parse_reply(body, json::Keep{kErrorPaths, kPanelRecordValues});
  if (!doc.ok() || !doc->value.is_object()) return std::nullopt;
  const json::Json& top = doc->value;
  // The first of these three keys that holds a non-empty string wins, checked in this order.
  for (const char* key : {"message", "msg", "error"}) {
    auto it = top.find(key);
    if (it != top.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  auto errors = top.find("errors");
  if (errors == top.end() || !errors->is_object()) return std::nullopt;
  // nlohmann keeps object keys sorted by byte order already.
  std::vector<std::string> parts;
  // A string value adds one part, and an array adds its strings joined with "; ", skipping other
  // elements. An array with no strings adds an empty part, and any other value adds nothing. For
  // example, {"email":["a","b"],"name":"c"} gives "a; b; c".
  for (const auto& [key, value] : errors->items()) {
    if (value.is_string()) {
      parts.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& e : value) {
        if (!e.is_string()) continue;
        if (any) joined += "; ";
        joined += e.get<std::string>();
        any = true;
      }
      parts.push_back(std::move(joined));
    }
  }
  // parts is empty only when no value in errors was a string or an array, and then there is no
  // message.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

}  // namespace zarn::v2board
