/*
 * Checks how the generator writes the rules section of a config: one rule item as a YAML list
 * line, catch-all detection, the proxy group the catch-all points to, the fenced prepend and
 * append rules, which settings texts may be written, how a rule splits into type, payload and
 * target, and which subscription lines can be read alone. The helpers feed a subscription text to
 * the generator, cut the rules block out of its output and, for target tests, keep only its last
 * line. Expected text is written out in full, so any change in quoting, order or markers shows up
 * as a mismatch.
 */
#include "config/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/engine.hpp"
#include "config/yaml_scalar.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

using Lines = std::vector<std::string_view>;

// Ends every line with a newline, the last one included, so two joined bodies can be concatenated
// into one text with no separator, as Assembly does.
std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The rules block the generator writes for `sub`: "rules:" and the item
// and marker lines after it.
std::string rules_block(const std::string& sub, const HelperSettings& s) {
  const std::string out = generate_mihomo_config(sub, s);
  // With the newline in front, the search matches only a 'rules:' line starting at column 0, not
  // an indented key or one that merely ends in rules:.
  const std::size_t at = out.find("\nrules:\n");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void
  // and this one returns a string.
  EXPECT_NE(at, std::string::npos);
  std::string block = "rules:";
  // at + 8 skips the eight characters of "\nrules:\n". Lines are then taken while they keep the
  // two-space indent of list items and marker comments.
  for (std::string_view line : text::lines(std::string_view(out).substr(at + 8))) {
    // The first line without that indent, such as the next top-level key or a blank line, ends the
    // block.
    if (!line.starts_with("  ")) break;
    block += '\n';
    block += line;
  }
  return block;
}

// The catch-all line written for a subscription made of `body` alone.
std::string match_line(const Lines& body) {
  // Both reject rules are off and the settings lists are cleared, so the block holds only the
  // subscription's rules and the closing catch-all.
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules.clear();
  s.append_rules.clear();
  const std::string block = rules_block(join_lines(body), s);
  // Everything after the last newline is the catch-all line. With no newline, rfind gives npos,
  // npos + 1 wraps to 0, and the whole block comes back.
  return block.substr(block.rfind('\n') + 1);
}

// format_rule_item trims spaces, NBSP and the ideographic space included, drops one '- ' marker
// with the spaces after it, and reads a fully quoted scalar with its escapes. It then writes '  -
// ' and the value. The value is quoted when it holds ': ' or ' #', starts with a quote, '%', '@'
// or '-', ends in a colon, or is a word such as true or 1.2.3.4. The second check formats the
// output again and must get it back unchanged.
TEST(RulesFormat, ItemLineIsTrimmedAndIdempotent) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"DOMAIN,a,DIRECT", "  - DOMAIN,a,DIRECT"},
      {"  - DOMAIN,a,DIRECT  ", "  - DOMAIN,a,DIRECT"},
      {"-   DOMAIN,a,DIRECT", "  - DOMAIN,a,DIRECT"},
      {"- - DOMAIN,a,DIRECT", "  - \"- DOMAIN,a,DIRECT\""},  // only one "- " goes
      {"-DOMAIN,a,DIRECT", "  - \"-DOMAIN,a,DIRECT\""},
      {"'IP-CIDR,1.0.0.0/8,X'", "  - IP-CIDR,1.0.0.0/8,X"},  // a whole quoted scalar
      {"\"DOMAIN,a,\\u0041\"", "  - DOMAIN,a,A"},
      {"DOMAIN-SUFFIX,netflix.com,HK: IPLC", "  - \"DOMAIN-SUFFIX,netflix.com,HK: IPLC\""},
      {"'DOMAIN,a,DIRECT", "  - \"'DOMAIN,a,DIRECT\""},  // unclosed: literal text
      {"%DOMAIN", "  - \"%DOMAIN\""},
      {"@DOMAIN", "  - \"@DOMAIN\""},
      {"DOMAIN,a,Proxy #1", "  - \"DOMAIN,a,Proxy #1\""},
      {"DOMAIN,a,\"q\" \\", "  - DOMAIN,a,\"q\" \\"},
      {"DOMAIN,a,b:", "  - \"DOMAIN,a,b:\""},
      {"true", "  - \"true\""},
      {"1.2.3.4", "  - \"1.2.3.4\""},
      {"\xC2\xA0- MATCH,节点\xE3\x80\x80", "  - MATCH,节点"},
  };
  for (const Case& c : cases) {
    const std::string once = format_rule_item(c.in);
    EXPECT_EQ(once, c.want) << text::debug_quote(c.in);
    EXPECT_EQ(format_rule_item(once), once) << text::debug_quote(c.in);
  }
}

