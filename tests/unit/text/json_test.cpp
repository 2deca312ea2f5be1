/*
 * Checks the whole-text reader parse_strict, which returns a JsonDoc holding the value and the
 * JSON Pointers of any duplicated keys, along with parse_reply, which keeps only chosen paths
 * within a value budget. It also checks ObjectReader, which maps an object's members onto typed
 * fields with messages naming the field's path, plus int64_of, describe_kind, the dump functions,
 * and parse_strict_items, which hands each element of a root array to a sink. Several tests
 * compare exact message text, so any change to the wording breaks them.
 */
#include "text/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace zarn::json {
namespace {

JsonDoc parse_ok(std::string_view text) {
  auto r = parse_strict(text);
  // The failure is recorded, but an empty JsonDoc is returned so the calling test can go on.
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : JsonDoc{};
}

std::string parse_error(std::string_view text) {
  auto r = parse_strict(text);
  EXPECT_FALSE(r.ok()) << text;
  // An unexpected success gives an empty string, which callers that check for a non-empty message
  // then catch.
  return r.ok() ? std::string() : r.error();
}

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  EXPECT_EQ(parse_ok(" {\"a\": [1, -2, 3.5, true, null, \"x\"]} \n").value,
            Json::parse(R"({"a":[1,-2,3.5,true,null,"x"]})"));
  EXPECT_EQ(parse_ok("\"中文\"").value, "中文");
  // The largest u64 stays an unsigned integer and is not turned into a float.
  EXPECT_EQ(parse_ok("18446744073709551615").value.get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_ok("-9223372036854775808").value.get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // A trailing ".0" keeps a number a float. The ObjectReader tests rely on this when they refuse
  // 7893.0 as a u16.
  EXPECT_TRUE(parse_ok("7893.0").value.is_number_float());
}

TEST(JsonParse, RefusesWhatAStrictReaderMust) {
  const std::string_view bad[] = {
      "",
      "   ",
      "{} x",
      "{}{}",
      "[1,]",
      "{\"a\":1,}",
      "// c\n{}",
      "NaN",
      "'x'",
      "\"a\xFF\"",              // invalid UTF-8 inside a string
      "{\"k\xC0\x80\":1}",      // ... and inside a key
      "\"\xED\xA0\x80\"",       // UTF-8 encoded surrogate
      "\"\\ud800\"",            // lone surrogate escape
      "\"tab\there\"",          // raw control character
  };
  for (auto text : bad) {
    const std::string msg = parse_error(text);
    EXPECT_FALSE(msg.empty()) << text;
    // Messages must not carry the JSON library's own exception prefix.
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
  }
  // A NUL byte ends the JSON library's input: what follows it must not be
  // taken as read.
  using namespace std::string_view_literals;
  // A NUL byte is refused at any position, by parse_strict and by parse_reply alike.
  for (std::string_view nul : {"{}\0x"sv, "[1]\0"sv, "\0{}"sv, "{\"a\": \"\0\"}"sv}) {
    EXPECT_EQ(parse_error(nul).rfind("JSON 中不能有 NUL 字节（第 ", 0), 0u) << nul.size();
    EXPECT_FALSE(parse_reply(nul, Keep{{}, 10}).ok());
  }
  // The byte number starts at 1, so the NUL after "[1]" is byte 4.
  EXPECT_EQ(parse_error("[1]\0"sv), "JSON 中不能有 NUL 字节（第 4 字节）");
  EXPECT_EQ(parse_error("{} x").rfind("syntax error", 0), std::string::npos);
  // The syntax-error text from the library is kept, but behind a prefix of the reader's own.
  EXPECT_NE(parse_error("{} x").find("syntax error"), std::string::npos);
}

TEST(JsonParse, ErrorMessagesStayValidUtf8) {
  // The message quotes the last bytes read; it goes into text replies and
  // log lines, so bytes that are not UTF-8 become U+FFFD.
  struct Case {
    std::string_view text;
    std::string_view quoted;  // how the message shows the bad part
  };
  const Case cases[] = {
      {"[1,\xFF]", "last read: '1,\xEF\xBF\xBD'"},
      {"tru\xE2\x82", "last read: 'tru\xEF\xBF\xBD"},
      {"{\"a\":\"x\xC0\xAF\"}", "last read: '\"x\xEF\xBF\xBD"},
      {"{\xDE\xA8\":1}", "last read: '{\xEF\xBF\xBD'"},
      {"\"\xE4\xB8\xAD\" \xE4\xB8", "last read: '\"\xE4\xB8\xAD\" \xEF\xBF\xBD'"},
  };
  // Each message must be valid UTF-8 and must still quote the bytes read, with U+FFFD in place of
  // the broken sequence.
  for (const auto& c : cases) {
    const std::string msg = parse_error(c.text);
    EXPECT_TRUE(text::is_valid_utf8(msg)) << msg;
    EXPECT_NE(msg.find(c.quoted), std::string::npos) << msg;
  }
  // A message about valid text keeps its characters.
  EXPECT_NE(parse_error("\"\xE4\xB8\xAD\" x").find("last read: '\"\xE4\xB8\xAD\" x'"),
            std::string::npos);
}

TEST(JsonParse, CapsNestingAt128) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // A depth of exactly 128 is accepted, and 129 is refused, both for arrays and for objects below.
  EXPECT_TRUE(parse_strict(nested(128, '[', ']')).ok());
  EXPECT_EQ(parse_error(nested(129, '[', ']')), "嵌套层数超过 128");

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error(objects), "嵌套层数超过 128");

  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "嵌套层数超过 128");
}

