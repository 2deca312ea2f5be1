#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "net/url.hpp"
#include "text/utf8.hpp"

namespace zarn::net {

namespace {

// Hosts that always go direct; handed to curl so redirects obey it too.
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

// The final response's head is kept in memory; a server that sends an
// endless head is cut off here instead of growing the daemon.
constexpr std::size_t kMaxHeadBytes = 256u << 10;

Error request_failed(std::string_view url, std::string_view cause) {
  return fail("请求 " + text::clip(mask_userinfo(url)) + " 失败: " + std::string(cause));
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_method_token(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
};

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [what, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), what, &value, 0) != CURLUE_OK) return std::nullopt;
    *out = text::to_lower_ascii(value);
    curl_free(value);
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

/// The first non-empty variable of `names`.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    const std::string_view trimmed = value != nullptr ? text::trim(value) : std::string_view();
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

struct ProxyChoice {
  std::string proxy;    // "" = direct
  std::string noproxy;  // hosts curl must reach directly (redirects included)
};

/// Decides the proxy for `url` ourselves so curl never consults the
/// environment: CURLOPT_PROXY is always set, "" meaning direct.
ProxyChoice choose_proxy(const ProxyPolicy& policy, const std::string& url) {
  ProxyChoice choice;
  choice.noproxy = kLoopbackNoProxy;
  const auto parts = url_parts(url);
  if (parts && is_loopback_host(parts->host)) return choice;
  switch (policy.kind) {
    case ProxyPolicy::Kind::kNone:
      return choice;
    case ProxyPolicy::Kind::kExplicit:
      choice.proxy = std::string(text::trim(policy.url));
      return choice;
    case ProxyPolicy::Kind::kEnvironment:
      break;
  }
  const std::string no_proxy = first_env({"NO_PROXY", "no_proxy"});
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    if (text::trim(std::string_view(no_proxy).substr(start, end - start)) == "*") return choice;
    start = end + 1;
  }
  if (!no_proxy.empty()) choice.noproxy = no_proxy + "," + kLoopbackNoProxy;
  const std::string scheme = parts ? parts->scheme : std::string();
  if (scheme == "https") {
    choice.proxy = first_env({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    choice.proxy = first_env({"HTTP_PROXY", "http_proxy"});
  }
  if (choice.proxy.empty()) choice.proxy = first_env({"ALL_PROXY", "all_proxy"});
  return choice;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// One request on its own easy handle: set-up, the callbacks' state and the
/// result. Lives at a fixed address while curl holds pointers into it.
class Transfer {
 public:
  Transfer(const ProxyPolicy& proxy, const HttpRequest& request) : request_(request), proxy_(proxy) {}
  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Builds the handle; a failure means nothing was sent.
  Result<void> prepare();
  CURL* easy() const { return easy_; }
  /// Turns curl's outcome into the result; rethrows a sink's exception.
  Result<HttpResponse> finish(CURLcode code);

 private:
  template <size_t (Transfer::*Step)(std::string_view)>
  static size_t callback(char* data, size_t size, size_t n, void* self);
  size_t header_line(std::string_view line);
  size_t body_chunk(std::string_view chunk);
  void fill_head();  // status, effective URL and length from what has arrived

  const HttpRequest& request_;
  const ProxyPolicy& proxy_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string sent_url_;  // the request's URL with its host name in ASCII form
  ProxyChoice proxy_choice_;
  char error_[CURL_ERROR_SIZE] = {};

  HttpResponse response_;
  std::size_t head_bytes_ = 0;
  bool head_done_ = false;      // headers_only: stopped on purpose after the head
  bool body_too_big_ = false;
  bool head_too_big_ = false;
  bool sink_refused_ = false;
  std::exception_ptr thrown_;
};

Result<void> Transfer::prepare() {
  const std::string& url = request_.url;
  if (!is_method_token(request_.method)) return request_failed(url, "请求方法无效");
  if (has_line_break(url)) return request_failed(url, "地址含有换行符");
  for (const auto& [name, value] : request_.headers) {
    if (has_line_break(name) || has_line_break(value)) return request_failed(url, "请求头含有换行符");
    if (name.empty() || name.find_first_of(": \t") != std::string::npos) {
      return request_failed(url, "请求头名称无效");
    }
  }
  if (request_.https_only) {
    const auto parts = url_parts(url);
    if (!parts || parts->scheme != "https") return request_failed(url, "只允许 https 地址");
  }
  // curl gets the host name in its ASCII form: the router's libcurl can't
  // make it (no IDN library), and messages keep the name as it was given.
  auto ascii_url = with_ascii_host(url);
  if (!ascii_url.ok()) return request_failed(url, ascii_url.error());
  sent_url_ = std::move(ascii_url).value();

  http_ensure_init();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return request_failed(url, "无法创建请求");

  // Every header the caller gives; "Name;" is curl's form for an empty value.
  // curl's own Content-Type default and the Expect pause are switched off.
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    has_content_type |= text::iequals_ascii(name, "content-type");
    has_expect |= text::iequals_ascii(name, "expect");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return request_failed(url, "内存不足");
    header_list_ = next;
  }
  for (const char* off : {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (off == nullptr) continue;
    curl_slist* next = curl_slist_append(header_list_, off);
    if (next == nullptr) return request_failed(url, "内存不足");
    header_list_ = next;
  }

  proxy_choice_ = choose_proxy(proxy_, sent_url_);
  const char* protocols = request_.https_only ? "https" : "http,https";
  // curl takes a long: 32 bits on the router.
  auto millis = [](std::chrono::milliseconds d) {
    return static_cast<long>(std::clamp<std::int64_t>(d.count(), 0, std::numeric_limits<long>::max()));
  };
  const long timeout_ms = millis(request_.timeout);
  const long connect_ms = millis(request_.connect_timeout);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_URL, sent_url_.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, request_.path_as_is ? 1L : 0L);
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_PROXY, proxy_choice_.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy_choice_.noproxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_FOLLOWLOCATION, request_.max_redirects > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request_.max_redirects)));
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::callback<&Transfer::header_line>);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::callback<&Transfer::body_chunk>);
  set(CURLOPT_WRITEDATA, this);

  const std::string& method = request_.method;
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      set(CURLOPT_POSTFIELDS, request_.body.data());
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return request_failed(url, curl_easy_strerror(rc));
  return {};
}

