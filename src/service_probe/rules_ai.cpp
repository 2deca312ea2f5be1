// Rules of the web, AI and chat services: google, github, claude, chatgpt,
// gemini, discord.
#include <string>

#include "service_probe/rules.hpp"

namespace zarn::service_probe {

namespace {

// Plain concatenation; each caller passes a path that starts with a slash.
std::string url(std::string_view host, std::string_view path) {
  return std::string(host) + std::string(path);
}

// Either flag means no usable reply; probe_result_from_error maps them to timeout or failed.
bool transport_error(const ProbeHttpReply& r) { return r.timed_out || r.failed; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

// Judged by HTTP code alone, so any 2xx from this page counts as available.
ProbeResult probe_google(const RuleCall& c) {
  return probe_simple_reachability(c.service, c.chains, url(hosts::kGoogle, "/generate_204"),
                                   c.timeout_ms, c.client);
}

ProbeResult probe_github(const RuleCall& c) {
  return probe_simple_reachability(c.service, c.chains, url(hosts::kGithub, "/"), c.timeout_ms,
                                   c.client);
}

ProbeResult probe_claude(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  // The region comes from the trace page's loc= line; a page without one gives failed and keeps
  // the elapsed time.
  const auto r = probe_http_get(c.client, url(hosts::kClaude, "/cdn-cgi/trace"), c.timeout_ms, kSmallCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  const auto region = trace_region(r.body);
  if (!region) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
  // Regions in this list are unsupported-region; any other region is reported as available.
  if (one_of(*region, {"AF", "BY", "CN", "CU", "HK", "IR", "KP", "MO", "RU", "SY"})) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, *region, r.elapsed_ms);
  }
  return finish_probe_result(std::move(row), kAvailable, *region, r.elapsed_ms);
}

// Three requests run in sequence: the iOS page gives the verdict word, the trace gives the region,
// and the compliance endpoint can override the word. Only a transport error on the first request
// ends the probe.
ProbeResult probe_chatgpt(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto ios = probe_http_get(c.client, url(hosts::kChatgptIos, "/"), c.timeout_ms, kApiCap);
  if (transport_error(ios)) return probe_result_from_error(std::move(row), ios);
  // Stays failed when none of the three phrases appears; the phrases are checked in this order, so
  // disallowed-isp wins over the others.
  std::string_view word = kFailed;
  if (contains_ignore_case(ios.body, "you may be connected to a disallowed isp")) {
    word = kDisallowedIsp;
  } else if (contains_ignore_case(ios.body, "sorry, you have been blocked")) {
    word = kBlocked;
  } else if (contains_ignore_case(ios.body, "request is not allowed. please try again later.")) {
    word = kAvailable;
  }
  std::uint64_t delay = ios.elapsed_ms;
  std::string region;

  const auto trace = probe_http_get(c.client, url(hosts::kChatgptWeb, "/cdn-cgi/trace"), c.timeout_ms, kSmallCap);
  if (!transport_error(trace)) {
    // delay is the slowest of the requests that got through; for example 120, 340 and 200 ms give
    // 340.
    delay = std::max(delay, trace.elapsed_ms);
    region = trace_region(trace.body).value_or("");
  }
  const auto compliance = probe_http_get(
      c.client, url(hosts::kOpenaiApi, "/compliance/cookie_requirements"), c.timeout_ms, kSmallCap);
  if (!transport_error(compliance)) {
    delay = std::max(delay, compliance.elapsed_ms);
    // This overrides any earlier word, including blocked and disallowed-isp.
    if (contains_ignore_case(compliance.body, "unsupported_country")) word = kUnsupportedRegion;
  }
  return finish_probe_result(std::move(row), word, std::move(region), delay);
}

ProbeResult probe_gemini(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(c.client, std::string(hosts::kGemini), c.timeout_ms, kPageCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  constexpr std::string_view kMarker = ",2,1,200,\"";
  const auto at = r.body.find(kMarker);
  if (at == std::string::npos) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
  // Three characters, all ASCII letters (so three bytes as well).
  const std::string_view rest = std::string_view(r.body).substr(at + kMarker.size());
  // The three bytes after the marker are read as an alpha-3 code; fewer than three bytes left, or
  // any non-letter among them, gives failed.
  if (rest.size() < 3) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
  std::string code(rest.substr(0, 3));
  for (char& ch : code) {
    const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    if (!letter) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
    // Upper-cased here because the one_of list below compares code itself against upper-case
    // entries.
    if (ch >= 'a') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string region = normalize_region_code(code);
  // A letter triple that is not in the alpha-3 table gives failed instead of an unknown region.
  if (region.empty()) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
  if (one_of(code, {"CHN", "RUS", "BLR", "CUB", "IRN", "PRK", "SYR", "HKG", "MAC"})) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, std::move(region), r.elapsed_ms);
  }
  return finish_probe_result(std::move(row), kAvailable, std::move(region), r.elapsed_ms);
}

ProbeResult probe_discord(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(c.client, url(hosts::kDiscord, "/api/v9/auth/location-metadata"),
                                c.timeout_ms, kSmallCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  // The status comes from the HTTP code; only an available reply is searched for a region.
  const std::string_view word = status_from_http_code(r.status);
  std::string region;
  if (word == kAvailable) {
    static constexpr std::string_view kCountry[] = {"/country_code"};
    // The parse keeps only the /country_code path; a reply that is not a JSON object or lacks a
    // string country_code leaves the region empty but keeps the verdict.
    const auto doc = json::parse_reply(r.body, json::Keep{kCountry, kReplyValues});
    if (doc.ok() && doc->value.is_object()) {
      const json::Json& v = doc->value;
      const auto it = v.find("country_code");
      if (it != v.end() && it->is_string()) region = normalize_region_code(it->get<std::string>());
    }
  }
  return finish_probe_result(std::move(row), word, std::move(region), r.elapsed_ms);
}

}  // namespace zarn::service_probe
