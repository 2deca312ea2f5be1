/*
 * Checks the YAML reader, the quoter and the flow writer only through what they return: a table of
 * plain scalar types, `read_yaml` on whole documents under different `ReadOptions` (`keys`,
 * `item_keys`, `plain_text`, `spans`), its refusal messages, and round trips of `quote` and
 * `write_flow` output back through `read_yaml`. Each test builds its own text inline and inspects
 * the JSON root, the `root_entries` byte spans or the `NodeSpan` list, so no state passes between
 * tests.
 */
#include "text/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zarn::yaml {
namespace {

using json::OrderedJson;

// The table fixes the rules for plain scalars: null only in the lower, capitalised or upper
// spelling ("nULL" stays text), YAML 1.1 words such as yes and on stay texts, "0123" reads as
// decimal 123 while 0o and 0x choose octal and hex, and underscores or colons keep a scalar as
// text.
TEST(YamlScalarTyping, CoreSchemaTable) {
  struct Case {
    const char* plain;
    OrderedJson want;
  } cases[] = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"False", false},
      {"yes", "yes"},  // YAML 1.1 booleans are texts in 1.2
      {"on", "on"},
      {"8443", 8443u},
      {"+8443", 8443u},
      {"-5", -5},
      {"0123", 123u},
      {"0o17", 15u},
      {"0x1F", 31u},
      {"0xZZ", "0xZZ"},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1.0e+300", 1.0e300},
      {"1e", "1e"},
      {".", "."},
      {"::1", "::1"},
      {"<<", "<<"},
      {"1_000", "1_000"},
      {"12:30", "12:30"},
  };
  for (const auto& c : cases) {
    const OrderedJson got = type_plain_scalar(c.plain);
    EXPECT_EQ(got, c.want) << c.plain;
    // The type is compared as well because OrderedJson equality treats numbers of different kinds
    // as equal (8443 signed and unsigned, 1000 and 1000.0); this pins non-negative integers to
    // unsigned and exponents to floats.
    EXPECT_EQ(got.type(), c.want.type()) << c.plain;
  }
  // Infinity and NaN stay out of the table because NaN never equals itself, so EXPECT_EQ could not
  // match it.
  EXPECT_TRUE(std::isinf(type_plain_scalar("-.inf").get<double>()));
  EXPECT_TRUE(std::isnan(type_plain_scalar(".NaN").get<double>()));
  // Twenty digits is past the uint64 maximum above, and the value falls back to a float instead of
  // being refused.
  EXPECT_TRUE(type_plain_scalar("99999999999999999999").is_number_float());
}

