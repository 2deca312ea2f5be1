/*
 * Drives run_service_rule and probe_disney_plus with a scripted ProbeClient whose send hook
 * returns canned replies keyed by exact URL and records every outgoing call, so no network is
 * used. Each Case names a service id, the replies per URL, and the expected status word, region,
 * delay and request count. run_cases runs every case with the chain JP-01, both access values and
 * a 5000 ms timeout. The tables fix how each rule reads codes, bodies and final URLs, which step's
 * elapsed time becomes the delay, and when later steps are skipped.
 */
#include "service_probe/rules.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

namespace zarn::service_probe {
namespace {

// A probe client whose requests are answered from a script: replies queued
// per URL (the last one repeats), every call recorded.
struct Script {
  // Replies for a URL are consumed front first, but the last one is never popped, so it answers
  // every later call to that URL.
  std::map<std::string, std::deque<ProbeHttpReply>> replies;
  // Every call in send order, including calls that got no scripted reply.
  std::vector<ProbeHttpCall> calls;
};

// A successful reply. elapsed defaults to 10, which is why most expected delays in the tables are
// 10.
ProbeHttpReply ok(std::uint16_t status, std::string body, std::uint64_t elapsed = 10) {
  ProbeHttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.elapsed_ms = elapsed;
  return r;
}
// Both flags set, as a timed-out transport reports it.
ProbeHttpReply timed_out() {
  ProbeHttpReply r;
  r.timed_out = r.failed = true;
  return r;
}
// A plain failure, also returned for any URL with no script entry.
ProbeHttpReply failed() {
  ProbeHttpReply r;
  r.failed = true;
  return r;
}

// Only access and send are set. send holds the shared script, so the test can read the recorded
// calls after the rule returns.
ProbeClient scripted(const std::shared_ptr<Script>& script, ProbeAccess access = {}) {
  ProbeClient c;
  c.access = std::move(access);
  c.send = [script](const ProbeClient&, const ProbeHttpCall& call) {
    script->calls.push_back(call);
    auto it = script->replies.find(call.url);
    // Unscripted or emptied URLs fail rather than time out, so leaving out an entry models a
    // refused request.
    if (it == script->replies.end() || it->second.empty()) return failed();
    ProbeHttpReply r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    // A successful reply without its own final_url reports the requested URL, as an unredirected
    // request does; replies that set final_url model a redirect.
    if (r.final_url.empty() && !r.failed) r.final_url = call.url;
    return r;
  };
  return c;
}

// The rules' URLs must match these joined strings exactly, or the script answers with failed().
std::string at(std::string_view host, std::string_view path) { return std::string(host) + std::string(path); }

const std::string kGoogle = at(hosts::kGoogle, "/generate_204");
const std::string kClaude = at(hosts::kClaude, "/cdn-cgi/trace");
const std::string kIos = at(hosts::kChatgptIos, "/");
const std::string kChatTrace = at(hosts::kChatgptWeb, "/cdn-cgi/trace");
const std::string kCompliance = at(hosts::kOpenaiApi, "/compliance/cookie_requirements");
const std::string kGemini{hosts::kGemini};
const std::string kDiscord = at(hosts::kDiscord, "/api/v9/auth/location-metadata");
const std::string kYoutube = at(hosts::kYoutube, "/premium?hl=en");
const std::string kTitleA = at(hosts::kNetflix, "/title/81280792");
const std::string kTitleB = at(hosts::kNetflix, "/title/70143836");
const std::string kTitleC = at(hosts::kNetflix, "/title/80018499");
const std::string kNetflixToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// The token is part of the speed-test URL, so that request exists only when a token is configured.
const std::string kSpeedtest = at(hosts::kNetflixSpeedtest, "/netflix/speedtest/v2?https=true&token=" + kNetflixToken + "&urlCount=5");
// A key of 27 characters, a dot and 43 more. Only its exact echo in the Authorization header is
// checked.
const std::string kDisneyKey = std::string(27, 'a') + "." + std::string(43, 'B');
const std::string kDevices = at(hosts::kDisneyApi, "/devices");
const std::string kToken = at(hosts::kDisneyApi, "/token");
const std::string kGraph = at(hosts::kDisneyApi, "/graph/v1/device/graphql");
const std::string kPrime{hosts::kPrimeVideo};
const std::string kSpotify = at(hosts::kSpotify, "/api/content/v1/country-selector?platform=web&format=json");
const std::string kTiktok = at(hosts::kTiktok, "/");
// Two fixed playback queries. The rule uses the second only after the first returns code -10403.
const std::string kBili1 = at(hosts::kBilibiliApi, "/pgc/player/web/playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi");
const std::string kBili2 = at(hosts::kBilibiliApi, "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16&module=bangumi");

// delay is the elapsed time the rule reports. requests counts every call the rule made, failed
// ones included.
struct Case {
  const char* what;
  std::string service;
  std::map<std::string, std::deque<ProbeHttpReply>> replies;
  std::string status;
  std::string region;
  std::uint64_t delay;
  std::size_t requests;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto script = std::make_shared<Script>();
    script->replies = k.replies;
    const auto client = scripted(script, {kNetflixToken, kDisneyKey});
    // The row must echo the chain, and every call must carry the 5000 ms timeout.
    const auto row = run_service_rule(client, k.service, {"JP-01"}, 5000);
    EXPECT_EQ(row.name, k.service);
    EXPECT_EQ(row.status, k.status);
    EXPECT_EQ(row.region, k.region);
    EXPECT_EQ(row.delay, k.delay);
    EXPECT_EQ(row.chains, std::vector<std::string>{"JP-01"});
    EXPECT_EQ(script->calls.size(), k.requests);
    for (const auto& call : script->calls) EXPECT_EQ(call.timeout_ms, 5000u);
  }
}

TEST(ProbeRules, UnknownIdFailsWithoutARequest) {
  auto script = std::make_shared<Script>();
  // An unknown id fails with delay 0 before any request, so the script sees no calls.
  const auto row = run_service_rule(scripted(script), "bing", {}, 1000);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.delay, 0u);
  EXPECT_TRUE(script->calls.empty());
}