template <size_t (Transfer::*Step)(std::string_view)>
size_t Transfer::callback(char* data, size_t size, size_t n, void* self) {
  // Nothing may unwind through curl: keep the exception for finish().
  auto* t = static_cast<Transfer*>(self);
  try {
    return (t->*Step)(std::string_view(data, size * n));
  } catch (...) {
    t->thrown_ = std::current_exception();
    return 0;
  }
}

size_t Transfer::header_line(std::string_view line) {
  const size_t whole = line.size();
  if (line.starts_with("HTTP/")) {  // a new response: earlier heads were 1xx or redirects
    response_.headers.clear();
    head_bytes_ = 0;
    return whole;
  }
  head_bytes_ += whole;
  if (head_bytes_ > kMaxHeadBytes) {
    head_too_big_ = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {  // end of a head
    if (!request_.headers_only && !request_.on_head) return whole;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return whole;
    const bool will_follow = request_.max_redirects > 0 && is_followed_redirect(status) &&
                             !response_.header("location").empty();
    if (will_follow) return whole;
    fill_head();
    if (!request_.headers_only && request_.on_head(response_)) return whole;
    head_done_ = true;
    return 0;  // stop here: the body is never read
  }
  if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
    auto& value = response_.headers.back().second;
    value += ' ';
    value += text::trim(line);
    return whole;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return whole;
  response_.headers.emplace_back(text::to_lower_ascii(text::trim(line.substr(0, colon))),
                                 std::string(text::trim(line.substr(colon + 1))));
  return whole;
}

size_t Transfer::body_chunk(std::string_view chunk) {
  if (request_.sink) {
    if (!request_.sink(chunk)) {
      sink_refused_ = true;
      return 0;
    }
    return chunk.size();
  }
  if (chunk.size() > request_.max_body - std::min(request_.max_body, response_.body.size())) {
    body_too_big_ = true;
    return 0;
  }
  response_.body.append(chunk);
  return chunk.size();
}

Result<HttpResponse> Transfer::finish(CURLcode code) {
  if (thrown_) std::rethrow_exception(thrown_);
  const std::string& url = request_.url;
  if (code != CURLE_OK && !head_done_) {
    if (body_too_big_) return request_failed(url, "响应体超过 " + std::to_string(request_.max_body) + " 字节");
    if (head_too_big_) return request_failed(url, "响应头过大");
    if (sink_refused_) return request_failed(url, "接收方中止了传输");
    if (code == CURLE_UNSUPPORTED_PROTOCOL && request_.https_only) {
      return request_failed(url, "只允许 https 地址");
    }
    return request_failed(url, error_[0] != '\0' ? std::string_view(error_) : curl_easy_strerror(code));
  }
  fill_head();
  return std::move(response_);
}

void Transfer::fill_head() {
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response_.effective_url = effective;
  }
  response_.content_length = parse_length(response_.header("content-length"));
}

}  // namespace