TEST(YamlRead, QuotedAndBlockScalarsAreText) {
  // Single and double quotes, a !!str tag, a block scalar and the bare "!" tag all give text; only
  // the untagged plain 7 under e becomes a number. The "|" block keeps its final newline, hence
  // "7\n".
  auto doc = read_yaml("a: '123'\nb: \"true\"\nc: !!str 5\nd: |\n  7\ne: 7\nf: ! 8\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["a"], "123");
  EXPECT_EQ(doc->root["b"], "true");
  EXPECT_EQ(doc->root["c"], "5");
  EXPECT_EQ(doc->root["d"], "7\n");
  EXPECT_EQ(doc->root["e"], 7u);
  EXPECT_EQ(doc->root["f"], "8");
  EXPECT_TRUE(doc->root_is_mapping);
}

TEST(YamlRead, KeepsKeyOrderAndNesting) {
  auto doc = read_yaml("proxies:\n  - {name: b, type: ss, port: 1}\n  - name: a\n    opts: [1, x]\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The dump shows that flow and block mappings both keep their keys in the order written (name,
  // type, port), not sorted.
  EXPECT_EQ(doc->root.dump(),
            R"({"proxies":[{"name":"b","type":"ss","port":1},{"name":"a","opts":[1,"x"]}]})");
}

// Each refusal is matched on a fragment of its error, so the text around that fragment may change;
// duplicate keys are refused inside flow mappings too, as are a second document and a list used as
// a key.
TEST(YamlRead, Refusals) {
  struct Case {
    const char* text;
    const char* want_in_error;
  } cases[] = {
      {"a: 1\na: 2\n", "YAML 键重复: a"},
      {"p:\n  - {x: 1, x: 2}\n", "YAML 键重复: x"},
      {"a: [1\n", "第 "},
      {"a: 1\n---\nb: 2\n", "多个文档"},
      {"a: *nope\n", "未定义的别名"},
      {"? [a]\n: 1\n", "不支持以集合作为 YAML 键"},
  };
  for (const auto& c : cases) {
    auto doc = read_yaml(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_NE(doc.error().find(c.want_in_error), std::string::npos) << c.text << " → " << doc.error();
  }
}

TEST(YamlRead, DepthIsCapped) {
  // One level under kMaxDepth still reads; ten thousand levels must come back as an error that
  // mentions nesting.
  const std::string ok = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(read_yaml(ok).ok());
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto doc = read_yaml(deep);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("嵌套"), std::string::npos);
}

TEST(YamlRead, OnlyKeyKeepsOneRootValueAndItsAnchors) {
  ReadOptions only;
  only.keys = {"proxy-groups"};
  // Only proxy-groups is kept, yet *hk, whose anchor sits under the dropped proxies, still
  // resolves, and root_entries still lists all three root keys.
  auto doc = read_yaml("proxies:\n  - &hk {name: HK}\nproxy-groups:\n  - {name: P, proxies: [*hk]}\nrules: [a]\n",
                       only);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(), R"({"proxy-groups":[{"name":"P","proxies":[{"name":"HK"}]}]})");
  ASSERT_EQ(doc->root_entries.size(), 3u);

  // item_keys: only these keys of each list item; deeper maps untouched.
  ReadOptions rows;
  rows.keys = {"proxies"};
  rows.item_keys = {{"proxies", {"name", "type"}}};
  // Mapping items keep only name and type, in document order; the item 7 is kept unchanged,
  // {server: t} becomes {}, the nested opts.name is not taken, and "other" is dropped by keys.
  doc = read_yaml("proxies:\n  - {name: a, server: s, opts: {name: x, k: 1}, type: ss}\n  - 7\n"
                  "  - {server: t}\nother: {name: b, k: 2}\n",
                  rows);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(), R"({"proxies":[{"name":"a","type":"ss"},7,{}]})");
}