// is_match_rule strips at most one '- ' marker and one level of quoting. The type must then be
// exactly MATCH in upper case, alone or followed by a comma. 'MATCH Proxy', MATCHX, lower case and
// a MATCH in a later field all fail.
TEST(RulesMatch, CatchAllDetection) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"MATCH,Proxy", true},       {"MATCH", true},
      {"  - MATCH,DIRECT", true},  {"'MATCH,Proxy'", true},
      {"\"MATCH\"", true},         {"- 'MATCH,a'", true},
      {"match,Proxy", false},      {"MATCHX,Proxy", false},
      {"MATCH Proxy", false},      {"DOMAIN,MATCH,DIRECT", false},
      {"- - MATCH,a", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_match_rule(c.in), c.want) << c.in;
}

// The catch-all target is the first entry of the top-level proxy-groups section whose name the
// core reads as a usable string. Passed over are reserved names (GLOBAL, DIRECT, REJECT in any
// case), aliases, numbers, nulls, multi-line plain names, names with a comma or a trailing space,
// and unclosed flow items. DIRECT is used when nothing is left. Names are read as YAML values, so
// quotes, escapes, comments, anchors and block scalars are resolved first.
TEST(RulesTarget, FirstUsableProxyGroup) {
  struct Case {
    const char* name;
    Lines body;
    std::string_view want;
  };
  const Case cases[] = {
      {"block style", {"proxy-groups:", "  - name: Proxy", "    type: select"}, "Proxy"},
      {"quoted name", {"proxy-groups:", "  - name: \"🚀 节点选择\""}, "🚀 节点选择"},
      {"flow style", {"proxy-groups:", "  - {name: 'Auto', type: url-test}"}, "Auto"},
      {"quoted key", {"proxy-groups:", "  - {'name': 'B', type: select}"}, "B"},
      {"double-quoted key", {"proxy-groups:", "  - {\"name\": \"C\"}"}, "C"},
      {"reserved names skipped in any case",
       {"proxy-groups:", "  - name: global", "  - name: Direct", "  - name: REJECT",
        "  - name: Real"},
       "Real"},
      {"only reserved names", {"proxy-groups:", "  - name: GLOBAL"}, "DIRECT"},
      {"no proxy-groups section", {"proxies:", "  - name: node1"}, "DIRECT"},
      {"proxies before groups are not groups",
       {"proxies:", "  - name: node1", "proxy-groups:", "  - name: G"}, "G"},
      {"section after the groups is not searched",
       {"proxy-groups:", "  - name: GLOBAL", "listeners:", "  - name: in"}, "DIRECT"},
      {"a longer key ending in name: is not the name",
       {"proxy-groups:", "  - interface-name: eth0", "    name: G"}, "G"},
      {"flow list on the header line", {"proxy-groups: [{name: Inline, type: select}]"}, "Inline"},
      {"column-0 items belong to the section",
       {"proxy-groups:", "- name: GLOBAL", "  type: select", "- name: Col0"}, "Col0"},
      {"empty value tries the next name", {"proxy-groups:", "  - {name: , 'name': Q}"}, "Q"},
      {"plain value in flow ends at a comma or brace", {"proxy-groups:", "  - {name: A B,type: x}"},
       "A B"},
      {"blank and tab lines inside the section",
       {"proxy-groups:", "", "\t- name: Tabbed"}, "Tabbed"},
      // What the core's reader sees, not what a text search finds.
      {"column-0 comment is not a group",
       {"proxy-groups:", "# - name: Disabled", "  # - name: Off", "  - name: On"}, "On"},
      {"quoted name with colon", {"proxy-groups:", "  - name: 'HK: IPLC'"}, "HK: IPLC"},
      // The core splits rules at commas: such a group is no rule target.
      {"quoted name with comma in flow", {"proxy-groups:", "  - {name: 'HK, Fast', type: select}"},
       "DIRECT"},
      {"name with a space at its end", {"proxy-groups:", "  - {name: 'HK ', type: select}", "  - name: US"},
       "US"},
      {"quoted name with hash", {"proxy-groups:", "  - name: 'Proxy #1' # note"}, "Proxy #1"},
      {"single quote doubled", {"proxy-groups:", "  - name: 'It''s'"}, "It's"},
      {"double-quoted escapes", {"proxy-groups:", "  - name: \"A\\tB\\u00e9\""}, "A\tBé"},
      {"plain name loses its comment", {"proxy-groups:", "  - name: HK # fast"}, "HK"},
      {"folded block scalar", {"proxy-groups:", "  - name: >-", "      HK", "      IPLC", "    type: x"},
       "HK IPLC"},
      {"literal block scalar keeps its line end",
       {"proxy-groups:", "  - name: |", "      HK", "    type: x"}, "HK\n"},
      {"folded block scalar with a blank line and a leading blank line",
       {"proxy-groups:", "  - name: >", "", "      A", "      B", "", "      C", "    type: x"},
       "\nA B\nC\n"},
      {"anchor before the name", {"proxy-groups:", "  - name: &n Tagged"}, "Tagged"},
      {"alias name is passed over", {"proxy-groups:", "  - name: *n", "  - name: Next"}, "Next"},
      {"plain name over two lines is passed over",
       {"proxy-groups:", "  - name: HK", "      IPLC", "  - name: Next"}, "Next"},
      {"name that reads as a number or null is passed over",
       {"proxy-groups:", "  - name: 123", "  - name: ~", "  - {name: .5}", "  - name: Next"}, "Next"},
      {"YAML 1.1 words are strings to the core", {"proxy-groups:", "  - name: On"}, "On"},
      {"name key inside the group's list is not the name",
       {"proxy-groups:", "  - type: select", "    proxies:", "      - name: inner", "    name: Outer"},
       "Outer"},
      {"quoted section key", {"\"proxy-groups\":", "  - name: Q"}, "Q"},
      {"unclosed flow item is passed over",
       {"proxy-groups:", "  - {name: A,", "     type: select}", "  - name: B"}, "B"},
      {"a key that only begins with name: is another key",
       {"proxy-groups:", "  - name:x: y", "    type: select", "  - name: Real"}, "Real"},
      {"a section that is a mapping holds no groups",
       {"proxy-groups:", "  x:", "  - name: InMapping"}, "DIRECT"},
      {"merge key first", {"proxy-groups:", "  - <<: *base", "    name: M"}, "M"},
      {"merge key in a flow group", {"proxy-groups:", "  - {name: F, <<: *p}", "  - name: Later"}, "F"},
      {"merge key before the name in flow", {"proxy-groups:", "  - {<<: *p, name: F2}"}, "F2"},
      {"alias name in flow is passed over", {"proxy-groups:", "  - {name: *n, <<: *p}", "  - name: N"},
       "N"},
  };
  // append_scalar sets the quoting of the expected text, so 'MATCH,HK: IPLC' is expected inside
  // double quotes, as MatchProxyFollowsTheFirstGroup also spells out, while a plain name stays
  // bare.
  for (const Case& c : cases) {
    std::string want = "  - ";
    append_scalar(want, "MATCH," + std::string(c.want));
    EXPECT_EQ(match_line(c.body), want) << c.name;
  }
}

