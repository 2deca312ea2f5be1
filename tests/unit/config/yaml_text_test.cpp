/*
 * Checks the line-level YAML editing helpers: inserting a block of lines under a top-level
 * section, dropping rule lines that start with GEOIP, trimming line ends, and splitting and
 * joining configuration text. Each test compares whole line lists or strings, so any change in
 * placement, indentation or line-ending handling shows up as a full mismatch.
 */
#include "config/yaml_text.hpp"

#include <gtest/gtest.h>

#include "text/utf8.hpp"

#include <string>
#include <vector>

namespace zarn::config {
namespace {

using TextLines = std::vector<std::string>;

// Six lines forming one sequence entry with a nested list; indented() shifts all of them by the
// same amount, so expected output can be built for any section indent.
const TextLines kItems = {"- name: probe", "  type: select", "  proxies:", "    - DIRECT",
                      "  hidden: true", "  url: http://127.0.0.1/"};

// The six probe lines with `indent` spaces in front of each.
TextLines indented(std::size_t indent) {
  TextLines out;
  for (const std::string& item : kItems) out.push_back(std::string(indent, ' ') + item);
  return out;
}

// Flattens several line lists into one in argument order, so an expected file reads as the part
// before, the inserted items, then the part after.
TextLines concat(std::initializer_list<TextLines> parts) {
  TextLines out;
  for (const TextLines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(YamlInsertIntoSection, PlacesItemsAtTheSectionsIndent) {
  struct Case {
    const char* name;
    TextLines in;
    TextLines want;
  };
  // Each expectation puts the items right under the header, ahead of existing entries, at the
  // indent of the first non-blank, non-comment line below it. A dash entry's column is kept (0, 4,
  // 6), while a mapping entry or an empty section gives two spaces. An absent section gets a new
  // header at the end. Only a column-0 key matches, and trailing spaces or a comment after the
  // colon still count as an empty header.
  const Case cases[] = {
      {"missing section is appended with two spaces", {"mode: rule", "proxies: []"},
       concat({{"mode: rule", "proxies: []", "listeners:"}, indented(2)})},
      {"column-0 entries get column-0 items", {"listeners:", "- name: a", "x: 1"},
       concat({{"listeners:"}, indented(0), {"- name: a", "x: 1"}})},
      {"four-space entries get four spaces", {"listeners:", "    - name: a"},
       concat({{"listeners:"}, indented(4), {"    - name: a"}})},
      {"comment on the header line counts as empty", {"listeners: # none yet", "x: 1"},
       concat({{"listeners: # none yet"}, indented(2), {"x: 1"}})},
      {"blank and comment lines before the first entry are passed over",
       {"listeners:", "", "  # c", "      - name: a"},
       concat({{"listeners:"}, indented(6), {"", "  # c", "      - name: a"}})},
      {"mapping entries give two spaces", {"listeners:", "    key: v"},
       concat({{"listeners:"}, indented(2), {"    key: v"}})},
      {"indented key of the same name is not the section",
       {"other:", "  listeners:", "    - name: a"},
       concat({{"other:", "  listeners:", "    - name: a", "listeners:"}, indented(2)})},
      {"trailing white space after the header", {"listeners:   ", "  - name: a"},
       concat({{"listeners:   "}, indented(2), {"  - name: a"}})},
      {"section at the very end", {"x: 1", "listeners:"},
       concat({{"x: 1", "listeners:"}, indented(2)})},
  };
  for (const Case& c : cases) {
    TextLines lines = c.in;
    EXPECT_TRUE(insert_into_section(lines, "listeners", kItems)) << c.name;
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

// A header with an inline flow value such as [] or {} cannot take block items, so the call returns
// false and the lines stay untouched.
TEST(YamlInsertIntoSection, InlineValueLeavesLinesUnchanged) {
  for (const TextLines& in : {TextLines{"listeners: []", "- name: a"}, TextLines{"listeners: {}"},
                          TextLines{"listeners: [ {name: x} ] # c"}}) {
    TextLines lines = in;
    EXPECT_FALSE(insert_into_section(lines, "listeners", kItems)) << in[0];
    EXPECT_EQ(lines, in);
  }
}

TEST(YamlInsertIntoSection, HeaderNeedsTheExactName) {
  // "proxy-groups-extra:" does not begin with "proxy-groups:".
  TextLines lines = {"proxy-groups-extra:", "  - a", "proxy-groups:", "  - name: G"};
  // The span holds only the first probe line, so one line is inserted at the two-space indent of
  // the existing entry.
  ASSERT_TRUE(insert_into_section(lines, "proxy-groups", {kItems.data(), 1}));
  EXPECT_EQ(lines, (TextLines{"proxy-groups-extra:", "  - a", "proxy-groups:", "  - name: probe",
                          "  - name: G"}));
}

TEST(YamlDropGeoipRules, RemovesOnlyGeoipRuleLines) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A line is dropped when, after leading spaces, any run of dashes and an optional quote, it
  // starts with upper-case GEOIP and a comma. In these cases the result is joined with LF and has
  // no final newline.
  const Case cases[] = {
      {"plain, quoted and double-quoted",
       "rules:\n  - GEOIP,CN,DIRECT\n  - 'GEOIP,LAN,DIRECT'\n  - \"GEOIP,US,P\"\n  - MATCH,P",
       "rules:\n  - MATCH,P"},
      {"several leading dashes", "  --- GEOIP,CN,DIRECT\n-GEOIP,CN,X\nGEOIP,CN,Y\nok", "ok"},
      {"kept: SRC-GEOIP, lower case, GEOIP later in the text, no comma",
       "  - SRC-GEOIP,CN,DIRECT\n  - geoip,cn,DIRECT\n  - AND,((GEOIP,CN)),DIRECT\n  - GEOIP",
       "  - SRC-GEOIP,CN,DIRECT\n  - geoip,cn,DIRECT\n  - AND,((GEOIP,CN)),DIRECT\n  - GEOIP"},
      {"CR LF in, LF out, no final LF", "a\r\n  - GEOIP,CN,DIRECT\r\nb\r\n", "a\nb"},
      {"blank lines are kept", "a\n\n  - GEOIP,CN,D\n\nb", "a\n\n\nb"},
      {"nothing left", "- GEOIP,CN,DIRECT\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_geoip_rules(c.in), c.want) << c.name;
}

TEST(YamlTrimLine, StartAndEndAgreeWithUnicodeTrim) {
  const std::string_view cases[] = {
      "", " ", "\t\r\n", "a", " a ", "\ta b\v", "\xC2\xA0" "a\xC2\xA0", " \xC2\xA0 a \xE3\x80\x80 ",
      "a\xC2\xA0", "\xE2\x80\xA8", " \xFF ", "a \xC2", "\xC2 a", " \xE3\x80", "节点 ", " - x\xC2\x85",
  };
  // Each one-sided trim must remove exactly what text::trim removes on its side, including
  // non-breaking and ideographic spaces, and must agree with it on malformed or cut-off UTF-8
  // input.
  for (std::string_view c : cases) {
    const std::string_view start = trim_line_start(c);
    const std::string_view end = trim_line_end(c);
    EXPECT_TRUE(c.ends_with(start) && start.starts_with(text::trim(c))) << text::debug_quote(c);
    EXPECT_TRUE(c.starts_with(end) && end.ends_with(text::trim(c))) << text::debug_quote(c);
  }
}

TEST(YamlLines, SplitAndJoin) {
  // CR LF and LF both end a line, and a final newline adds no empty line; joining uses LF with
  // nothing after the last line, so an empty list gives an empty string.
  const TextLines lines = split_config_lines("a\r\nb\n\nc\n");
  EXPECT_EQ(lines, (TextLines{"a", "b", "", "c"}));
  EXPECT_EQ(join_config_lines(lines), "a\nb\n\nc");
  EXPECT_EQ(join_config_lines(TextLines{}), "");
}

}  // namespace
}  // namespace zarn::config