TEST(YamlRead, RootEntriesAreByteSpans) {
  // A BOM, multi-byte text and CRLF before the key: offsets are bytes.
  const std::string text =
      "\xEF\xBB\xBFname: \"香港 🇭🇰\"\r\nproxies:\r\n  - a\r\n  - {b: 1} # c\r\n\r\n# next\r\nrules:\n"
      "empty:\nlast: x";
  // The BOM is three bytes, so the first span starts at byte 3. Spans end before a trailing
  // comment and the CRLF, blank and comment lines belong to no entry, a key with no value spans
  // only "key:", and the last entry runs to the end of the text without a newline.
  auto doc = read_yaml(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto& e = doc->root_entries;
  ASSERT_EQ(e.size(), 5u);
  auto span = [&](std::size_t i) { return text.substr(e[i].begin, e[i].end - e[i].begin); };
  EXPECT_EQ(span(0), "name: \"香港 🇭🇰\"");
  EXPECT_EQ(span(1), "proxies:\r\n  - a\r\n  - {b: 1}");
  EXPECT_EQ(span(2), "rules:");
  EXPECT_EQ(span(3), "empty:");
  EXPECT_EQ(span(4), "last: x");
  EXPECT_EQ(e[1].column, 0u);
}

// Merge keys as the core's reader takes them: explicit keys win wherever
// they stand, earlier sources win over later ones, "<<" twice is a repeated
// key, and a quoted "<<" is an ordinary key.
TEST(YamlRead, MergeKeys) {
  struct Case {
    const char* text;
    const char* want;  // the value of "x" as JSON; nullptr: refused
  } cases[] = {
      {"b: &b {k: 1, j: 2}\nx: {k: 0, <<: *b}\n", R"({"k":0,"j":2})"},
      {"b: &b {k: 1}\nc: &c {k: 2, m: 3}\nx: {<<: [*b, *c]}\n", R"({"k":1,"m":3})"},
      {"x:\n  <<: {type: select}\n  name: G\n", R"({"name":"G","type":"select"})"},
      {"x: {'<<': {k: 1}}\n", R"({"<<":{"k":1}})"},
      {"b: &b {k: 1}\nx: {<<: *b, <<: *b}\n", nullptr},
      {"x: {<<: 5}\n", nullptr},
      {"x: {<<: [{a: 1}, 2]}\n", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = read_yaml(c.text);
    // A null want marks a case that read_yaml must refuse: a repeated "<<", a merge of a scalar,
    // or a list that holds a non-mapping.
    if (c.want == nullptr) {
      EXPECT_FALSE(doc.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(doc.ok()) << c.text << doc.error();
    EXPECT_EQ(doc->root["x"].dump(), c.want) << c.text;
  }
}

TEST(YamlRead, KeysAndItemKeysPerRootKey) {
  ReadOptions options;
  options.keys = {"proxies", "proxy-groups"};
  options.item_keys = {{"proxies", {"name"}}};
  auto doc = read_yaml("proxies:\n  - {name: a, type: ss}\nproxy-groups:\n  - {name: G, type: select}\n"
                       "rules: [x]\n",
                       options);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(),
            R"({"proxies":[{"name":"a"}],"proxy-groups":[{"name":"G","type":"select"}]})");
}

TEST(YamlRead, PlainTextKeepsPlainScalarsAsWritten) {
  ReadOptions text;
  text.plain_text = true;
  // With plain_text on, plain scalars stay as written ("0x10", "1.50", "-"); only ~ and null still
  // become null, and a quoted '' stays an empty text.
  auto doc = read_yaml("a: [0x10, yes, true, 1.50, ~, '', null, \"5\", -]\n", text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["a"].dump(), R"(["0x10","yes","true","1.50",null,"",null,"5","-"])");
}

// Spans of chosen nodes: byte offsets in the text (multi-byte text before
// them), anchors, aliases, flow and empty values, a mapping value's key end.
TEST(YamlRead, SpansOfChosenNodes) {
  const std::string text =
      "名: 🇭🇰\nq: &q DOMAIN,q,DIRECT\nproxy-groups:\n  - name: A\n    proxies: &l\n      - 香港\n"
      "      - B # c\n  - {name: B, proxies: [x, y]}\n  - name: C\n    proxies:\n  - {name: D, proxies: *l}\n"
      "rules:\n  - *q\n  - 'DOMAIN,b,A'   # note\n  - &r MATCH,A\n";
  ReadOptions options;
  options.keys = {"rules"};
  // Patterns are numbered by their position in options.spans. Spans under proxy-groups are
  // reported even though keys keeps only rules, so spans do not depend on keys.
  options.spans = {{"proxy-groups", "*", "proxies"}, {"rules", "*"}};
  auto doc = read_yaml(text, options);
  ASSERT_TRUE(doc.ok()) << doc.error();
  auto cut = [&](std::size_t a, std::size_t b) { return text.substr(a, b - a); };
  std::vector<std::string> got;
  for (const NodeSpan& s : doc->spans) {
    std::string row = std::to_string(s.pattern) + ":" + std::to_string(s.index) + " [" +
                      cut(s.begin, s.end) + "]";
    if (s.pattern == 0) row += " after key [" + cut(s.key_end, s.begin) + "]";
    if (!s.anchor.empty()) row += " &" + s.anchor;
    if (s.alias) row += " alias";
    if (s.flow) row += " flow";
    if (s.empty) row += " empty";
    got.push_back(row);
  }
  // Index counts the items of the list: C has no value, so its span is empty with key_end equal to
  // begin; the block list under A ends before " # c", and an anchor or alias is part of its span.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0:0 [&l\n      - 香港\n      - B] after key [ ] &l",
                     "0:1 [[x, y]] after key [ ] flow",
                     "0:2 [] after key [] empty",
                     "0:3 [*l] after key [ ] alias",
                     "1:0 [*q] alias",
                     "1:1 ['DOMAIN,b,A']",
                     "1:2 [&r MATCH,A] &r",
                 }));
  // The span of rule 0 shows the alias *q, while the root value holds the anchored text it stands
  // for.
  EXPECT_EQ(doc->root["rules"][0], "DOMAIN,q,DIRECT");
}

