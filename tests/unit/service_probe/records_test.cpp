/*
 * Table-driven checks of the pure helpers that turn raw probe data into report rows. They cover
 * HTTP codes to status words, JSON code and trace-region extraction, region-code normalisation,
 * service-id lookup, row serialisation, error mapping and request parsing. Each test feeds literal
 * inputs and compares against exact expected outputs, so every table row pins an edge case the
 * helpers must keep.
 */
#include "service_probe/records.hpp"

#include <gtest/gtest.h>

namespace zarn::service_probe {
namespace {

TEST(ProbeRecords, StatusFromHttpCode) {
  // The boundaries: 2xx is available. 401, 403, 429 and 451 are restricted, while their neighbours
  // 402, 404, 430 and 450 are unavailable, as are 199, 300 and 500. 0, meaning no reply, is
  // failed.
  const struct {
    std::uint16_t code;
    std::string_view word;
  } cases[] = {{199, "unavailable"}, {200, "available"},   {299, "available"},   {300, "unavailable"},
               {401, "restricted"},  {403, "restricted"},  {429, "restricted"},  {451, "restricted"},
               {402, "unavailable"}, {404, "unavailable"}, {430, "unavailable"}, {450, "unavailable"},
               {0, "failed"},        {500, "unavailable"}};
  for (const auto& c : cases) EXPECT_EQ(status_from_http_code(c.code), c.word) << c.code;
}

TEST(ProbeRecords, ExtractJsonCode) {
  // Text that parses as JSON is read strictly: the code must be an integer at the top level of an
  // object and fit in int64, so a string, a fraction, an array root or 2^63 give nothing. Text
  // that does not parse falls back to a search after "code" that allows blanks, then takes one
  // optional minus and digits, as with -404 inside cb(...). That search rejects --1, 1-2, a quoted
  // value and a 20-digit number.
  const struct {
    std::string_view text;
    std::optional<std::int64_t> code;
  } cases[] = {
      {R"({"code":0})", 0},
      {R"({"message":"x","code":-1,"data":null})", -1},
      {R"({"code":"0"})", std::nullopt},  // valid JSON: no text search
      {R"([{"code":1}])", std::nullopt},
      {R"({"code":1.5})", std::nullopt},
      {R"({"code":9223372036854775808})", std::nullopt},
      {R"(  {"code":9223372036854775807})", INT64_MAX},
      {R"(cb({"code": -404, "x":1}))", -404},
      {R"(cb({"code":"-10403"}))", std::nullopt},
      {R"(broken "code")", std::nullopt},
      {R"(x "code": 1-2 )", std::nullopt},
      {R"(x "code": --1 )", std::nullopt},
      {R"(x "code":99999999999999999999)", std::nullopt},
      {R"(x "code":	-10403,)", -10403},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_code(c.text), c.code) << c.text;
}

TEST(ProbeRecords, TraceRegion) {
  // A value on a loc= line is trimmed, upper-cased and normalised (CHN to CN). An empty loc is
  // skipped for a later one, but a non-empty value that does not normalise ends the search with an
  // empty string. No loc line at all gives nullopt.
  const struct {
    std::string_view text;
    std::optional<std::string> region;
  } cases[] = {
      {"fl=1\nip=1.2.3.4\nloc=us\n", "US"},
      {"ip=1\n  loc=CHN  \r\nx=1", "CN"},
      {"loc=\nloc=JP\n", "JP"},
      {"loc=XYZ\nloc=JP\n", ""},
      {"fl=1\nip=1.2.3.4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_region(c.text), c.region) << c.text;
}

TEST(ProbeRecords, NormalizeRegionCode) {
  // Two-letter codes are upper-cased, and listed three-letter codes map to two letters (twn, ken,
  // usa). A three-letter code outside that mapping (ISL), digits, four letters, non-ASCII bytes
  // and punctuation all give an empty string.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {{"hk", "HK"}, {" twn ", "TW"}, {"KEN", "KE"}, {"usa", "US"}, {"ISL", ""},
               {"a1", ""},   {"ABCD", ""},    {"", ""},      {"\xC3\xA9x", ""}, {"u-", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalize_region_code(c.in), c.out) << c.in;
}

TEST(ProbeRecords, KnownServiceIdAndContains) {
  // Lookup trims and lower-cases the id, and only whole known ids match, so disney is unknown
  // while disney-plus is found.
  EXPECT_EQ(known_service_id("  NetFlix "), "netflix");
  EXPECT_EQ(known_service_id("disney"), std::nullopt);
  EXPECT_EQ(known_service_id("Disney-Plus"), "disney-plus");
  EXPECT_TRUE(contains_ignore_case("Sorry, You Have", "you have"));
  EXPECT_TRUE(contains_ignore_case("abc", ""));
  EXPECT_FALSE(contains_ignore_case("\xC3\x89T\xC3\x89", "\xC3\xA9t"));  // only A–Z fold
}

TEST(ProbeRecords, ResultJsonLeavesOutEmptyRegionAndChains) {
  // An empty region and empty chains are left out of the JSON rather than written as empty values.
  // Keys appear as name, status, region, delay, chains, checked-at.
  ProbeResult bare{"google", "available", "", 12, {}, 1700000000000};
  EXPECT_EQ(json::dump_compact(probe_result_json(bare)),
            R"({"name":"google","status":"available","delay":12,"checked-at":1700000000000})");
  ProbeResult full{"claude", "available", "SG", 7, {"JP-01"}, 5};
  EXPECT_EQ(json::dump_compact(probe_result_json(full)),
            R"({"name":"claude","status":"available","region":"SG","delay":7,"chains":["JP-01"],"checked-at":5})");
}

TEST(ProbeRecords, ResultFromError) {
  // The error mapping keeps checked_at from the original row and rewrites only status and delay.
  const ProbeResult row = finish_probe_result(new_probe_result("x", {}), "available", "US", 9);
  ProbeHttpReply none;
  // A reply with neither flag set leaves status and delay as they were.
  const auto same = probe_result_from_error(row, none);
  EXPECT_EQ(same.status, "available");
  EXPECT_EQ(same.delay, 9u);
  ProbeHttpReply timed;
  timed.timed_out = timed.failed = true;
  const auto t = probe_result_from_error(row, timed);
  EXPECT_EQ(t.status, "timeout");
  EXPECT_EQ(t.delay, 0u);
  EXPECT_EQ(t.checked_at, row.checked_at);
  ProbeHttpReply failed;
  failed.failed = true;
  EXPECT_EQ(probe_result_from_error(row, failed).status, "failed");
  // checked_at must be a real clock reading above 1600000000000, not zero.
  EXPECT_GT(row.checked_at, 1600000000000u);
}

TEST(ProbeRecords, ReadRequest) {
  const auto read = [](std::string_view text) {
    // Text is parsed strictly first, then the document is handed to read_probe_request.
    auto doc = json::parse_strict(text);
    EXPECT_TRUE(doc.ok());
    return read_probe_request(*doc);
  };
  const auto empty = read("{}");
  ASSERT_TRUE(empty.ok());
  // Missing fields fall back to a 10000 ms timeout and an empty name list.
  EXPECT_EQ(empty->timeout, 10000u);
  EXPECT_TRUE(empty->names.empty());
  const auto full = read(R"({"proxy-name":" JP-01 ","names":["a","b"],"timeout":500,"x":1})");
  ASSERT_TRUE(full.ok());
  // proxy-name is kept exactly as sent, blanks included, and unknown keys such as x are ignored.
  EXPECT_EQ(full->proxy_name, " JP-01 ");
  EXPECT_EQ(full->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->timeout, 500u);
  // Explicit nulls are accepted the same as absent fields.
  EXPECT_TRUE(read(R"({"names":null,"timeout":null})").ok());
  // Each of these is rejected: a negative or fractional timeout, a string where a list is due, a
  // repeated key, and a non-object root.
  for (std::string_view bad : {R"({"timeout":-1})", R"({"timeout":1.5})", R"({"names":"google"})",
                               R"({"timeout":1,"timeout":2})", R"([])"}) {
    EXPECT_FALSE(read(bad).ok()) << bad;
  }
  std::string many = R"({"names":[)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"google\"";
  many += "]}";
  // A list of 65 names is rejected even though each name alone is acceptable.
  EXPECT_FALSE(read(many).ok());
}

}  // namespace
}  // namespace zarn::service_probe
