// Rules of the streaming, music, social and regional services: youtube,
// netflix, disney-plus, prime-video, spotify, tiktok, bilibili.
#include <string>

#include "net/url_encode.hpp"
#include "service_probe/rules.hpp"

namespace zarn::service_probe {

namespace {

// Joins host and path with no separator, so every path passed here starts with '/'. The Prime
// Video rule passes the host alone.
std::string url(std::string_view host, std::string_view path) {
  return std::string(host) + std::string(path);
}

// Covers only a failure of the request itself, not an HTTP status. Rules hand these replies to
// probe_result_from_error instead of judging a status or body.
bool transport_error(const ProbeHttpReply& r) { return r.timed_out || r.failed; }

bool is_2xx(std::uint16_t code) { return code >= 200 && code <= 299; }

// ASCII letters only, so the first two characters of a region piece are never bytes of a
// multi-byte character.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A JSON object member that is a string, or nothing.
std::optional<std::string> json_string_member(std::string_view body, const char* key) {
  // The key becomes a one-token JSON pointer (for "assertion", "/assertion"), the only path handed
  // to parse_reply with kReplyValues. The `paths` array points into `path`, which lives until the
  // parse is done. Bodies that fail to parse or are not objects, missing keys and non-string
  // values all give nullopt.
  const std::string path = "/" + json::escape_pointer_token(key);
  const std::string_view paths[] = {path};
  const auto doc = json::parse_reply(body, json::Keep{paths, kReplyValues});
  if (!doc.ok() || !doc->value.is_object()) return std::nullopt;
  const json::Json& v = doc->value;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text that comes right before a region code in the page, and the character that ends the code.
struct YoutubeMarker {
  std::string_view marker;
  char end;
};
// Tried in this order, and the first marker whose value normalizes to a non-empty code wins. For
// example, with no country-code element but `"GL":"us"` present, the text from after the marker to
// the next '"' is "us", which goes through normalize_region_code.
constexpr YoutubeMarker kYoutubeMarkers[] = {
    {"id=\"country-code\">", '<'},
    {"\"GL\":\"", '"'},
    {"\"countryCode\":\"", '"'},
    {"\"country_code\":\"", '"'},
};

// Titles A and B decide availability from their status codes; title C is fetched only to read the
// region from where it leads.
constexpr std::string_view kTitleA = "/title/81280792";
constexpr std::string_view kTitleB = "/title/70143836";
constexpr std::string_view kTitleC = "/title/80018499";

// The first playurl request is always sent. The second is sent only when the first answers with
// code -10403, and which one answers 0 decides the reported region.
constexpr std::string_view kBilibiliFirst =
    "/pgc/player/web/playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi";
constexpr std::string_view kBilibiliSecond =
    "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16&module=bangumi";

// Sent in the third Disney+ step with the refresh token from the second step as its only variable.
constexpr std::string_view kDisneyGraphqlQuery =
    "mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { "
    "activeSession { sessionId } } }";

}  // namespace

// Reads the region before judging the status, so a page with the "not available" text still
// reports any region it names. Otherwise the HTTP status alone decides.
ProbeResult probe_youtube(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(c.client, url(hosts::kYoutube, "/premium?hl=en"), c.timeout_ms, kPageCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  const std::string_view body = r.body;
  std::string region;
  for (const auto& m : kYoutubeMarkers) {
    const auto at = body.find(m.marker);
    if (at == std::string_view::npos) continue;
    const auto from = at + m.marker.size();
    const auto end = body.find(m.end, from);
    if (end == std::string_view::npos) continue;
    // The loop stops only on a non-empty code: a marker whose value normalizes to empty falls
    // through to the next marker.
    region = normalize_region_code(body.substr(from, end - from));
    if (!region.empty()) break;
  }
  if (contains_ignore_case(body, "not available in your country")) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, std::move(region), r.elapsed_ms);
  }
  return finish_probe_result(std::move(row), status_from_http_code(r.status), std::move(region),
                             r.elapsed_ms);
}

// Uses the redirect's Location when the reply has one, else the final URL. It scans the
// '/'-separated pieces for one that starts with two letters and holds a '-'. In "/jp-en/title",
// the piece "jp-en" gives "JP". The letters are uppercased by hand, and only lowercase ones
// change.
std::string netflix_title_region(const ProbeClient& client, std::uint64_t timeout_ms) {
  const auto r = probe_http_get(client, url(hosts::kNetflix, kTitleC), timeout_ms, kSmallCap);
  const std::string_view text = r.location ? std::string_view(*r.location) : std::string_view(r.final_url);
  // A country-language piece such as "jp-en" names the country.
  std::size_t from = 0;
  // `<=` lets the empty piece after a trailing '/' be checked. After the last piece, `from`
  // becomes size + 1 and the loop ends.
  while (from <= text.size()) {
    auto slash = text.find('/', from);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view piece = text.substr(from, slash - from);
    if (piece.size() >= 2 && is_letter(piece[0]) && is_letter(piece[1]) &&
        piece.find('-') != std::string_view::npos) {
      std::string region(piece.substr(0, 2));
      for (char& ch : region) {
        if (ch >= 'a') ch = static_cast<char>(ch - 'a' + 'A');
      }
      return region;
    }
    from = slash + 1;
  }
  // Used only when no piece qualified: a first path segment of exactly two characters is
  // normalized, and anything else gives an empty region.
  const std::string segment = first_path_segment(text);
  if (segment.size() == 2) return normalize_region_code(segment);
  return {};
}

ProbeResult probe_netflix(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  // 1. The speed-test API names the country directly; without a token the
  // step counts as a failed request and the title pages decide.
  const std::string& token = c.client.access.netflix_token;
  if (!token.empty()) {
    const auto api = probe_http_get(
        c.client,
        url(hosts::kNetflixSpeedtest,
            "/netflix/speedtest/v2?https=true&token=" + net::percent_encode(token) + "&urlCount=5"),
        c.timeout_ms, kApiCap);
    // A time-out ends the whole probe. Any other failed request falls through to the title pages,
    // as does a reply with no usable country.
    if (api.timed_out) return probe_result_from_error(std::move(row), api);
    if (!api.failed) {
      if (api.status == 403) return finish_probe_result(std::move(row), kBlocked, "", api.elapsed_ms);
      static constexpr std::string_view kCountry[] = {"/targets/0/location/country"};
      const auto doc = json::parse_reply(api.body, json::Keep{kCountry, kReplyValues});
      if (doc.ok()) {
        const json::Json& v = doc->value;
        const json::Json* country = nullptr;
        // Walks targets[0].location.country level by level. Any missing or mistyped level leaves
        // `country` null, and an empty normalized code also falls through to step 2.
        if (v.is_object() && v.contains("targets") && v["targets"].is_array() && !v["targets"].empty()) {
          const auto& t0 = v["targets"][0];
          if (t0.is_object() && t0.contains("location") && t0["location"].is_object()) {
            const auto& loc = t0["location"];
            if (loc.contains("country")) country = &loc["country"];
          }
        }
        if (country != nullptr && country->is_string()) {
          std::string region = normalize_region_code(country->get<std::string>());
          if (!region.empty()) {
            return finish_probe_result(std::move(row), kAvailable, std::move(region), api.elapsed_ms);
          }
        }
      }
    }
  }
  // 2. Titles A and B.
  const auto a = probe_http_get(c.client, url(hosts::kNetflix, kTitleA), c.timeout_ms, kSmallCap);
  const auto b = probe_http_get(c.client, url(hosts::kNetflix, kTitleB), c.timeout_ms, kSmallCap);
  // The probe is an error only when both titles time out. If just one does, the other's code can
  // still decide below.
  if (a.timed_out && b.timed_out) return probe_result_from_error(std::move(row), a);
  // A failed request counts as code 0, which matches none of the cases below and reaches
  // status_from_http_code.
  const std::uint16_t code_a = a.failed ? 0 : a.status;
  const std::uint16_t code_b = b.failed ? 0 : b.status;
  const std::uint64_t delay = std::max(a.elapsed_ms, b.elapsed_ms);
  // The checks run in this order, so 404 on both means originals only, while 404 with 403 means
  // unsupported region. With A 404 and B 200, the title is available.
  if (code_a == 404 && code_b == 404) return finish_probe_result(std::move(row), kOriginalsOnly, "", delay);
  if (code_a == 403 || code_b == 403) return finish_probe_result(std::move(row), kUnsupportedRegion, "", delay);
  if (code_a == 301 || is_2xx(code_a) || code_b == 301 || is_2xx(code_b)) {
    // 3. The region from title C; its time is not added.
    return finish_probe_result(std::move(row), kAvailable, netflix_title_region(c.client, c.timeout_ms), delay);
  }
  // Only A's code maps the final status: B's code is not used here, and 0 is passed when A failed.
  return finish_probe_result(std::move(row), status_from_http_code(code_a), "", delay);
}

// Three chained requests share the bearer key. Device registration yields an assertion, the token
// exchange turns it into a refresh token, and the GraphQL call answers with the country and a
// supported-location flag. Each early return reports that step's own time.
ProbeResult probe_disney_plus(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const std::string& key = c.client.access.disney_key;
  // Without the installation's client key nothing is sent.
  if (key.empty()) return finish_probe_result(std::move(row), kFailed, "", 0);
  const std::string auth = "Bearer " + key;

  json::Json device = json::Json::object();  // sorted keys on the wire
  device["deviceFamily"] = "browser";
  device["applicationRuntime"] = "chrome";
  device["deviceProfile"] = "windows";
  device["attributes"] = json::Json::object();
  const auto reg = probe_http_post_json(
      c.client, url(hosts::kDisneyApi, "/devices"),
      {{"Authorization", auth}, {"Content-Type", "application/json; charset=UTF-8"}}, device,
      c.timeout_ms, kApiCap);
  if (transport_error(reg)) return probe_result_from_error(std::move(row), reg);
  if (reg.status == 403) return finish_probe_result(std::move(row), kBlocked, "", reg.elapsed_ms);
  // A body without a string "assertion" member, including a non-JSON error page, ends the probe as
  // failed.
  const auto assertion = json_string_member(reg.body, "assertion");
  if (!assertion) return finish_probe_result(std::move(row), kFailed, "", reg.elapsed_ms);

  const auto tok = probe_http_post_form(
      c.client, url(hosts::kDisneyApi, "/token"),
      {{"Authorization", auth}, {"Content-Type", "application/x-www-form-urlencoded"}},
      {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
       {"latitude", "0"},
       {"longitude", "0"},
       {"platform", "browser"},
       {"subject_token", *assertion},
       {"subject_token_type", "urn:bamtech:params:oauth:token-type:device"}},
      c.timeout_ms, kApiCap);
  if (transport_error(tok)) return probe_result_from_error(std::move(row), tok);
  // The token reply's status is not checked: blocking is detected only by these texts, and a reply
  // without a refresh_token is a failure.
  if (contains_ignore_case(tok.body, "forbidden-location") || contains_ignore_case(tok.body, "403 ERROR")) {
    return finish_probe_result(std::move(row), kBlocked, "", tok.elapsed_ms);
  }
  const auto refresh = json_string_member(tok.body, "refresh_token");
  if (!refresh) return finish_probe_result(std::move(row), kFailed, "", tok.elapsed_ms);

  json::Json graph = json::Json::object();
  graph["query"] = kDisneyGraphqlQuery;
  graph["variables"] = {{"input", {{"refreshToken", *refresh}}}};
  const auto gql = probe_http_post_json(c.client, url(hosts::kDisneyApi, "/graph/v1/device/graphql"),
                                        {{"Authorization", auth}, {"Content-Type", "application/json"}},
                                        graph, c.timeout_ms, kApiCap);
  if (transport_error(gql)) return probe_result_from_error(std::move(row), gql);
  // The slowest of the three steps is reported as the delay.
  const std::uint64_t delay = std::max({reg.elapsed_ms, tok.elapsed_ms, gql.elapsed_ms});
  // A plain text search, not a JSON parse. If "countryCode" appears but its value doesn't
  // normalize, the probe goes on with an empty region rather than failing.
  const auto value = value_after(gql.body, "\"countryCode\":\"");
  std::string region = value ? normalize_region_code(*value) : std::string();
  if (region.empty() && !contains_ignore_case(gql.body, "countryCode")) {
    return finish_probe_result(std::move(row), kFailed, "", delay);
  }
  // Both spellings, with and without a space after the colon, are accepted. true means available,
  // false means coming soon, and with neither flag a found region still counts as available, else
  // unavailable.
  if (contains_ignore_case(gql.body, "\"inSupportedLocation\":true") ||
      contains_ignore_case(gql.body, "\"inSupportedLocation\": true")) {
    return finish_probe_result(std::move(row), kAvailable, std::move(region), delay);
  }
  if (contains_ignore_case(gql.body, "\"inSupportedLocation\":false") ||
      contains_ignore_case(gql.body, "\"inSupportedLocation\": false")) {
    return finish_probe_result(std::move(row), kComingSoon, std::move(region), delay);
  }
  if (!region.empty()) return finish_probe_result(std::move(row), kAvailable, std::move(region), delay);
  return finish_probe_result(std::move(row), kUnavailable, "", delay);
}

// Fetches the host root and never looks at the status code. A restriction marker anywhere means
// unsupported, a currentTerritory value means available, and anything else is a failure.
ProbeResult probe_prime_video(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(c.client, std::string(hosts::kPrimeVideo), c.timeout_ms, kPageCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  if (contains_ignore_case(r.body, "isServiceRestricted")) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, "", r.elapsed_ms);
  }
  const auto value = value_after(r.body, "\"currentTerritory\":\"");
  std::string region = value ? normalize_region_code(*value) : std::string();
  if (!region.empty()) return finish_probe_result(std::move(row), kAvailable, std::move(region), r.elapsed_ms);
  return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
}