// One Assembly case: the subscription's rules lines, the two reject switches, the settings rule
// lists and the exact block expected. An empty want stands for the default-settings block built in
// the loop.
struct BlockCase {
  const char* name;
  Lines rules;
  // These go to block_quic and block_dot. With both on, the expected block opens the prepend fence
  // with the UDP 443 and TCP 853 REJECT rules; the dot switch alone yields only the TCP 853 one.
  bool quic, dot;
  std::vector<std::string> prepend, append;
  std::string_view want;
};

// Proxy is the catch-all's target; 'HK: IPLC' is there for the settings
// rules that name it (a rule the core would refuse, for a group the file
// lacks or for its own sake, is left out).
const Lines kGroupBody = {"proxy-groups:", "  - name: Proxy", "    type: select",
                          "  - name: 'HK: IPLC'", "    type: select"};

// Reject and prepend rules sit inside the PREPEND fence, then come the subscription's rules, then
// the append rules inside the APPEND fence; a fence is written only when it holds something.
// Subscription catch-alls are dropped, except that the last one is kept at the end when the append
// rules hold none. When no catch-all remains, one for the target closes the block. Marker text in
// the subscription drops lines up to the next end marker or to the end.
TEST(RulesBlock, Assembly) {
  const BlockCase cases[] = {
      {"default settings: subscription catch-all replaced by the group",
       {"  - DOMAIN,a,Proxy", "  - MATCH,DIRECT"}, true, true,
       default_prepend_rules(), default_append_rules(), ""},  // checked below
      {"no append rules: the subscription's last catch-all closes",
       {"  - MATCH,First", "  - DOMAIN,a,Proxy", "  - MATCH,Last"}, false, false, {}, {},
       "rules:\n  - DOMAIN,a,Proxy\n  - MATCH,Last"},
      {"no catch-all anywhere: one for the target",
       {"  - DOMAIN,a,Proxy"}, false, false, {}, {},
       "rules:\n  - DOMAIN,a,Proxy\n  - MATCH,Proxy"},
      {"catch-all to DIRECT in the append rules stays as written",
       {"  - MATCH,Sub"}, false, false, {}, {"MATCH,DIRECT"},
       "rules:\n  # === ZOZIDU_DORIZA_APPEND_START ===\n  - MATCH,DIRECT\n"
       "  # === ZOZIDU_DORIZA_APPEND_END ==="},
      {"'- MATCH,Proxy' and a quoted MATCH,Proxy are rewritten",
       {}, false, false, {}, {"- MATCH,Proxy", "'MATCH,Proxy'"},
       "rules:\n  # === ZOZIDU_DORIZA_APPEND_START ===\n  - MATCH,Proxy\n  - MATCH,Proxy\n"
       "  # === ZOZIDU_DORIZA_APPEND_END ==="},
      {"fence in a comment drops up to either end marker",
       {"  - A,1", "  # old === ZOZIDU_DORIZA_PREPEND_START === x", "  - B,2",
        "  # === ZOZIDU_DORIZA_APPEND_END ===", "  - C,3"},
       false, false, {}, {}, "rules:\n  - A,1\n  - C,3\n  - MATCH,Proxy"},
      {"start marker without an end drops the rest",
       {"  - A,1", "  # === ZOZIDU_DORIZA_APPEND_START ===", "  - B,2", "  - MATCH,B"},
       false, false, {}, {}, "rules:\n  - A,1\n  - MATCH,Proxy"},
      {"subscription copies of the reject rules go even when not asked for",
       {"  - AND,((NETWORK,udp),(DST-PORT,443)),REJECT",
        "  - 'AND,((NETWORK,tcp),(DST-PORT,853)),REJECT'", "  - A,1"},
       false, false, {}, {}, "rules:\n  - A,1\n  - MATCH,Proxy"},
      {"comment, blank, empty and null items are not rules",
       {"  # 注释", "", "   ", "  -", "  - ", "  - # x", "  - ''", "  - ~", "  - null # n",
        "  - A,1"},
       false, false, {}, {}, "rules:\n  - A,1\n  - MATCH,Proxy"},
      {"subscription items are read as YAML and written back safely",
       {"  - 'IP-CIDR,1.0.0.0/8,Proxy,no-resolve' # tg", "  - DOMAIN,b,Proxy # ads",
        "  - \"DOMAIN,c,Pro\\x78y\"", "  - DOMAIN,d,HK: IPLC", "  - %TAG,x", "  - MATCH,'Proxy'",
        "  - 'DOMAIN,e", "  - DOMAIN,f,DIRECT", "x: 1"},
       false, false, {}, {},
       "rules:\n  - IP-CIDR,1.0.0.0/8,Proxy,no-resolve\n  - DOMAIN,b,Proxy\n  - DOMAIN,c,Proxy\n"
       "  - \"DOMAIN,d,HK: IPLC\"\n  - \"%TAG,x\"\n  - \"'DOMAIN,e\"\n  - MATCH,'Proxy'"},
      {"a quoted or block scalar over several lines is one rule: its YAML value",
       {"  - \"DOMAIN,a,", "  - DOMAIN,hidden,DIRECT\"", "  - |", "    - DOMAIN,in-block,DIRECT",
        "  - DOMAIN,after,Proxy"},
       false, false, {}, {},
       "rules:\n  - DOMAIN,a, - DOMAIN,hidden,DIRECT\n  - \"- DOMAIN,in-block,DIRECT\\n\"\n"
       "  - DOMAIN,after,Proxy\n  - MATCH,Proxy"},
      {"skipped settings entries", {}, false, false,
       {"# off", "", "  ", "- #x", "DOMAIN,p,DIRECT"}, {"", "#MATCH,DIRECT", "DOMAIN,b,DIRECT"},
       "rules:\n  # === ZOZIDU_DORIZA_PREPEND_START ===\n  - DOMAIN,p,DIRECT\n"
       "  # === ZOZIDU_DORIZA_PREPEND_END ===\n  # === ZOZIDU_DORIZA_APPEND_START ===\n"
       "  - DOMAIN,b,DIRECT\n  # === ZOZIDU_DORIZA_APPEND_END ===\n  - MATCH,Proxy"},
      {"settings entries are trimmed before they are checked and quoted", {}, false, false,
       {"DOMAIN,x,DIRECT\r", "\tDOMAIN,y,DIRECT", "DOMAIN-SUFFIX,netflix.com,HK: IPLC"},
       {"DOMAIN,a: b,DIRECT", "DOMAIN,x #y,DIRECT", "'DOMAIN,a,DIRECT", "%DOMAIN", "@DOMAIN"},
       "rules:\n  # === ZOZIDU_DORIZA_PREPEND_START ===\n  - DOMAIN,x,DIRECT\n"
       "  - DOMAIN,y,DIRECT\n  - \"DOMAIN-SUFFIX,netflix.com,HK: IPLC\"\n"
       "  # === ZOZIDU_DORIZA_PREPEND_END ===\n  # === ZOZIDU_DORIZA_APPEND_START ===\n"
       "  - \"DOMAIN,a: b,DIRECT\"\n  - \"DOMAIN,x #y,DIRECT\"\n"
       "  # === ZOZIDU_DORIZA_APPEND_END ===\n  - MATCH,Proxy"},
      {"reject rules alone are fenced", {}, false, true, {}, {},
       "rules:\n  # === ZOZIDU_DORIZA_PREPEND_START ===\n"
       "  - AND,((NETWORK,tcp),(DST-PORT,853)),REJECT\n"
       "  # === ZOZIDU_DORIZA_PREPEND_END ===\n  - MATCH,Proxy"},
  };
  // Each case starts from the defaults and overrides only the four rule settings, so every other
  // setting stays at its default.
  for (const BlockCase& c : cases) {
    HelperSettings s = default_helper_settings();
    s.block_quic = c.quic;
    s.block_dot = c.dot;
    s.prepend_rules = c.prepend;
    s.append_rules = c.append;
    std::string want(c.want);
    // An empty want marks the default case. Its block is rebuilt from default_prepend_rules()
    // through format_rule_item, so the test follows that list rather than copying it, while the
    // reject rules, GEOIP,CN,DIRECT and MATCH,Proxy are spelled out.
    if (want.empty()) {
      want = "rules:\n  # === ZOZIDU_DORIZA_PREPEND_START ===\n"
             "  - AND,((NETWORK,udp),(DST-PORT,443)),REJECT\n"
             "  - AND,((NETWORK,tcp),(DST-PORT,853)),REJECT\n";
      for (const std::string& r : default_prepend_rules()) want += format_rule_item(r) + "\n";
      want += "  # === ZOZIDU_DORIZA_PREPEND_END ===\n  - DOMAIN,a,Proxy\n"
              "  # === ZOZIDU_DORIZA_APPEND_START ===\n  - GEOIP,CN,DIRECT\n  - MATCH,Proxy\n"
              "  # === ZOZIDU_DORIZA_APPEND_END ===";
    }
    // The subscription text is kGroupBody, then 'rules:', then the case's lines, each ended with a
    // newline by join_lines.
    EXPECT_EQ(rules_block(join_lines(kGroupBody) + "rules:\n" + join_lines(c.rules), s), want)
        << c.name;
  }
}