std::string http_status_text(long status) {
  static constexpr std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a transfer that can be cancelled looks at its flag (ms).
constexpr int kCancelCheckMs = 200;

// The failure of a transfer whose caller went away.
constexpr const char* kCancelled = "已取消";

/// The flag a transfer obeys: the one handed to it, else the calling
/// thread's current one (null: it runs to its end).
const sys::CancelFlag* cancel_flag(const sys::CancelFlag* given) {
  return given != nullptr ? given : sys::current_cancel();
}

/// The index a transfer was tagged with (CURLOPT_PRIVATE) when it joined
/// a multi handle.
std::size_t index_of(CURL* easy) {
  char* tag = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
  return reinterpret_cast<std::size_t>(tag);
}

/// Runs `requests` at once on curl multi in the calling thread. Each result
/// goes to `done` as it arrives (completion order); `done` returning true,
/// or `deadline` passing, drops the requests still running. Returns which
/// requests got a result.
std::vector<bool> run_together(const ProxyPolicy& proxy, std::span<const HttpRequest> requests,
                               std::optional<Clock::time_point> deadline,
                               const std::function<bool(std::size_t, Result<HttpResponse>)>& done,
                               std::size_t max_in_flight = 0, const sys::CancelFlag* cancel = nullptr) {
  std::vector<bool> reported(requests.size(), false);
  auto report = [&](std::size_t i, Result<HttpResponse> r) {
    reported[i] = true;
    return done(i, std::move(r));
  };
  std::vector<std::unique_ptr<Transfer>> transfers(requests.size());
  http_ensure_init();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  // Removes every handle still attached before the transfers go away.
  struct Detach {
    CURLM* multi;
    std::vector<std::unique_ptr<Transfer>>& transfers;
    ~Detach() {
      for (auto& t : transfers) {
        if (t && multi != nullptr) curl_multi_remove_handle(multi, t->easy());
      }
    }
  } detach{multi.get(), transfers};

  // Starts requests until `max_in_flight` run (0: all of them); true when
  // `done` asked to stop.
  std::size_t next = 0;
  std::size_t in_flight = 0;
  auto start_more = [&]() {
    for (; next < requests.size() && (max_in_flight == 0 || in_flight < max_in_flight); ++next) {
      const std::size_t i = next;
      auto t = std::make_unique<Transfer>(proxy, requests[i]);
      if (auto ready = t->prepare(); !ready) {
        if (report(i, Error{ready.error()})) return true;
        continue;
      }
      curl_easy_setopt(t->easy(), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      if (!multi || curl_multi_add_handle(multi.get(), t->easy()) != CURLM_OK) {
        if (report(i, request_failed(requests[i].url, "无法加入并发请求"))) return true;
        continue;
      }
      transfers[i] = std::move(t);
      ++in_flight;
    }
    return false;
  };
  if (start_more()) return reported;

  // Runs until every started transfer reported: a batch just started on
  // the last pass has `running` still 0 from the pass before.
  int running = 1;
  while (multi && (in_flight > 0 || next < requests.size())) {
    if (sys::cancelled(cancel)) break;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const std::size_t i = index_of(msg->easy_handle);
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi.get(), transfers[i]->easy());
      auto t = std::move(transfers[i]);
      --in_flight;
      if (report(i, t->finish(code))) return reported;
    }
    if (start_more()) return reported;
    if (in_flight > 0 && running == 0) continue;  // just started: perform again
    if (in_flight == 0 && next >= requests.size()) break;
    int wait_ms = cancel != nullptr ? kCancelCheckMs : 1000;
    if (deadline) {
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left_ms <= 0) break;
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left_ms));
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
  }
  return reported;
}

}  // namespace

Result<HttpResponse> http_fetch(const ProxyPolicy& proxy, const HttpRequest& request) {
  if (const sys::CancelFlag* cancel = sys::current_cancel(); cancel != nullptr) {
    // curl_easy_perform would look at nothing until the transfer ends:
    // work that may be cancelled runs on curl multi, which looks at the
    // flag a few times a second.
    std::optional<Result<HttpResponse>> result;
    run_together(
        proxy, std::span<const HttpRequest>(&request, 1), std::nullopt,
        [&](std::size_t, Result<HttpResponse> r) {
          result = std::move(r);
          return true;
        },
        0, cancel);
    if (!result) return request_failed(request.url, kCancelled);
    return std::move(*result);
  }
  Transfer transfer(proxy, request);
  if (auto ready = transfer.prepare(); !ready) return Error{ready.error()};
  return transfer.finish(curl_easy_perform(transfer.easy()));
}

