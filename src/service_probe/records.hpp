// Service probe records: the request of POST /api/service-probe, one result
// row, the thirteen service ids, the status words, and the small pure helpers
// every service rule shares (HTTP code → word, "code" extraction, regions).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::service_probe {

/// The request body of POST /api/service-probe; every key is optional.
struct ProbeRequest {
  std::string proxy_name;          // "proxy-name": one node of the core, "" for none
  std::vector<std::string> names;  // "names": service ids, empty for all
  std::uint64_t timeout = 10000;   // "timeout": per-request time-out in ms
};

/// Most entries "names" may hold; a longer list is refused.
inline constexpr std::size_t kMaxProbeNames = 64;

/// Reads the request body: unknown keys ignored, null taken as absent,
/// duplicates and wrong types refused with the record reader's message.
Result<ProbeRequest> read_probe_request(const json::JsonDoc& doc);

/// Access values of two services, from the installation values (which
/// checked their form); empty when the installation holds none.
struct ProbeAccess {
  std::string netflix_token;  // speed-test API token
  std::string disney_key;     // browser client key
};

/// One row of the probe reply.
struct ProbeResult {
  std::string name;
  std::string status;
  std::string region;                // two upper-case letters or ""
  std::uint64_t delay = 0;           // ms
  std::vector<std::string> chains;   // the chosen node, or empty
  std::uint64_t checked_at = 0;      // Unix ms
};

/// JSON object of one row; an empty region and empty chains are left out.
json::OrderedJson probe_result_json(const ProbeResult& row);
/// JSON array of rows, in the given order.
json::OrderedJson probe_results_json(const std::vector<ProbeResult>& rows);

/// The thirteen service ids, in the order of a run without "names".
inline constexpr std::array<std::string_view, 13> kKnownServices = {
    "google",  "github",      "youtube",     "chatgpt", "claude", "gemini",  "netflix",
    "disney-plus", "prime-video", "spotify", "tiktok",  "discord", "bilibili"};

// The ten status words.
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kRestricted = "restricted";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUnsupportedRegion = "unsupported-region";
inline constexpr std::string_view kDisallowedIsp = "disallowed-isp";
inline constexpr std::string_view kOriginalsOnly = "originals-only";
inline constexpr std::string_view kComingSoon = "coming-soon";

/// What one probe request gave; the request functions never fail, the
/// flags say what went wrong.
struct ProbeHttpReply {
  std::uint64_t elapsed_ms = 0;
  std::string body;                     // first bytes up to the cap, lossy UTF-8
  std::optional<std::string> location;  // final reply's Location, visible ASCII only
  std::string final_url;
  std::uint16_t status = 0;
  bool timed_out = false;
  bool failed = false;  // also set whenever timed_out is
};

/// Wall-clock Unix time in ms; 0 before 1970.
std::uint64_t now_unix_millis();
/// A fresh row: status "failed", no region, delay 0, stamped now.
ProbeResult new_probe_result(std::string_view name, const std::vector<std::string>& chains);
/// Sets status, region and delay and stamps the row now.
ProbeResult finish_probe_result(ProbeResult row, std::string_view status, std::string region,
                                std::uint64_t delay);
/// "timeout" (timed out) or "failed" (failed) with delay 0; unchanged when
/// neither flag is set. The time stamp is kept.
ProbeResult probe_result_from_error(ProbeResult row, const ProbeHttpReply& reply);

/// 2xx available; 401/403/429/451 restricted; 0 failed; else unavailable.
std::string_view status_from_http_code(std::uint16_t code);
/// Substring test after folding A–Z only; an empty needle is contained.
bool contains_ignore_case(std::string_view text, std::string_view needle);
/// Most values kept of a probed service's JSON reply: the rules read one
/// value each, so only it and the containers leading to it are built.
inline constexpr std::size_t kReplyValues = 64;

/// The numeric "code" of a reply: from the JSON object when the text is
/// JSON, else from the first quoted word code in the raw text.
std::optional<std::int64_t> extract_json_code(std::string_view text);
/// The country of the first non-empty "loc=" line of a trace page.
std::optional<std::string> trace_region(std::string_view text);
/// Two letters, or three letters found in the alpha-3 table, as two
/// upper-case letters; "" otherwise.
std::string normalize_region_code(std::string_view code);
/// The service id a requested name stands for (trimmed, lower-cased).
std::optional<std::string> known_service_id(std::string_view name);

}  // namespace zarn::service_probe
