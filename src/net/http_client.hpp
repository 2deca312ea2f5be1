// The daemon's one HTTP client, on libcurl. Every request gets its own easy
// handle, freed when the request ends, so nothing (TLS context, CA bundle,
// connections) is held while idle. Proxy choice is explicit per call and
// decided here: curl never reads proxy variables itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/cancel.hpp"
#include "sys/result.hpp"

namespace zarn::net {

/// Which proxy a client uses: none, the environment's variables (HTTPS_PROXY/https_proxy,
/// HTTP_PROXY/http_proxy, ALL_PROXY/all_proxy, NO_PROXY/no_proxy, read by us, never by curl),
/// or one explicit URL. Loopback destinations never use a proxy.
struct ProxyPolicy {
  enum class Kind { kNone, kEnvironment, kExplicit } kind = Kind::kNone;
  std::string url;  // kExplicit only
};

struct HttpResponse;

/// One request. Besides `headers`, only Host, "Accept: */*" and Content-Length
/// go out: no User-Agent or Content-Type unless given. A `timeout` of 0 means none.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // a value or name with CR/LF: failure, nothing sent
  std::string body;                                          // sent for POST/PUT/PATCH
  std::chrono::milliseconds timeout{10000};                  // whole request (CURLOPT_TIMEOUT_MS)
  std::chrono::milliseconds connect_timeout{0};              // 0: only `timeout`
  std::size_t max_body = 4u << 20;                           // more body bytes: failure (ignored with a sink)
  int max_redirects = 0;                                     // 0: redirects are not followed
  bool https_only = false;                                   // refuse non-https, redirects included
  bool headers_only = false;                                 // stop after the final response head (no body read)
  bool path_as_is = false;                                   // send "/../" and "/./" unchanged
  std::function<bool(std::string_view)> sink;                // streaming: body chunks go here; false aborts
  // Called once with the final response's head (no body yet) before any body
  // byte; false stops there and the result is that head, as with headers_only.
  std::function<bool(const HttpResponse&)> on_head;
};

struct HttpResponse {
  long status = 0;
  std::string body;                                          // raw bytes (empty with a sink or headers_only)
  std::vector<std::pair<std::string, std::string>> headers;  // final response's, names lower-cased
  std::string effective_url;
  std::optional<std::uint64_t> content_length;
  std::string header(std::string_view lower_name) const;     // "" when absent
};

/// One request, blocking, in the calling thread. Failure texts: "请求 <url> 失败: <cause>"
/// with any user:password in the URL masked. Every transfer here obeys the
/// calling thread's current cancel flag (sys::CancelScope): it looks at it
/// every 200 ms at most, and once it is raised the transfer ends and fails
/// ("已取消"); nothing more is sent.
Result<HttpResponse> http_fetch(const ProxyPolicy& proxy, const HttpRequest& request);

/// Many requests at once in the calling thread (curl multi); results in input order.
/// With `max_in_flight` > 0, at most that many run at a time (each next one
/// starts, and its time-out begins, when an earlier one ends). Once `cancel`
/// (else the thread's current flag) is raised the rest are dropped and fail.
std::vector<Result<HttpResponse>> http_fetch_all(const ProxyPolicy& proxy,
                                                 const std::vector<HttpRequest>& requests,
                                                 std::size_t max_in_flight = 0,
                                                 const sys::CancelFlag* cancel = nullptr);

/// "404 Not Found": the status and its standard reason phrase, or
/// "<unknown status code>" after a status that has none.
std::string http_status_text(long status);

/// Races `requests` at once in the calling thread (curl multi): the first
/// response that `accept` (given the request's index) takes wins, and the
/// requests still running are dropped. nullopt when `deadline` passes first,
/// or when every request failed or was refused. Each request keeps its own
/// time-out.
std::optional<std::pair<std::size_t, HttpResponse>> http_race(
    const ProxyPolicy& proxy, const std::vector<HttpRequest>& requests,
    const std::function<bool(std::size_t, const HttpResponse&)>& accept, std::chrono::milliseconds deadline);

/// The winner of http_race_lanes: its lane, the step within the lane, the
/// response and how long that one request took.
struct LaneWin {
  std::size_t lane = 0;
  std::size_t step = 0;
  HttpResponse response;
  std::chrono::milliseconds elapsed{0};
};

/// Races lanes of requests in the calling thread (curl multi): within a
/// lane the requests run one after another (the next starts when the one
/// before failed or `accept` refused it); the lanes run at once, at most
/// `max_in_flight` requests at a time, later lanes starting as earlier
/// ones finish. The first response `accept` takes wins and every other
/// transfer ends. nullopt when `deadline` passes first or every lane ran
/// out.
std::optional<LaneWin> http_race_lanes(const ProxyPolicy& proxy,
                                       const std::vector<std::vector<HttpRequest>>& lanes,
                                       const std::function<bool(std::size_t, std::size_t, const HttpResponse&)>& accept,
                                       std::chrono::milliseconds deadline, std::size_t max_in_flight);

/// Whether `url` can serve as ProxyPolicy::url: a URL of scheme http, https,
/// socks4, socks4a, socks5 or socks5h with a host ("host:port" alone means
/// http). The error is the reason only.
Result<void> check_proxy_url(std::string_view url);

/// From main() before any thread starts: curl_global_init now when libcurl
/// needs it before threads exist, else nothing (http_ensure_init runs it
/// at the first transfer, keeping the TLS library out of an idle daemon).
void http_global_init();

/// curl_global_init once; every transfer calls it before touching curl.
void http_ensure_init();

}  // namespace zarn::net
