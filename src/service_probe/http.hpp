// Probe HTTP requests: the per-run probe client, which reaches the outside
// only through one local listener of the core, and the request functions
// that never fail but return a reply whose flags say what went wrong.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_probe/records.hpp"
#include "sys/cancel.hpp"
#include "text/json.hpp"

namespace zarn::service_probe {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request as the client sends it (after the request function built it).
struct ProbeHttpCall {
  std::string method = "GET";
  std::string url;
  HeaderList headers;           // after the client's defaults, in order
  std::string body;             // POST only
  std::uint64_t timeout_ms = 0; // head deadline; the body gets as long again
  std::size_t body_cap = 0;
  // GET: a body time-out is "timed out" and drops the status; POST: it is
  // a body error that keeps the status.
  bool body_timeout_is_timeout = true;
  bool keep_location = true;
};

/// The probe client of one run. Every request goes through `proxy` (a local
/// listener of the core); environment proxy variables are never used.
struct ProbeClient {
  std::string proxy;                                   // "http://127.0.0.1:7890" or :7896
  std::chrono::milliseconds request_timeout{10000};    // whole request: max(t, 1000)
  std::chrono::milliseconds connect_timeout{8000};     // t clamped to 2000…8000
  std::chrono::steady_clock::time_point run_deadline = // no request outlives this
      std::chrono::steady_clock::time_point::max();
  const sys::CancelFlag* cancel = nullptr;  // raised: requests end as timed out
  ProbeAccess access;
  /// Sends one request under the client's settings. make_probe_client puts
  /// the network transfer here; tests put a script.
  std::function<ProbeHttpReply(const ProbeClient&, const ProbeHttpCall&)> send;
};

inline constexpr std::string_view kProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

/// The client of one run for per-request time-out `t_ms` through `proxy`.
/// Its connections and TLS sessions are shared by the run's threads and
/// dropped with the last copy of the client. Fails only when libcurl can't
/// give a share handle ("创建检测客户端失败").
Result<ProbeClient> make_probe_client(std::string proxy, std::uint64_t t_ms, ProbeAccess access);

/// GET `url`; the body is read as a stream and cut at `body_cap`.
ProbeHttpReply probe_http_get(const ProbeClient& client, const std::string& url,
                              std::uint64_t timeout_ms, std::size_t body_cap);
/// POST `json` (compact) as "application/json", then `headers` appended.
ProbeHttpReply probe_http_post_json(const ProbeClient& client, const std::string& url,
                                    const HeaderList& headers, const json::Json& json,
                                    std::uint64_t timeout_ms, std::size_t body_cap);
/// POST `pairs` form-encoded, then `headers` appended; `location` is never filled.
ProbeHttpReply probe_http_post_form(const ProbeClient& client, const std::string& url,
                                    const HeaderList& headers, const HeaderList& pairs,
                                    std::uint64_t timeout_ms, std::size_t body_cap);

/// One GET with cap 16384 judged by its HTTP code alone.
ProbeResult probe_simple_reachability(std::string_view name, const std::vector<std::string>& chains,
                                      const std::string& url, std::uint64_t timeout_ms,
                                      const ProbeClient& client);

}  // namespace zarn::service_probe