std::vector<Result<HttpResponse>> http_fetch_all(const ProxyPolicy& proxy,
                                                 const std::vector<HttpRequest>& requests,
                                                 std::size_t max_in_flight, const sys::CancelFlag* cancel) {
  std::vector<std::optional<Result<HttpResponse>>> results(requests.size());
  run_together(
      proxy, requests, std::nullopt,
      [&](std::size_t i, Result<HttpResponse> r) {
        results[i] = std::move(r);
        return false;
      },
      max_in_flight, cancel_flag(cancel));
  std::vector<Result<HttpResponse>> out;
  out.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out.push_back(results[i] ? std::move(*results[i]) : request_failed(requests[i].url, "并发请求中断"));
  }
  return out;
}

std::optional<std::pair<std::size_t, HttpResponse>> http_race(
    const ProxyPolicy& proxy, const std::vector<HttpRequest>& requests,
    const std::function<bool(std::size_t, const HttpResponse&)>& accept, std::chrono::milliseconds deadline) {
  std::optional<std::pair<std::size_t, HttpResponse>> winner;
  run_together(
      proxy, requests, Clock::now() + deadline,
      [&](std::size_t i, Result<HttpResponse> r) {
        if (!r.ok() || !accept(i, *r)) return false;
        winner.emplace(i, std::move(r).value());
        return true;
      },
      0, sys::current_cancel());
  return winner;
}

std::optional<LaneWin> http_race_lanes(const ProxyPolicy& proxy,
                                       const std::vector<std::vector<HttpRequest>>& lanes,
                                       const std::function<bool(std::size_t, std::size_t, const HttpResponse&)>& accept,
                                       std::chrono::milliseconds deadline, std::size_t max_in_flight) {
  const auto until = Clock::now() + deadline;
  struct Lane {
    std::size_t step = 0;  // the request running or next to run
    std::unique_ptr<Transfer> transfer;
    Clock::time_point started;
  };
  std::vector<Lane> state(lanes.size());
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return std::nullopt;
  // Removes every handle still attached before the transfers go away.
  struct Detach {
    CURLM* multi;
    std::vector<Lane>& lanes;
    ~Detach() {
      for (auto& l : lanes) {
        if (l.transfer) curl_multi_remove_handle(multi, l.transfer->easy());
      }
    }
  } detach{multi.get(), state};

  std::size_t in_flight = 0;
  std::size_t next_lane = 0;  // lanes below it have started
  // Starts lane `i`'s current step, or its following ones when a request
  // cannot even be prepared; a lane past its last step is finished.
  auto start = [&](std::size_t i) {
    for (Lane& l = state[i]; l.step < lanes[i].size(); ++l.step) {
      auto t = std::make_unique<Transfer>(proxy, lanes[i][l.step]);
      if (!t->prepare()) continue;
      curl_easy_setopt(t->easy(), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      if (curl_multi_add_handle(multi.get(), t->easy()) != CURLM_OK) continue;
      l.transfer = std::move(t);
      l.started = Clock::now();
      ++in_flight;
      return;
    }
  };
  auto fill = [&] {
    while (in_flight < std::max<std::size_t>(1, max_in_flight) && next_lane < lanes.size()) start(next_lane++);
  };
  fill();
  const sys::CancelFlag* cancel = sys::current_cancel();
  while (in_flight > 0 && !sys::cancelled(cancel)) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const std::size_t i = index_of(msg->easy_handle);
      Lane& l = state[i];
      curl_multi_remove_handle(multi.get(), l.transfer->easy());
      --in_flight;
      const auto done = std::move(l.transfer);
      auto result = done->finish(msg->data.result);
      if (result.ok() && accept(i, l.step, *result)) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - l.started);
        return LaneWin{i, l.step, std::move(result).value(), took};
      }
      ++l.step;
      start(i);  // the lane's next request, if any
    }
    fill();
    if (in_flight == 0) break;
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left_ms <= 0) break;
    const std::int64_t wait_ms = std::min<std::int64_t>(cancel != nullptr ? kCancelCheckMs : 1000, left_ms);
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
      break;
    }
  }
  return std::nullopt;
}

Result<void> check_proxy_url(std::string_view url) {
  std::string full(url);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("内存不足");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return fail("缺少协议");
  const std::string scheme = text::to_lower_ascii(raw);
  curl_free(raw);
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return {};
  }
  return fail("不支持的代理协议 " + scheme);
}

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether curl_global_init may run while other threads exist.
bool curl_init_is_thread_safe() {
#ifdef CURL_VERSION_THREADSAFE
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) != 0;
#else
  return false;
#endif
}

}  // namespace

void http_global_init() {
  // The set-up loads and initialises the TLS library (about 1 MiB of the
  // daemon's own memory); a libcurl that allows it later gets it at the
  // first transfer instead, so an idle daemon never pays for it.
  if (!curl_init_is_thread_safe()) global_init_once();
}

void http_ensure_init() { global_init_once(); }

}  // namespace zarn::net