// Each duplicated key is recorded as a JSON Pointer, with '/' written as "~1", '~' as "~0", and
// the empty key as "/". Each pointer appears once, in the order its second occurrence is met. In
// the last case, "/b/c" comes inside the first "b", then the second "a", then the second "b".
TEST(JsonParse, RecordsDuplicateKeysAsPointersKeepingTheLastValue) {
  struct Case {
    std::string_view text;
    std::vector<std::string> dups;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {"/a"}},
      {R"({"a":1,"a":2,"a":3})", {"/a"}},
      {R"({"x":{"y":{"k":1,"k":2}},"k":0})", {"/x/y/k"}},
      {R"([{"k":1},{"k":1,"k":3}])", {"/1/k"}},
      {R"({"a/b~":1,"a/b~":2})", {"/a~1b~0"}},
      {R"({"":1,"":2})", {"/"}},
      {R"({"l":[[0],[1,{"z":1,"z":2}]]})", {"/l/1/1/z"}},
      // Each pointer once, in the order first found.
      {R"([{"k":1,"k":2,"k":3},{"k":1,"k":2}])", {"/0/k", "/1/k"}},
      {R"({"a":1,"b":{"c":1,"c":2},"a":2,"b":3,"a":4})", {"/b/c", "/a", "/b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.text).duplicate_keys, c.dups) << c.text;
  }
  // The later value replaces the earlier one whole, even when the two have different kinds.
  EXPECT_EQ(parse_ok(R"({"a":1,"a":{"b":2}})").value,
            Json::parse(R"({"a":{"b":2}})"));
}

TEST(JsonParse, CapsTheTextOfDuplicateKeyPointers) {
  // Every recorded pointer repeats its whole path, so a long key above many
  // duplicated ones would multiply the input; past the cap it is refused.
  const auto under = [](std::size_t key_size, std::string_view members) {
    // Builds an object whose one long key holds an inner object with the given members, so every
    // duplicate pointer starts with "/" plus that key.
    return "{\"" + std::string(key_size, 'k') + "\":{" + std::string(members) + "}}";
  };
  const std::string refusal = "重复键的路径超过 " + std::to_string(kMaxDuplicateText) + " 字节";

  // One pointer of 60003 bytes is accepted.
  const auto one = parse_ok(under(60000, R"("a":1,"a":2)"));
  ASSERT_EQ(one.duplicate_keys.size(), 1u);
  EXPECT_EQ(one.duplicate_keys[0], "/" + std::string(60000, 'k') + "/a");
  // Two pointers of 40003 bytes each, 80006 in all, are refused. The cap therefore lies between
  // those totals.
  EXPECT_EQ(parse_error(under(40000, R"("a":1,"a":2,"b":1,"b":2)")), refusal);

  // One key repeated many times is one pointer, however often it comes.
  std::string repeats = R"("a":0)";
  for (int i = 0; i < 1000; ++i) repeats += R"(,"a":1)";
  // The key "a" occurs 1001 times but gives one pointer, so repetition alone never grows the text.
  EXPECT_EQ(parse_ok(under(60000, repeats)).duplicate_keys.size(), 1u);

  // Many short duplicates under one object: each pointer counts.
  std::string many;
  for (int i = 0; i < 20000; ++i) {
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\":1,\"" + std::to_string(i) + "\":2";
  }
  // The pointers "/0" through "/19999" add up to 108890 bytes, which is over the cap even though
  // each one is short.
  EXPECT_EQ(parse_error("{" + many + "}"), refusal);
}

Result<JsonDoc> kept(std::string_view text, std::initializer_list<std::string_view> paths,
                     std::size_t max_values = 1000) {
  const std::vector<std::string_view> list(paths);
  // The paths are string views into the caller's initializer list, which lives until parse_reply
  // returns. The default budget of 1000 values is large enough for every case here.
  return parse_reply(text, Keep{list, max_values});
}

// Paths use JSON Pointer tokens. "*" matches every element or member, a number picks one element,
// and a name token never matches an array element. Containers on the way keep only what leads to a
// kept value. Scalars on the way stay as they are. The empty path keeps everything, and no paths
// leave an empty container of the root's kind.
TEST(JsonParseReply, KeepsOnlyTheNamedValuesAndWhatLeadsToThem) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::initializer_list<std::string_view> paths;
    std::string_view expected;
  };
  const std::string_view listing =
      R"({"tag_name":"v1","body":"notes","author":{"login":"x"},)"
      R"("assets":[{"name":"a.gz","size":5,"uploader":{"id":1}},{"name":"b.gz","digest":null}]})";
  const Case cases[] = {
      {"named members of every element", listing, {"/tag_name", "/assets/*/name", "/assets/*/size"},
       R"({"tag_name":"v1","assets":[{"name":"a.gz","size":5},{"name":"b.gz"}]})"},
      {"a kept value is kept whole", listing, {"/assets"},
       R"({"assets":[{"name":"a.gz","size":5,"uploader":{"id":1}},{"name":"b.gz","digest":null}]})"},
      {"the empty path is the whole document", listing, {""}, listing},
      {"no paths keep the root's kind", listing, {}, "{}"},
      {"an element by its index", R"({"t":[{"c":"JP","x":1},{"c":"US"}]})", {"/t/0/c"}, R"({"t":[{"c":"JP"}]})"},
      {"a scalar on the way stays itself", R"({"data":"tok","x":1})", {"/data/token"}, R"({"data":"tok"})"},
      {"a container on the way keeps only what leads on", R"({"data":{"token":"t","user":{"a":1}}})",
       {"/data/token"}, R"({"data":{"token":"t"}})"},
      {"a name token never matches an element", R"({"a":[{"n":1}]})", {"/a/n"}, R"({"a":[]})"},
      {"every member of a map", R"({"p":{"x":{"type":"A","h":[1]},"y":{"type":"B"}}})", {"/p/*/type"},
       R"({"p":{"x":{"type":"A"},"y":{"type":"B"}}})"},
      {"escaped tokens", R"({"a/b":{"~":1,"z":2}})", {"/a~1b/~0"}, R"({"a/b":{"~":1}})"},
      {"a root array", R"([{"k":1,"z":2},3])", {"/*/k"}, R"([{"k":1},3])"},
  };
  for (const auto& c : cases) {
    auto doc = kept(c.text, c.paths);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error();
    EXPECT_EQ(doc->value, Json::parse(c.expected)) << c.name;
  }
}