// The reject rules are off and the prepend list is cleared, but the default append rules stay. The
// append list's MATCH,Proxy is therefore written with the first usable group: GLOBAL is reserved,
// so the flow-style group after it is taken.
TEST(RulesBlock, MatchProxyFollowsTheFirstGroup) {
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules.clear();
  const Lines body = {"proxy-groups:", "  - name: GLOBAL", "  - {name: '香港', type: select}"};
  EXPECT_EQ(rules_block(join_lines(body), s),
            "rules:\n  # === ZOZIDU_DORIZA_APPEND_START ===\n  - GEOIP,CN,DIRECT\n"
            "  - MATCH,香港\n  # === ZOZIDU_DORIZA_APPEND_END ===");
  // A name that is not a plain scalar is written so it reads back the same.
  const Lines colon = {"proxy-groups:", "  - name: 'HK: IPLC'"};
  EXPECT_EQ(rules_block(join_lines(colon), s),
            "rules:\n  # === ZOZIDU_DORIZA_APPEND_START ===\n  - GEOIP,CN,DIRECT\n"
            "  - \"MATCH,HK: IPLC\"\n  # === ZOZIDU_DORIZA_APPEND_END ===");
}

// is_writable_rule refuses a settings rule text holding a line break, a tab, NUL or another C0
// control, DEL, a C1 control (U+0080 to U+009F), U+2028 or U+2029, or a fence marker with its ===
// frame. NBSP and the ellipsis pass, though their UTF-8 starts with the same bytes as refused
// characters. A marker name without its frame also passes.
TEST(RulesWritable, SettingsRuleTexts) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool want;
  };
  // The NBSP row is split into two literals because a hex escape takes every hex digit after it,
  // so \xA0b would be read as one escape.
  const Case cases[] = {
      {"DOMAIN,a,DIRECT", true},
      {"DOMAIN,中文,节点 🚀", true},
      {"DOMAIN,a,DIRECT\n", false},
      {"\tDOMAIN,a,DIRECT", false},
      {"a\0b"s, false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xC2\x80", false},
      {"a\xC2\x9F", false},
      {"a\xC2\xA0" "b", true},  // NBSP is fine
      {"a\xE2\x80\xA8", false},
      {"a\xE2\x80\xA9", false},
      {"a\xE2\x80\xA6", true},  // ellipsis shares the lead bytes
      {"=== ZOZIDU_DORIZA_PREPEND_START ===", false},
      {"x === ZOZIDU_DORIZA_PREPEND_END ===", false},
      {"ZOZIDU_DORIZA_APPEND", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_writable_rule(c.in), c.want) << text::debug_quote(c.in);
}

// Rules split as the core splits them: the target is where the core looks.
TEST(RuleFields, SplitLikeTheCore) {
  // The type comes back upper-cased, while the payload and target are trimmed. Logic and regex
  // payloads keep their inner commas, and MATCH has no payload. with_rule_target replaces only the
  // target span, spaces around it included, and leaves every other byte as written, the type's
  // letter case too. A rule with no target comes back unchanged.
  struct Case {
    const char* rule;
    const char* type;
    const char* payload;
    const char* target;
    const char* retargeted;  // the rule with its target replaced by "T"
  } cases[] = {
      {"DOMAIN,a.example,Old", "DOMAIN", "a.example", "Old", "DOMAIN,a.example,T"},
      {"ip-cidr, 10.0.0.0/8 , Old , no-resolve", "IP-CIDR", "10.0.0.0/8", "Old",
       "ip-cidr, 10.0.0.0/8 ,T, no-resolve"},
      {"MATCH,Old", "MATCH", "", "Old", "MATCH,T"},
      {"MATCH,Old,extra", "MATCH", "", "Old", "MATCH,T,extra"},
      {"AND,((NETWORK,udp),(DST-PORT,443)),Old", "AND", "((NETWORK,udp),(DST-PORT,443))", "Old",
       "AND,((NETWORK,udp),(DST-PORT,443)),T"},
      {"DOMAIN-REGEX,^a,b$,Old", "DOMAIN-REGEX", "^a,b$", "Old", "DOMAIN-REGEX,^a,b$,T"},
      {"DOMAIN,a.example", "DOMAIN", "a.example", "", "DOMAIN,a.example"},
      {"MATCH", "MATCH", "", "", "MATCH"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const RuleFields f = split_rule(c.rule);
    EXPECT_EQ(f.type, c.type) << c.rule;
    EXPECT_EQ(f.payload, c.payload) << c.rule;
    EXPECT_EQ(f.target, c.target) << c.rule;
    // with_rule_target takes the original text together with the fields split_rule found in it.
    EXPECT_EQ(with_rule_target(c.rule, f, "T"), c.retargeted) << c.rule;
  }
}

// is_simple_rule_line accepts lines that mean the same when read alone: a plain or one-line quoted
// item with an optional trailing comment, an empty item, a comment or an empty line. Anchors,
// aliases, tags, flow collections, block scalars, unclosed quotes, nested '- ' items and indented
// continuation lines are not simple. '-x' has no space after the dash, so it is plain text.
TEST(RuleLines, SimpleLinesAreReadLineByLine) {
  struct Case {
    const char* line;
    bool simple;
  } cases[] = {
      {"  - DOMAIN,a,DIRECT", true},    {"  - 'DOMAIN,a,DIRECT' # c", true},
      {"  - \"DOMAIN,a\\x2CDIRECT\"", true}, {"  -", true},
      {"  # note", true},               {"", true},
      {"  - *quic", false},             {"  - &r DOMAIN,a,DIRECT", false},
      {"  - !!str DOMAIN", false},      {"  - [a, b]", false},
      {"  - {a: b}", false},            {"  - |", false},
      {"  - 'DOMAIN,a,", false},        {"  - - x", false},
      {"    DIRECT", false},            {"  - -x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_simple_rule_line(c.line), c.simple) << c.line;
}

}  // namespace
}  // namespace zarn::config
