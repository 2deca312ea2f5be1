/*
 * Implements the pure record helpers of the service probe: reading and bounding the request body,
 * turning result rows into ordered JSON, stamping and finishing rows, and mapping HTTP codes,
 * reply text and region codes to the status words and two-letter regions the rules report. The
 * rules start a row with new_probe_result. They turn a transport failure into a row with
 * probe_result_from_error, and otherwise end with finish_probe_result, which stamps the time
 * again. No helper keeps state; the alpha-3 table is the only shared data.
 */
#include "service_probe/records.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "text/utf8.hpp"

namespace zarn::service_probe {

namespace {

struct Alpha3 {
  std::string_view alpha3;
  std::string_view alpha2;
};

// Searched linearly by normalize_region_code; only three-letter codes listed here become two
// letters, and any other three-letter code gives "".
constexpr Alpha3 kAlpha3ToAlpha2[] = {
    {"USA", "US"}, {"CHN", "CN"}, {"HKG", "HK"}, {"MAC", "MO"}, {"TWN", "TW"}, {"JPN", "JP"},
    {"KOR", "KR"}, {"SGP", "SG"}, {"GBR", "GB"}, {"DEU", "DE"}, {"FRA", "FR"}, {"CAN", "CA"},
    {"AUS", "AU"}, {"RUS", "RU"}, {"BLR", "BY"}, {"CUB", "CU"}, {"IRN", "IR"}, {"PRK", "KP"},
    {"SYR", "SY"}, {"AFG", "AF"}, {"IND", "IN"}, {"IDN", "ID"}, {"THA", "TH"}, {"VNM", "VN"},
    {"MYS", "MY"}, {"PHL", "PH"}, {"BRA", "BR"}, {"MEX", "MX"}, {"ITA", "IT"}, {"ESP", "ES"},
    {"NLD", "NL"}, {"TUR", "TR"}, {"ARE", "AE"}, {"SAU", "SA"}, {"NZL", "NZ"}, {"CHE", "CH"},
    {"SWE", "SE"}, {"NOR", "NO"}, {"DNK", "DK"}, {"FIN", "FI"}, {"POL", "PL"}, {"IRL", "IE"},
    {"PRT", "PT"}, {"BEL", "BE"}, {"AUT", "AT"}, {"ARG", "AR"}, {"CHL", "CL"}, {"COL", "CO"},
    {"ZAF", "ZA"}, {"ISR", "IL"}, {"UKR", "UA"}, {"ROU", "RO"}, {"CZE", "CZ"}, {"HUN", "HU"},
    {"GRC", "GR"}, {"EGY", "EG"}, {"PAK", "PK"}, {"BGD", "BD"}, {"NGA", "NG"}, {"KEN", "KE"},
};

// A plain ASCII range test that does not depend on locale, so bytes of multi-byte UTF-8 never
// count as letters.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// All three keys are read before any is applied, so a wrong type on any key refuses the whole
// body; absent keys keep the ProbeRequest defaults (no proxy name, all services, 10000 ms).
Result<ProbeRequest> read_probe_request(const json::JsonDoc& doc) {
  auto opened = json::ObjectReader::open(doc, doc.value, "", "ProbeRequest");
  if (!opened) return Error{opened.error()};
  const json::ObjectReader& r = *opened;
  ProbeRequest req;
  std::optional<std::string> proxy_name;
  std::optional<std::vector<std::string>> names;
  std::optional<std::uint64_t> timeout;
  if (auto g = r.get("proxy-name", proxy_name); !g) return Error{g.error()};
  if (auto g = r.get("names", names); !g) return Error{g.error()};
  if (auto g = r.get("timeout", timeout); !g) return Error{g.error()};
  if (proxy_name) req.proxy_name = std::move(*proxy_name);
  if (names) req.names = std::move(*names);
  if (timeout) req.timeout = *timeout;
  // The length cap is checked after reading, so 64 names pass and 65 are refused; the timeout is
  // taken as given, with no bounds here.
  if (req.names.size() > kMaxProbeNames) {
    return fail("names: 最多 " + std::to_string(kMaxProbeNames) + " 项，收到 " +
                std::to_string(req.names.size()) + " 项");
  }
  return req;
}

// Keys appear in insertion order: name, status, region, delay, chains, checked-at; delay and
// checked-at are written even when zero.
json::OrderedJson probe_result_json(const ProbeResult& row) {
  json::OrderedJson o = json::OrderedJson::object();
  o["name"] = row.name;
  o["status"] = row.status;
  if (!row.region.empty()) o["region"] = row.region;
  o["delay"] = row.delay;
  if (!row.chains.empty()) o["chains"] = row.chains;
  o["checked-at"] = row.checked_at;
  return o;
}

json::OrderedJson probe_results_json(const std::vector<ProbeResult>& rows) {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& row : rows) a.push_back(probe_result_json(row));
  return a;
}

// A clock set before the epoch gives a negative count, which is clamped to 0 instead of wrapping
// to a huge unsigned value.
std::uint64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Starts as failed, so a rule that returns it early without a verdict reports failed; delay stays
// 0 and region stays empty.
ProbeResult new_probe_result(std::string_view name, const std::vector<std::string>& chains) {
  ProbeResult row;
  row.name = std::string(name);
  row.status = std::string(kFailed);
  row.chains = chains;
  row.checked_at = now_unix_millis();
  return row;
}

// Stamps checked_at again, so the time is when the verdict was reached, not when the row was
// created.
ProbeResult finish_probe_result(ProbeResult row, std::string_view status, std::string region,
                                std::uint64_t delay) {
  row.status = std::string(status);
  row.region = std::move(region);
  row.delay = delay;
  row.checked_at = now_unix_millis();
  return row;
}

// timed_out is tested first because failed is also set whenever timed_out is; in the other order
// timeout would never be reported.
ProbeResult probe_result_from_error(ProbeResult row, const ProbeHttpReply& reply) {
  if (reply.timed_out) {
    row.status = std::string(kTimeout);
    row.delay = 0;
  } else if (reply.failed) {
    row.status = std::string(kFailed);
    row.delay = 0;
  }
  return row;
}

// Example: 204 gives available, 403 restricted, 302 or 404 unavailable; 0, the reply's default
// status, gives failed.
std::string_view status_from_http_code(std::uint16_t code) {
  if (code >= 200 && code <= 299) return kAvailable;
  if (code == 401 || code == 403 || code == 429 || code == 451) return kRestricted;
  if (code == 0) return kFailed;
  return kUnavailable;
}

bool contains_ignore_case(std::string_view text, std::string_view needle) {
  // Compared in place: bodies may be megabytes and are never copied.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // std::search with an empty needle returns text.begin(), which equals text.end() only for empty
  // text, so the needle.empty() term makes an empty needle always contained.
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != text.end() ||
         needle.empty();
}

std::optional<std::int64_t> extract_json_code(std::string_view text) {
  // Valid JSON decides on its own: only an integer "code" member counts.
  static constexpr std::string_view kCode[] = {"/code"};
  // Keep limits the parse to the /code path and at most kReplyValues values; once the text parses,
  // the raw-text fallback below is never tried, even when the object has no code.
  const auto doc = json::parse_reply(text, json::Keep{kCode, kReplyValues});
  if (doc.ok()) {
    const json::Json& v = doc->value;
    if (!v.is_object()) return std::nullopt;
    const auto it = v.find("code");
    if (it == v.end()) return std::nullopt;
    return json::int64_of(*it);
  }
  // Wrapped or broken replies: the digits behind the first quoted word code.
  constexpr std::string_view kKey = "\"code\"";
  // Example: for x{"code": -12,} the key is found, the colon and blank are skipped, and the run
  // "-12" is parsed to -12.
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  while (i < text.size() && (text[i] == ':' || text[i] == ' ' || text[i] == '\t' ||
                             text[i] == '\r' || text[i] == '\n' || text[i] == '\v' ||
                             text[i] == '\f')) {
    ++i;
  }
  std::size_t end = i;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '-')) ++end;
  const std::string_view run = text.substr(i, end - i);
  if (run.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run like "12-3" parses only partly, so ptr stops short of the end and nothing is returned; a
  // run too large for int64 fails on ec.
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  return value;
}