TEST(JsonParseReply, NotesDuplicatesOnlyOfKeptKeys) {
  auto doc = kept(R"({"a":1,"a":2,"skip":{"k":1,"k":2},"o":{"k":1,"k":3},"skip":0})", {"/a", "/o/k"});
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The repeated "skip" key and the "k" keys under it are dropped, so they are not noted as
  // duplicates.
  EXPECT_EQ(doc->duplicate_keys, (std::vector<std::string>{"/a", "/o/k"}));
  EXPECT_EQ(doc->value, Json::parse(R"({"a":2,"o":{"k":3}})"));
}

TEST(JsonParseReply, CountsKeptValuesAgainstTheBudget) {
  // Three kept values: the root, "a" and its one element.
  EXPECT_TRUE(kept(R"({"a":[1],"b":[1,2,3,4,5]})", {"/a"}, 3).ok());
  const auto over = kept(R"({"a":[1,2],"b":[]})", {"/a"}, 3);
  ASSERT_FALSE(over.ok());
  // "a" with two elements makes four kept values, one over the budget of 3.
  EXPECT_EQ(over.error(), "JSON 数据过大: 保留的值超过 3 个");

  // A flood of empty objects where elements are kept fails once past the
  // budget; the same flood where nothing is kept costs nothing.
  std::string flood = R"({"assets":[{})";
  for (int i = 0; i < 100000; ++i) flood += ",{}";
  flood += "]}";
  // Each of the 100001 empty objects is kept as a step toward "name", so the flood goes over the
  // budget of 20000.
  EXPECT_EQ(kept(flood, {"/assets/*/name"}, 20000).error(), "JSON 数据过大: 保留的值超过 20000 个");
  auto nothing = kept(flood, {"/tag_name"}, 2);
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  // Under "/tag_name" nothing in the flood is kept, so the root alone fits a budget of 2.
  EXPECT_EQ(nothing->value, Json::object());
}

