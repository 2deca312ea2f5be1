/*
 * Runs the probe's HTTP requests with libcurl through a proxy. make_probe_client sets up a curl
 * share for DNS, TLS sessions and connections, guarded by one mutex per kind. It stores a send
 * function that captures the share, so every request of the client reuses it. curl_send drives one
 * request through the multi interface, so the head and the body each get a deadline and
 * cancellation is checked while waiting. on_header and on_body fill a Transfer with the status,
 * the Location and a capped body, and the get and post helpers build a ProbeHttpCall and pass it
 * to client.send.
 */
#include "service_probe/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "net/url_encode.hpp"
#include "text/utf8.hpp"

namespace zarn::service_probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a request of a run that can be cancelled looks at its flag.
constexpr long long kCancelCheckMs = 200;

// Connection cache, DNS and TLS sessions shared by the run's threads.
struct CurlShare {
  CURLSH* handle = nullptr;
  // Indexed by curl_lock_data; curl calls share_lock and share_unlock around each use of the
  // shared data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~CurlShare() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

// user is the CurlShare set as CURLSHOPT_USERDATA; the shared_ptr captured by client.send keeps it
// alive.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShare*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShare*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// What the callbacks learn while one request runs.
struct Transfer {
  const ProbeHttpCall* call = nullptr;
  std::uint16_t code = 0;  // status of the head being read
  std::optional<std::string> location;
  std::optional<std::size_t> content_length;
  bool head_done = false;  // the final reply head has arrived
  Clock::time_point head_at;
  std::uint16_t status = 0;
  std::optional<std::string> final_location;
  std::string body;
  bool cap_reached = false;
};

// A Location value as sent (already trimmed): visible ASCII, with blanks
// allowed inside, as a redirect address with an unencoded space has them.
bool location_text(std::string_view s) {
  // Spaces and tabs are allowed, but other control characters and non-ASCII bytes are not. A
  // rejected value clears any earlier Location, so a 3xx reply without a usable one is taken as
  // the final head.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const std::string_view line = strip_line_end(std::string_view(data, len));
  // curl hands each header line to this callback, including the status line of every reply in a
  // redirect chain.
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply head (after a redirect or an interim 1xx).
    t.code = 0;
    t.location.reset();
    t.content_length.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      // For example, "HTTP/1.1 301 Moved" takes "301" and sets code to 301; a status line with no
      // parsable number leaves code at 0.
      const auto digits = line.substr(sp + 1, 3);
      const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && p == digits.data() + digits.size() && v <= 999) t.code = static_cast<std::uint16_t>(v);
    }
    return len;
  }
  if (line.empty()) {
    // A blank line ends a head; an interim 1xx head and a redirect that curl will follow are not
    // the final head.
    if (t.code >= 100 && t.code < 200) return len;              // interim reply
    if (t.code >= 300 && t.code < 400 && t.location) return len;  // curl follows it
    t.head_done = true;
    t.head_at = Clock::now();
    t.status = t.code;
    t.final_location = t.location;
    // Returning fewer bytes than given makes curl abort the transfer; cap_reached tells curl_send
    // this was intended and the reply stands.
    if (t.call->body_cap == 0) {
      t.cap_reached = true;
      return 0;  // nothing of the body is wanted
    }
    // An announced length sizes the buffer once: no copies while it grows.
    if (t.content_length) t.body.reserve(std::min(*t.content_length, t.call->body_cap));
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && text::iequals_ascii(line.substr(0, colon), "content-length")) {
    const std::string_view value = text::trim(line.substr(colon + 1));
    std::size_t n = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only a value made entirely of digits after trimming is taken; anything else keeps the
    // previous value.
    if (ec == std::errc() && p == value.data() + value.size()) t.content_length = n;
  }
  if (colon != std::string_view::npos && text::iequals_ascii(line.substr(0, colon), "location")) {
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (location_text(value)) {
      t.location = std::string(value);
    } else {
      t.location.reset();
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  // If body bytes arrive before on_header has marked the head done, the head is recorded here
  // instead.
  if (!t.head_done) {
    t.head_done = true;
    t.head_at = Clock::now();
    t.status = t.code;
    t.final_location = t.location;
  }
  // Without an announced length, the first reservation is capped at 64 KiB.
  if (t.body.capacity() == 0 && len > 0) t.body.reserve(std::min<std::size_t>(t.call->body_cap, 65536));
  // The append below never takes more than the room left, so body.size() never exceeds body_cap
  // and this subtraction cannot wrap.
  const size_t room = t.call->body_cap - t.body.size();
  t.body.append(data, std::min(len, room));
  // For example, with a cap of 16384 and chunks of 10000 bytes, the second chunk adds 6384 bytes
  // and the transfer stops.
  if (t.body.size() >= t.call->body_cap) {
    t.cap_reached = true;
    return 0;  // stop reading: the rest of the body is never fetched
  }
  return len;
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  const auto d = std::chrono::duration_cast<milliseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// A reply with no status; timed_out tells a deadline apart from any other failure.
ProbeHttpReply no_head(bool timed_out) {
  ProbeHttpReply r;
  r.timed_out = timed_out;
  r.failed = true;
  return r;
}

// A CR or LF would let one header line carry others, so such calls are refused before anything is
// sent.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    // The easy handle leaves the multi handle before either is cleaned up.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

ProbeHttpReply curl_send(const std::shared_ptr<CurlShare>& share, const ProbeClient& client,
                         const ProbeHttpCall& call) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point run_deadline = client.run_deadline;
  // Less than a millisecond left is no time at all.
  if (run_deadline - start < milliseconds(1) || sys::cancelled(client.cancel)) return no_head(true);
  for (const auto& [name, value] : call.headers) {
    if (has_line_break(name) || has_line_break(value)) return no_head(false);
  }
  const auto cap_at_run = [&](Clock::time_point t) { return std::min(t, run_deadline); };
  const Clock::time_point head_deadline = cap_at_run(start + milliseconds(call.timeout_ms));
  // Both curl limits are kept at 1 ms or more because curl treats 0 as no timeout; ceil rounds 1.4
  // ms left up to 2 ms.
  const auto run_left = std::chrono::ceil<milliseconds>(run_deadline - start);
  const long whole_ms = static_cast<long>(std::max<milliseconds::rep>(
      1, std::min(client.request_timeout, run_left).count()));
  const long connect_ms = static_cast<long>(std::max<milliseconds::rep>(
      1, std::min(client.connect_timeout, run_left).count()));

  CurlHandles h;
  if (h.easy == nullptr || h.multi == nullptr) return no_head(false);
  Transfer t;
  t.call = &call;
  h.headers = curl_slist_append(h.headers, "Accept: */*");
  // An empty Expect header stops curl from sending "Expect: 100-continue" with POST bodies.
  h.headers = curl_slist_append(h.headers, "Expect:");
  for (const auto& [name, value] : call.headers) {
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  }
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share->handle);
  // NOSIGNAL is needed because requests run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, client.proxy.c_str());
  // An empty NOPROXY makes every host go through the proxy, whatever the environment's no_proxy
  // says.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Credentials are not passed on to another host when a redirect is followed.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // curl copies string options, so the temporary may end here.
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kProbeUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    // POSTFIELDS is not copied by curl; call.body stays alive through the whole transfer because
    // call is held by reference until curl_send returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.c_str());
  }
  curl_multi_add_handle(h.multi, e);

  // Drive the transfer ourselves so each phase keeps its own deadline: the
  // head by `timeout_ms` from the start, the body by as long again from the
  // final head.
  bool done = false;
  bool deadline_passed = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(h.multi, &running);
    int queued = 0;
    // Drains curl's messages; CURLMSG_DONE carries the transfer's final result.
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    const Clock::time_point now = Clock::now();
    // For example, with timeout_ms 5000 and the head arriving at 3000 ms, the body must finish by
    // 8000 ms, and never later than the run deadline.
    const Clock::time_point deadline =
        t.head_done ? cap_at_run(t.head_at + milliseconds(call.timeout_ms)) : head_deadline;
    if (now >= deadline || sys::cancelled(client.cancel)) {
      deadline_passed = true;
      break;
    }
    // The +1 makes up for duration_cast rounding down, so the poll does not wake just before the
    // deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
    // A run that can be cancelled looks at its flag a few times a second.
    const long long wake_ms = client.cancel != nullptr ? kCancelCheckMs : 1000;
    // The poll returns early when a socket is ready; otherwise it wakes at the deadline or at the
    // next cancel check.
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::min<long long>(left, wake_ms)), nullptr);
  }
  const Clock::time_point end = Clock::now();

  // With no head, a passed deadline or curl's own timeout counts as timed out, and any other curl
  // error is a plain failure.
  if (!t.head_done) {
    if (deadline_passed) return no_head(true);
    return no_head(result == CURLE_OPERATION_TIMEDOUT);
  }
  ProbeHttpReply r;
  r.status = t.status;
  if (call.keep_location) r.location = t.final_location;
  char* effective = nullptr;
  // The URL after every redirect curl followed.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    r.final_url = effective;
  }
  r.elapsed_ms = ms_between(start, end);
  // A body cut off at body_cap counts as complete even though curl reported a write error.
  if (t.cap_reached || (done && result == CURLE_OK)) {
    // Pages run to megabytes: keep the buffer itself when it is valid text.
    r.body = text::is_valid_utf8(t.body) ? std::move(t.body) : text::lossy_utf8(t.body);
    return r;
  }
  // When the call treats a body timeout as a timeout, the head is discarded; post_call turns this
  // off so a POST keeps its status.
  if (deadline_passed && call.body_timeout_is_timeout) return no_head(true);
  // Body error, or a body that outlived its deadline on a POST: the head stays.
  r.failed = true;
  return r;
}