// claude takes loc even from a 403 and reports available, so the trace body decides rather than
// the status. A trace without loc fails but keeps its 10 ms delay. gemini reads a three-letter
// code after the ,2,1,200," marker: usa gives US, HKG gives unsupported-region HK, and ISL, U1A or
// a truncated value fail.
TEST(ProbeRules, WebAndAiServices) {
  // chatgpt makes three calls once the first answers, and one when it times out. The delays differ
  // by row: blocked reports 40, the trace's time, not the first reply's 5; unsupported reports the
  // compliance reply's 70; the row whose trace failed reports the first reply's 8. discord
  // upper-cases country_code, reports a non-JSON body as available with no region, and ignores the
  // body of a 403.
  run_cases({
      {"google 204", "google", {{kGoogle, {ok(204, "", 33)}}}, "available", "", 33, 1},
      {"google 403", "google", {{kGoogle, {ok(403, "")}}}, "restricted", "", 10, 1},
      {"google refused", "google", {}, "failed", "", 0, 1},
      {"google timeout", "google", {{kGoogle, {timed_out()}}}, "timeout", "", 0, 1},
      {"claude CN", "claude", {{kClaude, {ok(200, "ip=1\nloc=CN\n")}}}, "unsupported-region", "CN", 10, 1},
      {"claude SG", "claude", {{kClaude, {ok(200, "loc=SG")}}}, "available", "SG", 10, 1},
      {"claude no loc", "claude", {{kClaude, {ok(200, "ip=1")}}}, "failed", "", 10, 1},
      {"claude 403 with loc", "claude", {{kClaude, {ok(403, "loc=US")}}}, "available", "US", 10, 1},
      {"chatgpt blocked", "chatgpt",
       {{kIos, {ok(200, "Sorry, you have been blocked", 5)}}, {kChatTrace, {ok(200, "loc=US", 40)}},
        {kCompliance, {ok(200, "{}", 20)}}},
       "blocked", "US", 40, 3},
      {"chatgpt unsupported", "chatgpt",
       {{kIos, {ok(200, "nothing")}}, {kChatTrace, {ok(200, "loc=JP")}},
        {kCompliance, {ok(403, R"({"error":"unsupported_country"})", 70)}}},
       "unsupported-region", "JP", 70, 3},
      {"chatgpt available, trace failed", "chatgpt",
       {{kIos, {ok(200, "Request is not allowed. Please try again later.", 8)}}, {kCompliance, {ok(200, "{}", 4)}}},
       "available", "", 8, 3},
      {"chatgpt disallowed isp", "chatgpt",
       {{kIos, {ok(200, "You may be connected to a disallowed ISP")}}, {kChatTrace, {ok(200, "")}},
        {kCompliance, {ok(200, "")}}},
       "disallowed-isp", "", 10, 3},
      {"chatgpt ios timeout", "chatgpt", {{kIos, {timed_out()}}}, "timeout", "", 0, 1},
      {"gemini usa", "gemini", {{kGemini, {ok(200, R"(x,2,1,200,"usa",y)")}}}, "available", "US", 10, 1},
      {"gemini HKG", "gemini", {{kGemini, {ok(200, R"(x,2,1,200,"HKG")")}}}, "unsupported-region", "HK", 10, 1},
      {"gemini ISL", "gemini", {{kGemini, {ok(200, R"(,2,1,200,"ISL")")}}}, "failed", "", 10, 1},
      {"gemini U1A", "gemini", {{kGemini, {ok(200, R"(,2,1,200,"U1A")")}}}, "failed", "", 10, 1},
      {"gemini short", "gemini", {{kGemini, {ok(200, R"(,2,1,200,"US)")}}}, "failed", "", 10, 1},
      {"gemini no marker", "gemini", {{kGemini, {ok(200, "page")}}}, "failed", "", 10, 1},
      {"discord de", "discord", {{kDiscord, {ok(200, R"({"country_code":"de"})")}}}, "available", "DE", 10, 1},
      {"discord not json", "discord", {{kDiscord, {ok(200, "<html>")}}}, "available", "", 10, 1},
      {"discord 403", "discord", {{kDiscord, {ok(403, R"({"country_code":"de"})")}}}, "restricted", "", 10, 1},
      {"discord 500", "discord", {{kDiscord, {ok(500, "")}}}, "unavailable", "", 10, 1},
  });
}

// youtube reads the region from a GL field, from a countryCode after the not-available text, or
// from a three-letter country-code element (DEU to DE). prime-video reads currentTerritory and
// fails on a value that is not a region code.
TEST(ProbeRules, VideoServices) {
  // These two replies differ only in final_url. The region comes from its first path segment: jp
  // gives JP, gb-en gives GB.
  ProbeHttpReply jp_redirect = ok(200, "");
  jp_redirect.final_url = at(hosts::kNetflix, "/jp/title/80018499");
  ProbeHttpReply gb = ok(200, "");
  gb.final_url = at(hosts::kNetflix, "/gb-en/title/80018499");
  // With a token, a speed-test reply alone decides: sg gives SG, 403 gives blocked, and a timeout
  // gives timeout. Unscripted, that call fails and the rule falls back to title pages A and B,
  // then C only where A answered 200, so four calls there and three elsewhere. Both 404 give
  // originals-only with 50, B's elapsed; A 429 with B 500 is restricted; a missing A with B 500
  // fails.
  run_cases({
      {"youtube GL", "youtube", {{kYoutube, {ok(200, R"({"GL":"JP"})")}}}, "available", "JP", 10, 1},
      {"youtube not available", "youtube",
       {{kYoutube, {ok(200, R"(Premium is NOT available in your country "countryCode":"US")")}}},
       "unsupported-region", "US", 10, 1},
      {"youtube 403", "youtube", {{kYoutube, {ok(403, "")}}}, "restricted", "", 10, 1},
      {"youtube 404", "youtube", {{kYoutube, {ok(404, "")}}}, "unavailable", "", 10, 1},
      {"youtube alpha3 element", "youtube", {{kYoutube, {ok(200, R"(<i id="country-code">DEU</i>)")}}}, "available", "DE", 10, 1},
      {"netflix speed-test sg", "netflix",
       {{kSpeedtest, {ok(200, R"({"targets":[{"location":{"country":"sg"}}]})", 21)}}}, "available", "SG", 21, 1},
      {"netflix speed-test 403", "netflix", {{kSpeedtest, {ok(403, "")}}}, "blocked", "", 10, 1},
      {"netflix speed-test timeout", "netflix", {{kSpeedtest, {timed_out()}}}, "timeout", "", 0, 1},
      {"netflix originals", "netflix", {{kTitleA, {ok(404, "", 30)}}, {kTitleB, {ok(404, "", 50)}}}, "originals-only", "", 50, 3},
      {"netflix A 403", "netflix", {{kTitleA, {ok(403, "")}}, {kTitleB, {ok(200, "")}}}, "unsupported-region", "", 10, 3},
      {"netflix A 200 C jp", "netflix",
       {{kTitleA, {ok(200, "", 12)}}, {kTitleB, {ok(404, "", 11)}}, {kTitleC, {jp_redirect}}}, "available", "JP", 12, 4},
      {"netflix C no redirect", "netflix", {{kTitleA, {ok(200, "")}}, {kTitleB, {ok(200, "")}}, {kTitleC, {ok(200, "")}}},
       "available", "", 10, 4},
      {"netflix C gb-en", "netflix", {{kTitleA, {ok(200, "")}}, {kTitleB, {ok(200, "")}}, {kTitleC, {gb}}}, "available", "GB", 10, 4},
      {"netflix both 500", "netflix", {{kTitleA, {ok(500, "")}}, {kTitleB, {ok(500, "")}}}, "unavailable", "", 10, 3},
      {"netflix A 429 B 500", "netflix", {{kTitleA, {ok(429, "")}}, {kTitleB, {ok(500, "")}}}, "restricted", "", 10, 3},
      {"netflix A failed B 500", "netflix", {{kTitleB, {ok(500, "")}}}, "failed", "", 10, 3},
      {"netflix both timed out", "netflix", {{kTitleA, {timed_out()}}, {kTitleB, {timed_out()}}}, "timeout", "", 0, 3},
      {"prime restricted", "prime-video", {{kPrime, {ok(200, "x isservicerestricted y")}}}, "unsupported-region", "", 10, 1},
      {"prime DE", "prime-video", {{kPrime, {ok(200, R"("currentTerritory":"DE")")}}}, "available", "DE", 10, 1},
      {"prime bad value", "prime-video", {{kPrime, {ok(200, R"("currentTerritory":"D1")")}}}, "failed", "", 10, 1},
  });
}

TEST(ProbeRules, DisneyPlus) {
  // In full runs the expected delay is the largest elapsed time of the three steps: 15 from tok,
  // or 30 when the graph reply takes 30.
  const auto reg = ok(200, R"({"assertion":"ASSERT"})", 5);
  const auto tok = ok(200, R"({"refresh_token":"REFRESH"})", 15);
  // A registration 403 and a forbidden-location token reply both give blocked. inSupportedLocation
  // false gives coming-soon, a missing flag still counts as available, a null countryCode gives
  // unavailable, and no countryCode at all fails.
  run_cases({
      {"registration 403", "disney-plus", {{kDevices, {ok(403, "", 7)}}}, "blocked", "", 7, 1},
      {"no assertion", "disney-plus", {{kDevices, {ok(200, "{}", 7)}}}, "failed", "", 7, 1},
      {"forbidden location", "disney-plus", {{kDevices, {reg}}, {kToken, {ok(400, "forbidden-location", 9)}}}, "blocked", "", 9, 2},
      {"no refresh token", "disney-plus", {{kDevices, {reg}}, {kToken, {ok(200, "{}", 9)}}}, "failed", "", 9, 2},
      {"US supported", "disney-plus",
       {{kDevices, {reg}}, {kToken, {tok}}, {kGraph, {ok(200, R"({"countryCode":"US","inSupportedLocation":true})", 11)}}},
       "available", "US", 15, 3},
      {"coming soon", "disney-plus",
       {{kDevices, {reg}}, {kToken, {tok}}, {kGraph, {ok(200, R"({"countryCode":"US","inSupportedLocation": false})", 30)}}},
       "coming-soon", "US", 30, 3},
      {"GB no flag", "disney-plus", {{kDevices, {reg}}, {kToken, {tok}}, {kGraph, {ok(200, R"({"countryCode":"GB"})")}}},
       "available", "GB", 15, 3},
      {"null country", "disney-plus", {{kDevices, {reg}}, {kToken, {tok}}, {kGraph, {ok(200, R"({"countryCode":null})")}}},
       "unavailable", "", 15, 3},
      {"nothing", "disney-plus", {{kDevices, {reg}}, {kToken, {tok}}, {kGraph, {ok(200, "{}")}}}, "failed", "", 15, 3},
  });
}

TEST(ProbeRules, DisneyRequestsCarryKeyBodiesAndBothContentTypes) {
  auto script = std::make_shared<Script>();
  script->replies = {{kDevices, {ok(200, R"({"assertion":"A b"})")}},
                     {kToken, {ok(200, R"({"refresh_token":"R"})")}},
                     {kGraph, {ok(200, R"({"countryCode":"US"})")}}};
  (void)probe_disney_plus({scripted(script, {"", kDisneyKey}), "disney-plus", {}, 1000});
  ASSERT_EQ(script->calls.size(), 3u);
  const auto& reg = script->calls[0];
  EXPECT_EQ(reg.body, R"({"applicationRuntime":"chrome","attributes":{},"deviceFamily":"browser","deviceProfile":"windows"})");
  // The fixed application/json type comes first, then Authorization with the key, then the charset
  // variant. Both Content-Type entries are kept.
  EXPECT_EQ(reg.headers, (HeaderList{{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + kDisneyKey},
                                     {"Content-Type", "application/json; charset=UTF-8"}}));
  // The assertion A b from the registration reply becomes subject_token=A+b: spaces turn into +
  // and colons into %3A, with the fields in the order shown.
  EXPECT_EQ(script->calls[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&latitude=0&longitude=0&"
            "platform=browser&subject_token=A+b&subject_token_type=urn%3Abamtech%3Aparams%3Aoauth%3Atoken-type%3Adevice");
  // The refresh token R from the token reply is placed into the GraphQL variables.
  EXPECT_EQ(script->calls[2].body,
            R"({"query":"mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { activeSession { sessionId } } }","variables":{"input":{"refreshToken":"R"}}})");
}

TEST(ProbeRules, MissingAccessValuesSendNothingForDisneyAndSkipTheSpeedTest) {
  auto script = std::make_shared<Script>();
  script->replies = {{kTitleA, {ok(404, "")}}, {kTitleB, {ok(404, "")}}};
  const auto client = scripted(script, {"", ""});
  // With no key the disney-plus rule fails before sending anything.
  const auto disney = run_service_rule(client, "disney-plus", {}, 1000);
  EXPECT_EQ(disney.status, "failed");
  EXPECT_TRUE(script->calls.empty());
  // With no token the speed-test URL is never requested: the first call is title page A, and the
  // two 404s give originals-only after two calls.
  const auto netflix = run_service_rule(client, "netflix", {}, 1000);
  EXPECT_EQ(netflix.status, "originals-only");
  ASSERT_EQ(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[0].url, kTitleA);
}

TEST(ProbeRules, MusicSocialAndRegional) {
  ProbeHttpReply us = ok(200, R"({"countryCode":"se"})");
  // The redirect's /us/ segment outranks the se in the body, giving US.
  us.final_url = at(hosts::kSpotify, "/us/x");
  // 4100 filler characters put the app-context region past the rule's 4000-character window, so
  // the first plain region marker, US, decides.
  std::string far_region = R"("app-context" )" + std::string(4100, 'x') + R"("region":"US" ... "region":"SG")";
  // spotify maps 451 and 403 to unsupported-region, 404 to unavailable and 429 to restricted.
  // tiktok fails on 500, reports zh-Hant as available with no region, and turns JPN into JP.
  // bilibili gives CN when the first query returns code 0. It gives HK with the second query's
  // delay, 44, when only the second returns 0, and unsupported-region when both refuse; -404 fails
  // after one call. A callback-wrapped reply is read by the text fallback.
  run_cases({
      {"spotify 451", "spotify", {{kSpotify, {ok(451, "")}}}, "unsupported-region", "", 10, 1},
      {"spotify 403", "spotify", {{kSpotify, {ok(403, "")}}}, "unsupported-region", "", 10, 1},
      {"spotify 404", "spotify", {{kSpotify, {ok(404, "")}}}, "unavailable", "", 10, 1},
      {"spotify 429", "spotify", {{kSpotify, {ok(429, "")}}}, "restricted", "", 10, 1},
      {"spotify text", "spotify", {{kSpotify, {ok(200, "Not Available In Your Country")}}}, "unsupported-region", "", 10, 1},
      {"spotify se", "spotify", {{kSpotify, {ok(200, R"({"countryCode":"se"})")}}}, "available", "SE", 10, 1},
      {"spotify redirect us", "spotify", {{kSpotify, {us}}}, "available", "US", 10, 1},
      {"spotify not json", "spotify", {{kSpotify, {ok(200, "<html>")}}}, "available", "", 10, 1},
      {"tiktok 403", "tiktok", {{kTiktok, {ok(403, "")}}}, "unsupported-region", "", 10, 1},
      {"tiktok 500", "tiktok", {{kTiktok, {ok(500, "")}}}, "failed", "", 10, 1},
      {"tiktok denied", "tiktok", {{kTiktok, {ok(200, "Access Denied")}}}, "unsupported-region", "", 10, 1},
      {"tiktok app-context", "tiktok", {{kTiktok, {ok(200, R"({"app-context":{"x":1,"region":"US"}})")}}}, "available", "US", 10, 1},
      {"tiktok zh-Hant", "tiktok", {{kTiktok, {ok(200, R"({"region":"zh-Hant"})")}}}, "available", "", 10, 1},
      {"tiktok far region", "tiktok", {{kTiktok, {ok(200, far_region)}}}, "available", "US", 10, 1},
      {"tiktok JPN", "tiktok", {{kTiktok, {ok(200, R"("region":"JPN")")}}}, "available", "JP", 10, 1},
      {"bilibili CN", "bilibili", {{kBili1, {ok(200, R"({"code":0})")}}}, "available", "CN", 10, 1},
      {"bilibili HK", "bilibili", {{kBili1, {ok(200, R"({"code":-10403})")}}, {kBili2, {ok(200, R"({"code":0})", 44)}}},
       "available", "HK", 44, 2},
      {"bilibili refused twice", "bilibili",
       {{kBili1, {ok(200, R"({"code":-10403})")}}, {kBili2, {ok(200, R"({"code":-10403})")}}}, "unsupported-region", "", 10, 2},
      {"bilibili -404", "bilibili", {{kBili1, {ok(200, R"({"code":-404})")}}}, "failed", "", 10, 1},
      {"bilibili wrapped", "bilibili",
       {{kBili1, {ok(200, R"(cb({"code": -10403}))")}}, {kBili2, {ok(200, R"({"code":0})")}}}, "available", "HK", 10, 2},
  });
}

TEST(ProbeRules, TiktokRegionBeyondTheWindowFallsBackToThePlainMarker) {
  // The app-context region lies past 4000 characters: the plain marker's
  // first value decides.
  const std::string body = R"("app-context" )" + std::string(4100, 'x') + R"("region":"SG")";
  auto script = std::make_shared<Script>();
  script->replies = {{kTiktok, {ok(200, body)}}};
  // Only SG follows the plain marker here, so the row takes SG even though the app-context region
  // lies out of reach.
  const auto row = run_service_rule(scripted(script), "tiktok", {}, 1000);
  EXPECT_EQ(row.region, "SG");
}

}  // namespace
}  // namespace zarn::service_probe