TEST(JsonParseReply, DroppedPartsAreStillReadStrictly) {
  // 128 levels of brackets under "skip" sit inside the root object, which makes 129 levels in all,
  // so this is refused even though "skip" is dropped.
  const std::string deep = "{\"skip\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::string_view bad[] = {
      R"({"skip":[1,2,}, "a":1})",
      "{\"skip\":\"\xff\", \"a\":1}",
      R"({"a":1} trailing)",
  };
  for (std::string_view text : bad) {
    EXPECT_FALSE(kept(text, {"/a"}).ok()) << text;
    EXPECT_FALSE(is_json(text)) << text;
  }
  EXPECT_EQ(kept(deep, {"/a"}).error(), "嵌套层数超过 128");
  EXPECT_FALSE(is_json(deep));
  EXPECT_TRUE(is_json(R"({"a":[1,{"b":null}]})"));
}

TEST(JsonInt64Of, TakesOnlyIntegersInTheSignedRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  // Only integers in the signed 64-bit range give a value. Anything above the i64 maximum, any
  // float (even 1.0), strings and null give nullopt.
  for (const auto& c : cases) EXPECT_EQ(int64_of(Json::parse(c.text)), c.expected) << c.text;
}

// A record like the ones requests and the settings file map onto.
struct Sample {
  // The non-zero defaults show which fields a read left untouched.
  std::string email = "unset";
  bool enabled = false;
  std::uint16_t lan_port = 0;
  std::int64_t quota = 0;
  std::optional<std::string> note = "keep";
  std::vector<std::string> tags;
};

Result<Sample> read_sample(const JsonDoc& doc) {
  // The last argument is the type name used in messages such as "expected struct HelperSettings".
  auto obj = ObjectReader::open(doc, doc.value, "", "HelperSettings");
  if (!obj) return Error{obj.error()};
  Sample s;
  if (auto r = obj->get_required("email", s.email); !r) return Error{r.error()};
  // All five gets run while the list is built, before the loop, so every field is attempted. The
  // loop then reports the first error in list order.
  for (auto r : {obj->get("enabled", s.enabled), obj->get("lan_port", s.lan_port),
                 obj->get("quota", s.quota), obj->get("note", s.note),
                 obj->get("tags", s.tags)}) {
    if (!r) return Error{r.error()};
  }
  return s;
}