std::once_flag g_curl_init;

}  // namespace

Result<ProbeClient> make_probe_client(std::string proxy, std::uint64_t t_ms, ProbeAccess access) {
  // curl_global_init runs once per process, before the first share or handle is made.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto share = std::make_shared<CurlShare>();
  share->handle = curl_share_init();
  if (share->handle == nullptr) return fail("创建检测客户端失败");
  curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);

  ProbeClient c;
  c.proxy = std::move(proxy);
  // For example, t_ms 500 gives a request limit of 1000 ms and a connect limit of 2000 ms; t_ms
  // 20000 gives 20000 ms and 8000 ms.
  c.request_timeout = milliseconds(std::max<std::uint64_t>(t_ms, 1000));
  c.connect_timeout = milliseconds(std::clamp<std::uint64_t>(t_ms, 2000, 8000));
  c.access = std::move(access);
  // The lambda captures the share by value, so it lives as long as any copy of send.
  c.send = [share](const ProbeClient& client, const ProbeHttpCall& call) {
    return curl_send(share, client, call);
  };
  return c;
}

ProbeHttpReply probe_http_get(const ProbeClient& client, const std::string& url,
                              std::uint64_t timeout_ms, std::size_t body_cap) {
  ProbeHttpCall call;
  call.url = url;
  call.timeout_ms = timeout_ms;
  call.body_cap = body_cap;
  return client.send(client, call);
}