// kAnyKey matches every key of a mapping (and names it in the span); "*"
// only sequence indexes, so a mapping where a list was asked for, or a
// list where a mapping was, gives no span.
TEST(YamlRead, SpansUnderAnyKey) {
  const std::string text =
      "x: &l [DOMAIN,d,V]\nsub-rules:\n  s1:\n    - DOMAIN,a,X\n    - MATCH,DIRECT\n"
      "  \"s 2\": [MATCH,Y]\n  s3: {k: [DOMAIN,b,Z]}\n  s4: *l\nother: [[DOMAIN,c,W]]\n";
  ReadOptions options;
  options.keys = {"sub-rules"};
  options.spans = {{"sub-rules", std::string(kAnyKey), "*"}, {"other", std::string(kAnyKey), "*"}};
  auto doc = read_yaml(text, options);
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> got;
  for (const NodeSpan& s : doc->spans) {
    got.push_back(std::to_string(s.pattern) + " " + s.key + ":" + std::to_string(s.index) + " [" +
                  text.substr(s.begin, s.end - s.begin) + "]");
  }
  // "s 2" is named without its quotes, and the flow list [MATCH,Y] splits at the comma into two
  // items. s4's list is reached only through an alias, so its items give no span.
  EXPECT_EQ(got, (std::vector<std::string>{"0 s1:0 [DOMAIN,a,X]", "0 s1:1 [MATCH,DIRECT]",
                                           "0 s 2:0 [MATCH]", "0 s 2:1 [Y]"}));
}

// The escaper's promise: whatever the text, the quoted form reads back as
// exactly that text, as a value and as a key, on one line.
TEST(YamlQuote, RoundTripsHostileTexts) {
  const std::string texts[] = {
      "a\nexternal-controller: 0.0.0.0:1",
      "yes",
      "0123",
      "::1",
      "<<",
      "a\x7f" "b",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xEF\xBB\xBF" "x",
      "\xEF\xBF\xBE\xEF\xBF\xBF",
      "\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0",
      std::string("nul\0byte", 8),
      "tab\tcr\rquote\"back\\slash",
      "🇭🇰 香港 01",
      "#not a comment",
      "- [x]: {y}",
      "",
      " lead and trail ",
  };
  for (const auto& t : texts) {
    const std::string q = quote(t);
    // The quoted form has no newline, so quoting a text can never add a line such as the injected
    // key in the first case.
    EXPECT_EQ(q.find('\n'), std::string::npos) << q;
    // The same quoted form is read both as a value and as a key, and both must give back the
    // original bytes.
    auto doc = read_yaml("v: " + q + "\n" + q + ": 1\n");
    ASSERT_TRUE(doc.ok()) << q << ": " << doc.error();
    EXPECT_EQ(doc->root["v"], t) << q;
    EXPECT_TRUE(doc->root.contains(t)) << q;
  }
  // Control bytes and DEL are escaped as \x with upper-case hex, and a byte that is not valid
  // UTF-8 is written as the three bytes shown instead of being copied through.
  EXPECT_EQ(quote("a\x01" "b\x7f"), R"("a\x01b\x7F")");
  EXPECT_EQ(quote("\xff"), "\"\xEF\xBF\xBD\"");
}

TEST(YamlFlow, WritesValuesThatReadBackTheSame) {
  const auto v = OrderedJson::parse(
      R"({"s":"x","i":-3,"u":18446744073709551615,"f":1e300,"g":0.1,"h":443.5,"b":false,"n":null,)"
      R"("a":[1,"2",[]],"o":{"k":{"z":"<<"}},"e":{}})");
  std::string out;
  write_flow(v, out);
  // 1e300 must be written as "1.0e+300", the form the scalar table reads back as a float.
  EXPECT_NE(out.find("1.0e+300"), std::string::npos) << out;
  auto doc = read_yaml("v: " + out + "\n");
  ASSERT_TRUE(doc.ok()) << out << ": " << doc.error();
  EXPECT_EQ(doc->root["v"], v) << out;
}

}  // namespace
}  // namespace zarn::yaml