std::string sample_error(std::string_view text) {
  auto r = read_sample(parse_ok(text));
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

TEST(JsonObjectReader, ReadsKnownFieldsIgnoresOthersAndLeavesMissingAlone) {
  auto r = read_sample(parse_ok(
      R"({"email":"a@b.c","lan_port":7893,"tags":["x",""],"Enabled":true,"extra":{}})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->email, "a@b.c");
  EXPECT_EQ(r->lan_port, 7893);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", ""}));
  // Keys match case-sensitively, unknown keys such as "extra" are ignored, and missing fields keep
  // their defaults.
  EXPECT_FALSE(r->enabled);  // "Enabled" is another key
  EXPECT_EQ(r->quota, 0);
  EXPECT_EQ(r->note, "keep");

  auto nulled = read_sample(parse_ok(R"({"email":"","note":null})"));
  ASSERT_TRUE(nulled.ok()) << nulled.error();
  // null in an optional field clears it to nullopt instead of leaving the default.
  EXPECT_EQ(nulled->note, std::nullopt);
}

TEST(JsonObjectReader, RefusesWrongTypesRangesAndDuplicates) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // A kind that does not fit is reported as "invalid type". An integer out of range is reported as
  // "invalid value". A float is refused for an integer field even when it is integral, as with
  // 7893.0. Field errors end with the field's path in parentheses, including an element index such
  // as tags[1]. Missing and duplicate fields carry no suffix.
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected struct HelperSettings"},
      {R"("x")", "invalid type: string \"x\", expected struct HelperSettings"},
      {R"({})", "missing field `email`"},
      {R"({"email":5})",
       "invalid type: integer `5`, expected a string (字段 email)"},
      {R"({"email":null})", "invalid type: null, expected a string (字段 email)"},
      {R"({"email":"a","email":"b"})", "duplicate field `email`"},
      {R"({"email":"","enabled":"x"})",
       "invalid type: string \"x\", expected a boolean (字段 enabled)"},
      {R"({"email":"","enabled":1})",
       "invalid type: integer `1`, expected a boolean (字段 enabled)"},
      {R"({"email":"","enabled":null})",
       "invalid type: null, expected a boolean (字段 enabled)"},
      {R"({"email":"","lan_port":70000})",
       "invalid value: integer `70000`, expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":-1})",
       "invalid value: integer `-1`, expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":1.5})",
       "invalid type: floating point `1.5`, expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":7893.0})",
       "invalid type: floating point `7893.0`, expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":"80"})",
       "invalid type: string \"80\", expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":null})",
       "invalid type: null, expected u16 (字段 lan_port)"},
      {R"({"email":"","lan_port":1,"lan_port":2})", "duplicate field `lan_port`"},
      {R"({"email":"","quota":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 (字段 quota)"},
      {R"({"email":"","note":false})",
       "invalid type: boolean `false`, expected a string (字段 note)"},
      {R"({"email":"","tags":"x"})",
       "invalid type: string \"x\", expected a sequence (字段 tags)"},
      {R"({"email":"","tags":["a",{}]})",
       "invalid type: map, expected a string (字段 tags[1])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_error(c.text), c.want) << c.text;
  }
}

template <class T>
Result<T> read_one(std::string_view value_text) {
  // The value text becomes member "v" of an object, so each width is read through get_required.
  const JsonDoc doc = parse_ok("{\"v\":" + std::string(value_text) + "}");
  auto obj = ObjectReader::open(doc, doc.value, "", "T");
  if (!obj) return Error{obj.error()};
  T out{};
  if (auto r = obj->get_required("v", out); !r) return Error{r.error()};
  return out;
}