namespace {

// A POST whose body is `body` of `content_type`, then `headers` appended.
ProbeHttpCall post_call(const std::string& url, const char* content_type, const HeaderList& headers,
                        std::string body, std::uint64_t timeout_ms, std::size_t body_cap) {
  ProbeHttpCall call;
  call.method = "POST";
  call.url = url;
  call.headers.emplace_back("Content-Type", content_type);
  call.headers.insert(call.headers.end(), headers.begin(), headers.end());
  call.body = std::move(body);
  call.timeout_ms = timeout_ms;
  call.body_cap = body_cap;
  call.body_timeout_is_timeout = false;
  return call;
}

}  // namespace

ProbeHttpReply probe_http_post_json(const ProbeClient& client, const std::string& url,
                                    const HeaderList& headers, const json::Json& json,
                                    std::uint64_t timeout_ms, std::size_t body_cap) {
  const ProbeHttpCall call =
      post_call(url, "application/json", headers, json::dump_compact(json), timeout_ms, body_cap);
  return client.send(client, call);
}

ProbeHttpReply probe_http_post_form(const ProbeClient& client, const std::string& url,
                                    const HeaderList& headers, const HeaderList& pairs,
                                    std::uint64_t timeout_ms, std::size_t body_cap) {
  ProbeHttpCall call = post_call(url, "application/x-www-form-urlencoded", headers,
                                 net::form_urlencode(pairs), timeout_ms, body_cap);
  // A form post's reply carries no Location.
  call.keep_location = false;
  return client.send(client, call);
}

ProbeResult probe_simple_reachability(std::string_view name, const std::vector<std::string>& chains,
                                      const std::string& url, std::uint64_t timeout_ms,
                                      const ProbeClient& client) {
  ProbeResult row = new_probe_result(name, chains);
  // Reads at most 16384 bytes of body; a timeout or failure becomes an error row, and otherwise
  // the HTTP code decides the status.
  const ProbeHttpReply reply = probe_http_get(client, url, timeout_ms, 16384);
  if (reply.timed_out || reply.failed) return probe_result_from_error(std::move(row), reply);
  return finish_probe_result(std::move(row), status_from_http_code(reply.status), "", reply.elapsed_ms);
}

}  // namespace zarn::service_probe