ProbeResult probe_spotify(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(
      c.client, url(hosts::kSpotify, "/api/content/v1/country-selector?platform=web&format=json"),
      c.timeout_ms, kApiCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  // 451 and 403 are read as region blocks before the general mapping. Other non-2xx codes go
  // through status_from_http_code.
  if (r.status == 451 || r.status == 403) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, "", r.elapsed_ms);
  }
  if (!is_2xx(r.status)) return finish_probe_result(std::move(row), status_from_http_code(r.status), "", r.elapsed_ms);
  if (contains_ignore_case(r.body, "not available in your country")) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, "", r.elapsed_ms);
  }
  // Only a two-character normalized first segment of the final URL is kept. Failing that, the JSON
  // countryCode is tried, and the service counts as available even when both give nothing.
  std::string region = normalize_region_code(first_path_segment(r.final_url));
  if (region.size() != 2) region.clear();
  if (region.empty()) {
    if (const auto cc = json_string_member(r.body, "countryCode")) region = normalize_region_code(*cc);
  }
  return finish_probe_result(std::move(row), kAvailable, std::move(region), r.elapsed_ms);
}

ProbeResult probe_tiktok(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto r = probe_http_get(c.client, url(hosts::kTiktok, "/"), c.timeout_ms, kPageCap);
  if (transport_error(r)) return probe_result_from_error(std::move(row), r);
  if (r.status == 451 || r.status == 403) {
    return finish_probe_result(std::move(row), kUnsupportedRegion, "", r.elapsed_ms);
  }
  // Unlike the Spotify rule, any non-2xx code other than 451 or 403 is a plain failure.
  if (!is_2xx(r.status)) return finish_probe_result(std::move(row), kFailed, "", r.elapsed_ms);
  for (std::string_view m : {"access denied", "not available in your region", "tiktok is not available"}) {
    if (contains_ignore_case(r.body, m)) {
      return finish_probe_result(std::move(row), kUnsupportedRegion, "", r.elapsed_ms);
    }
  }
  // Keeps short plain codes: "US" passes, while "en-US" (dash) and "USA1" (too long) don't.
  const auto usable = [](std::string_view v) { return v.size() <= 3 && v.find('-') == std::string_view::npos; };
  const std::string_view body = r.body;
  std::string region;
  bool decided = false;
  const auto ctx = body.find("\"app-context\"");
  if (ctx != std::string_view::npos) {
    // A window of at most 4000 characters (not bytes) from the marker on.
    std::size_t end = ctx;
    // Each round advances one byte, then skips UTF-8 continuation bytes (10xxxxxx), so a
    // multi-byte character counts once.
    for (int chars = 0; chars < 4000 && end < body.size(); ++chars) {
      ++end;
      while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    const std::string_view window = body.substr(ctx, end - ctx);
    const auto key = window.find("\"region\"");
    if (key != std::string_view::npos) {
      // 8 is the length of "\"region\"", so the search for the opening quote starts after the key,
      // whatever spacing surrounds the colon.
      const auto open = window.find('"', key + 8);
      if (open != std::string_view::npos) {
        const auto close = window.find('"', open + 1);
        if (close != std::string_view::npos) {
          const std::string_view v = window.substr(open + 1, close - open - 1);
          if (usable(v)) {
            region = normalize_region_code(v);
            decided = true;
          }
        }
      }
    }
  }
  // Reached when there is no app-context marker or its window held no usable value. It searches
  // the whole body for the exact `"region":"` form.
  if (!decided) {
    const auto v = value_after(body, "\"region\":\"");
    if (v && usable(*v)) region = normalize_region_code(*v);
  }
  // Past the block checks, the service counts as available even with an empty region.
  return finish_probe_result(std::move(row), kAvailable, std::move(region), r.elapsed_ms);
}

ProbeResult probe_bilibili(const RuleCall& c) {
  ProbeResult row = new_probe_result(c.service, c.chains);
  const auto first = probe_http_get(c.client, url(hosts::kBilibiliApi, kBilibiliFirst), c.timeout_ms, kSmallCap);
  if (transport_error(first)) return probe_result_from_error(std::move(row), first);
  const auto code1 = extract_json_code(first.body);
  // Code 0 on the first request means available with region "CN". A missing code or any code other
  // than -10403 is a failure.
  if (code1 && *code1 == 0) return finish_probe_result(std::move(row), kAvailable, "CN", first.elapsed_ms);
  if (!code1 || *code1 != -10403) return finish_probe_result(std::move(row), kFailed, "", first.elapsed_ms);
  const auto second = probe_http_get(c.client, url(hosts::kBilibiliApi, kBilibiliSecond), c.timeout_ms, kSmallCap);
  if (transport_error(second)) return probe_result_from_error(std::move(row), second);
  const auto code2 = extract_json_code(second.body);
  // Code 0 here means region "HK", and -10403 again means unsupported. The reported time is that
  // of the second request alone.
  if (code2 && *code2 == 0) return finish_probe_result(std::move(row), kAvailable, "HK", second.elapsed_ms);
  if (code2 && *code2 == -10403) return finish_probe_result(std::move(row), kUnsupportedRegion, "", second.elapsed_ms);
  return finish_probe_result(std::move(row), kFailed, "", second.elapsed_ms);
}

}  // namespace zarn::service_probe