std::optional<std::string> trace_region(std::string_view text) {
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    // Lines are trimmed first, so an indented "  loc=DE" still counts; the first loc= line with a
    // non-empty value decides, and its value is returned through normalize_region_code even when
    // that gives "".
    if (line.substr(0, 4) != "loc=") continue;
    const std::string_view rest = text::trim(line.substr(4));
    if (rest.empty()) continue;
    return normalize_region_code(rest);
  }
  return std::nullopt;
}

std::string normalize_region_code(std::string_view code) {
  // Trims, then upper-cases only a–z; other bytes stay as they are and then fail the letter
  // checks.
  const std::string up = [&] {
    std::string s(text::trim(code));
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }();
  // Example: " usa" becomes "USA" and maps to "US"; "de" becomes "DE"; "XYZ" is not in the table
  // and gives "".
  if (up.size() == 2 && is_ascii_letter(up[0]) && is_ascii_letter(up[1])) return up;
  if (up.size() == 3 && is_ascii_letter(up[0]) && is_ascii_letter(up[1]) &&
      is_ascii_letter(up[2])) {
    for (const auto& row : kAlpha3ToAlpha2) {
      if (row.alpha3 == up) return std::string(row.alpha2);
    }
  }
  return {};
}

// Example: " GitHub " becomes "github" and is returned; the caller gets the lower-cased id, not
// its own spelling.
std::optional<std::string> known_service_id(std::string_view name) {
  const std::string id = text::to_lower_ascii(text::trim(name));
  for (std::string_view known : kKnownServices) {
    if (known == id) return id;
  }
  return std::nullopt;
}

}  // namespace zarn::service_probe
