/*
 * Checks PushParser, which reads JSON fed in pieces and reports each value, key and container edge
 * to a PushHandler, against parse_strict reading the same text whole. WholeDocument rebuilds the
 * full tree from those events, so a parse in pieces can be compared value for value. read_pieces
 * feeds each piece in order, then calls finish, and stops at the first error. The tests cover
 * every split point, byte-by-byte feeding, the same accept and refuse set as parse_strict,
 * byte-numbered error messages, the depth cap, a failure that stays, handler limits on text
 * length, and a cap on number length.
 */
#include "text/json_push.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.hpp"

namespace zarn::json {
namespace {

// Builds the whole document from the events, as a reader that keeps
// everything would (a repeated key: the later value).
class WholeDocument final : public PushHandler {
 public:
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(std::int64_t v) override { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) override { return put(Json(v)); }
  bool number_float(double v) override { return put(Json(v)); }
  bool string(std::string& v) override { return put(Json(v)); }
  // The key is only stored here. The next value placed into an object goes under it.
  bool key(std::string& k) override {
    key_ = k;
    return true;
  }
  bool start_object() override { return open(Json::object()); }
  bool start_array() override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The flag argument is ignored and room_ is returned. nullopt means texts are checked but not
  // gathered, and the handler receives them empty.
  std::optional<std::size_t> text_room(bool) override { return room_; }
  // Returning true lets the parse go on with the text handed over empty. Returning false stops the
  // parse, and the feed then fails with an empty message.
  bool text_too_long() override { return go_on_; }

  // Texts gathered up to `room` bytes (nullopt: none); a longer one stops
  // the read, or with `go_on` is handed over empty.
  void limit_texts(std::optional<std::size_t> room, bool go_on = false) {
    room_ = room;
    go_on_ = go_on;
  }
  Json root;

 private:
  // With no open container, the value becomes the root. An array gets it appended, and an object
  // gets it under key_, so a repeated key overwrites and the later value wins. The returned
  // pointer stays usable while the child is open, because the parent gets nothing new until the
  // child's end event pops it.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    top[key_] = std::move(v);
    return &top[key_];
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    open_.push_back(place(std::move(v)));
    return true;
  }
  // Pops without checking, so this relies on the parser sending balanced start and end events.
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  std::string key_;
  // The default room is the largest size_t, so every text is gathered unless limit_texts is
  // called.
  std::optional<std::size_t> room_ = std::numeric_limits<std::size_t>::max();
  bool go_on_ = false;
};

Result<Json> read_pieces(const std::vector<std::string_view>& pieces) {
  WholeDocument doc;
  PushParser parser(doc);
  for (std::string_view piece : pieces) {
    // Errors are copied out as they are, so a test can compare messages exactly.
    if (auto r = parser.feed(piece); !r.ok()) return Error{r.error()};
  }
  if (auto r = parser.finish(); !r.ok()) return Error{r.error()};
  return std::move(doc.root);
}

// One-byte pieces put a piece boundary inside every token, escape and multi-byte character.
Result<Json> read_byte_by_byte(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size(); ++i) pieces.push_back(text.substr(i, 1));
  return read_pieces(pieces);
}

// Mixes surrogate-pair and other escapes, escaped quotes in a key, non-ASCII keys and texts, the
// largest u64, negative zero, upper-case exponents and nested arrays of objects. Each of these
// gets split somewhere by the cuts below.
constexpr std::string_view kSample = R"({"proxies": {
  "GLOBAL": {"type": "Selector", "now": "Proxy", "all": ["DIRECT", "Proxy", "香港 01"], "udp": true},
  "香港 01": {"type": "Trojan", "udp": false, "history": [{"time": "2024-01-01T00:00:00Z", "delay": 120},
             {"delay": 0}, {"delay": 87}], "extra": {"https://a.example/204": {"history": [{"delay": 3}]}}},
  "J\u0050 \"02\"": {"history": [{"delay": -1.5e2}, {"delay": 18446744073709551615}], "n": [null, true, false]},
  "\uD83C\uDDEF\uD83C\uDDF5": {"history": [{"delay": -0}, {"delay": 1E2}], "e": "\u0000\b\f\n\r\t\/\\"}
}})";