TEST(JsonObjectReader, IntegersRoundTripAtTheEdgesOfEachWidth) {
  EXPECT_EQ(read_one<std::uint64_t>("18446744073709551615").value_or(0),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_one<std::int64_t>("-9223372036854775808").value_or(0),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_one<std::int64_t>("9223372036854775807").value_or(0),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_one<std::int64_t>("5000000000").value_or(0), 5000000000LL);
  EXPECT_EQ(read_one<std::int8_t>("-128").value_or(0), -128);
  EXPECT_EQ(read_one<std::uint32_t>("4294967295").value_or(0), 4294967295u);

  struct Case {
    Result<void> r;
    std::string want;
  };
  // Turns a Result of any type into Result<void> and keeps the message, so reads of different
  // widths fit one array.
  const auto err = [](auto r) -> Result<void> {
    if (r) return {};
    return Error{r.error()};
  };
  const Case refused[] = {
      {err(read_one<std::int32_t>("5000000000")),
       "invalid value: integer `5000000000`, expected i32"},
      {err(read_one<std::uint32_t>("-1")),
       "invalid value: integer `-1`, expected u32"},
      {err(read_one<std::uint64_t>("-9223372036854775808")),
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {err(read_one<std::int8_t>("128")),
       "invalid value: integer `128`, expected i8"},
      {err(read_one<std::uint8_t>("256")),
       "invalid value: integer `256`, expected u8"},
      // Past u64 the text can only be a float, which is never an integer.
      {err(read_one<std::uint64_t>("18446744073709551616")),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {err(read_one<std::int64_t>("1e3")),
       "invalid type: floating point `1000.0`, expected i64"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(c.r.ok()) << c.want;
    // Each message gets the suffix naming field v.
    EXPECT_EQ(c.r.error(), c.want + " (字段 v)");
  }
}

TEST(JsonObjectReader, NestedRecordsNameTheirPath) {
  const JsonDoc doc = parse_ok(
      R"({"sub":{"url":"u","url":"v","port":1.5,"list":[[]]},"plain":[]})");
  auto root = ObjectReader::open(doc, doc.value, "", "Root");
  ASSERT_TRUE(root.ok());

  // child opens a nested object, and errors inside it name the dotted path from the root, such as
  // sub.url.
  auto sub = root->child("sub", "Subscription");
  ASSERT_TRUE(sub.ok()) << sub.error();
  ASSERT_TRUE(sub->has_value());
  std::string url;
  EXPECT_EQ(sub->value().get("url", url).error(),
            "duplicate field `url` (字段 sub.url)");
  std::uint16_t port = 9;
  EXPECT_EQ(sub->value().get("port", port).error(),
            "invalid type: floating point `1.5`, expected u16 (字段 sub.port)");
  // A failed get leaves the target as it was.
  EXPECT_EQ(port, 9);
  std::vector<std::string> list;
  EXPECT_EQ(sub->value().get("list", list).error(),
            "invalid type: sequence, expected a string (字段 sub.list[0])");
  EXPECT_EQ(sub->value().require("token").error(),
            "missing field `token` (字段 sub.token)");

  EXPECT_EQ(root->child("plain", "Plain").error(),
            "invalid type: sequence, expected struct Plain (字段 plain)");
  auto absent = root->child("none", "None");
  ASSERT_TRUE(absent.ok());
  // An absent child is not an error. It succeeds with no value, and only a present member of the
  // wrong kind fails.
  EXPECT_FALSE(absent->has_value());
}

TEST(JsonDescribeKind, NamesEachKind) {
  EXPECT_EQ(describe_kind(Json::object()), "map");
  EXPECT_EQ(describe_kind(Json::array()), "sequence");
  // A string is shown quoted with its inner quote escaped. Numbers and booleans are shown in
  // backquotes, while containers and null give only their kind.
  EXPECT_EQ(describe_kind("a\"b"), R"(string "a\"b")");
  EXPECT_EQ(describe_kind(5), "integer `5`");
  EXPECT_EQ(describe_kind(-5), "integer `-5`");
  EXPECT_EQ(describe_kind(1.5), "floating point `1.5`");
  EXPECT_EQ(describe_kind(true), "boolean `true`");
  EXPECT_EQ(describe_kind(nullptr), "null");
}

TEST(JsonDump, CompactAndPrettyFormsNeverThrowOnBadUtf8) {
  Json v = {{"b", 1}, {"a", {true, nullptr}}, {"s", "中"}};
  // Json sorts keys on output, while OrderedJson below keeps insertion order.
  EXPECT_EQ(dump_compact(v), R"({"a":[true,null],"b":1,"s":"中"})");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"s\": \"中\"\n}");

  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump_compact(o), R"({"z":1,"a":2})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": 2\n}");

  Json bad = {{"p", std::string("x\xFFy")}};
  // Invalid UTF-8 in a string is written as U+FFFD instead of making the dump throw.
  EXPECT_EQ(dump_compact(bad), "{\"p\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(dump_pretty(Json("\xC0")), "\"\xEF\xBF\xBD\"");
}

// Long lists are read element by element: each goes to the sink when it is
// complete, the document keeps none, and the sink can stop the parse.
TEST(JsonParse, ItemsGoToTheSinkOneByOne) {
  std::vector<std::string> seen;
  const ItemSink keep = [&](Json&& item) -> std::optional<std::string> {
    seen.push_back(item.dump());
    return std::nullopt;
  };
  // For a root array, each element goes to the sink once it is complete, and the returned value
  // stays an empty array. A duplicate inside an element is still recorded, with that element's
  // index in the pointer.
  auto doc = parse_strict_items(R"([1, {"a": [2, {"b": 3}]}, "x", [], {"k": 1, "k": 2}])", keep);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->value, Json::array());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"({"a":[2,{"b":3}]})", R"("x")", "[]", R"({"k":2})"}));
  EXPECT_EQ(doc->duplicate_keys, std::vector<std::string>{"/4/k"});

  seen.clear();
  // A root that is not an array is read whole, and the sink is never called.
  auto object = parse_strict_items(R"({"a": [1, 2]})", keep);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->value, Json::parse(R"({"a": [1, 2]})"));
  EXPECT_TRUE(seen.empty());

  std::size_t count = 0;
  auto stopped = parse_strict_items("[1, 2, 3, 4]", [&](Json&&) -> std::optional<std::string> {
    // Returning a string from the sink stops the parse with that string as the error. A count of 3
    // shows the fourth element was never delivered.
    if (++count == 3) return std::string("enough");
    return std::nullopt;
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "enough");
  EXPECT_EQ(count, 3u);
  // An array cut short fails, even though its complete elements have already gone to the sink.
  EXPECT_FALSE(parse_strict_items("[1, 2", keep).ok());
}

}  // namespace
}  // namespace zarn::json