TEST(JsonPushParser, AnySplitOfADocumentReadsTheSame) {
  auto whole = parse_strict(kSample);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // The cut runs from 0 to the full size, inclusive, so an empty first piece and an empty last
  // piece are both tried.
  for (std::size_t cut = 0; cut <= kSample.size(); ++cut) {
    auto split = read_pieces({kSample.substr(0, cut), kSample.substr(cut)});
    ASSERT_TRUE(split.ok()) << cut << ": " << split.error();
    ASSERT_EQ(*split, whole->value) << "cut at " << cut;
  }
  for (std::size_t a = 1; a < kSample.size(); a += 5) {
    // b starts at a, so the middle piece can be empty. The steps of 5 and 11 keep the number of
    // pairs small while still reaching cuts all over the text.
    for (std::size_t b = a; b < kSample.size(); b += 11) {
      auto three = read_pieces({kSample.substr(0, a), kSample.substr(a, b - a), kSample.substr(b)});
      ASSERT_TRUE(three.ok()) << a << "," << b << ": " << three.error();
      ASSERT_EQ(*three, whole->value) << a << "," << b;
    }
  }
}

TEST(JsonPushParser, AcceptsAndRefusesWhatTheWholeTextReaderDoes) {
  const std::string_view texts[] = {
      // accepted
      "0", "-0", "1.5", "-2.5e-3", "1E+2", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e-400",
      " {\"a\": [1, -2, 3.5, true, false, null, \"x\"]} \n", "\"\\u0000\\b\\f\\n\\r\\t\\/\\\\\\\"\"",
      "\"\\uD83D\\uDE00 \\u00e9 \\u4E2D\"", "\"\xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"", "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF [1]", "[]", "{}", "[[],{}]", "{\"a\":1,\"a\":2}", "\"\xF4\x8F\xBF\xBF\"",
      "\"\xEE\x80\x80\"",
      // refused
      "", "   ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "// c\n{}", "NaN", "'x'", "\"a\xFF\"",
      "{\"k\xC0\x80\":1}", "\"\xED\xA0\x80\"", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\u0041\"",
      "\"\\udc00\"", "\"tab\there\"", "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "1e400",
      "-1e400", "1e400x", "tru", "truex", "nul", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[", "{\"a\"",
      "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\xEF\xBB{}", "\xEF{}", "{}\xEF\xBB\xBF",
      "\"\xC2\"", "\"\xE0\x80\x80\"", "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\x80\"", "[1,,2]", "]", "[}", "{]", "\"a\"\"b\"", "true false", "\x01", "[\"\x1F\"]",
      std::string_view("{}\0x", 4), std::string_view("[1]\0", 4), std::string_view("\"\0\"", 3),
  };
  for (std::string_view text : texts) {
    auto strict = parse_strict(text);
    auto pushed = read_pieces({text});
    auto bytes = read_byte_by_byte(text);
    // Accepting or refusing must match parse_strict whether the text is fed whole or byte by byte.
    ASSERT_EQ(pushed.ok(), strict.ok()) << "[" << text << "] " << (pushed.ok() ? "" : pushed.error());
    ASSERT_EQ(bytes.ok(), strict.ok()) << "[" << text << "] " << (bytes.ok() ? "" : bytes.error());
    if (!strict.ok()) continue;
    EXPECT_EQ(*pushed, strict->value) << text;
    EXPECT_EQ(*bytes, strict->value) << text;
    // Comparing types as well catches a number read as signed where the whole-text reader gave
    // unsigned or float.
    EXPECT_EQ(pushed->type(), strict->value.type()) << text;  // unsigned, signed or float as there
  }
}

// Byte numbers start at 1 and name the offending byte, or one past the end when text runs out.
// "[1, 2" is 5 bytes, so it is reported at byte 6, and "" at byte 1. Byte-by-byte feeding must
// give the same number, so the count carries across pieces.
TEST(JsonPushParser, SyntaxErrorsSayWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{\"a\": tru }", "第 10 字节: 无效的字面量，应为 true"},
      {"[1, 2", "第 6 字节: 文本在值结束前中断"},
      {"", "第 1 字节: 没有任何内容"},
      {"[1 2]", "第 4 字节: 应为 ',' 或 ']'，却是 '2'"},
      {"{} x", "第 4 字节: 值后有多余的内容 'x'"},
      {"{\"a\" 1}", "第 6 字节: 应为 ':'，却是 '1'"},
      {"\"a\nb\"", "第 3 字节: 文本中有未转义的控制字符 0x0A"},
      {"\"\xFF\"", "第 2 字节: 无效的 UTF-8"},
      {"1e400", "第 6 字节: 数字超出范围: 1e400"},
      {"[1.]", "第 4 字节: 无效的数字"},
      {"\"\\\xFF\"", "第 3 字节: 无效的转义: 反斜杠后是 0xFF"},  // messages stay UTF-8
      {"\"\\q\"", "第 3 字节: 无效的转义: 反斜杠后是 'q'"},
  };
  for (const auto& c : cases) {
    for (auto r : {read_pieces({c.text}), read_byte_by_byte(c.text)}) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonPushParser, RefusesDeepInputAtTheWholeTextReadersDepth) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // kMaxDepth levels are accepted.
  EXPECT_TRUE(read_byte_by_byte(nested(kMaxDepth)).ok());
  auto deep = read_pieces({nested(kMaxDepth + 1)});
  ASSERT_FALSE(deep.ok());
  // One more level fails at byte 129, the bracket that opens the level too many.
  EXPECT_EQ(deep.error(), "第 129 字节: 嵌套层数超过 128");
  // A million open brackets fail at the same byte instead of being read to the end.
  EXPECT_EQ(read_pieces({std::string(1'000'000, '[')}).error(), deep.error());
  std::string objects;
  for (int i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  // Only the message text after the byte number is compared, because each object level takes five
  // bytes.
  EXPECT_NE(read_pieces({objects}).error().find("嵌套层数超过 128"), std::string::npos);
}

TEST(JsonPushParser, AFailureStaysAndLaterPiecesAreRefused) {
  WholeDocument doc;
  PushParser parser(doc);
  EXPECT_TRUE(parser.feed("[1, ").ok());
  auto bad = parser.feed("x, 2]");
  ASSERT_FALSE(bad.ok());
  // "[1, " is 4 bytes, so the 'x' at the start of the second piece is byte 5. This shows the byte
  // count carries across feeds.
  EXPECT_EQ(bad.error(), "第 5 字节: 应为值，却是 'x'");
  // Once a feed has failed, later feeds and finish repeat the same error and read nothing more.
  EXPECT_EQ(parser.feed("[]").error(), bad.error());
  EXPECT_EQ(parser.finish().error(), bad.error());
}

TEST(JsonPushParser, TextsAreGatheredOnlyWhenWantedAndWithinTheirRoom) {
  // Not wanted: checked, handed over empty.
  WholeDocument skipping;
  skipping.limit_texts(std::nullopt);
  PushParser quiet(skipping);
  // With no room, texts are still checked but come through empty, including the one of 1 MiB.
  ASSERT_TRUE(quiet.feed(R"(["abc", "\u00e9", ")" + std::string(1 << 20, 'x') + "\"]").ok());
  ASSERT_TRUE(quiet.finish().ok());
  EXPECT_EQ(skipping.root.dump(), R"(["","",""])");
  PushParser still_checked(skipping);
  // Invalid UTF-8 is still refused in a text that is not being gathered.
  EXPECT_FALSE(still_checked.feed("[\"a\xFF\"]").ok());

  // A room of 3 bytes takes "abc" and "é" (2 bytes), not "abcd": the
  // handler stops the read (the reason is the handler's to keep).
  WholeDocument tight;
  // Room counts decoded bytes, so the 6-character escape for "é" takes 2 bytes of the 3. "abcd"
  // needs 4, which is more than 3.
  tight.limit_texts(3);
  PushParser parser(tight);
  EXPECT_TRUE(parser.feed(R"(["abc", "\u00e9", )").ok());
  auto r = parser.feed(R"("abcd"])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "");  // stopped by the handler

  // A handler that goes on gets the long text empty, and the rest read.
  WholeDocument lenient;
  lenient.limit_texts(3, true);
  PushParser on(lenient);
  // Keys are limited too. The 4-byte key "abcd" and the value "abcd" both arrive empty, while "xé"
  // (3 bytes) fits.
  ASSERT_TRUE(on.feed(R"({"abc": "abcd", "abcd": ["xé", "xyz"]})").ok());
  ASSERT_TRUE(on.finish().ok());
  // dump sorts keys, so the emptied key comes before "abc".
  EXPECT_EQ(lenient.root.dump(), R"({"":["xé","xyz"],"abc":""})");
}

TEST(JsonPushParser, NumbersHaveAMostLength) {
  // "0." plus kMaxNumberText - 2 ones is exactly kMaxNumberText characters. One more digit, fed
  // whole, is refused.
  const std::string fits = "0." + std::string(PushParser::kMaxNumberText - 2, '1');
  auto ok = read_byte_by_byte("[" + fits + "]");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE((*ok)[0].is_number_float());
  auto too_long = read_pieces({"[" + fits + "1]"});
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().find("数字过长"), std::string::npos);
}

}  // namespace
}  // namespace zarn::json
