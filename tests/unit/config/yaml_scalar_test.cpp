#include "config/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/yaml_reader.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

using namespace std::string_literals;

// Every text the writer is given reads back, as an item of a sequence, as
// exactly that string; plain only when it is safe.
TEST(YamlScalarWrite, ReadsBackAsTheSameString) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"DOMAIN,a,DIRECT", true},
      {"AND,((NETWORK,udp),(DST-PORT,443)),REJECT", true},
      {"MATCH,🚀 节点选择", true},
      {"MATCH,HK: IPLC", false},
      {"MATCH,Proxy #1", false},
      {"a#b", true},
      {"x:", false},
      {"'quoted'", false},
      {"\"dq\"", false},
      {"%x", false},
      {"@x", false},
      {"`x", false},
      {"- x", false},
      {"[a]", false},
      {"{a}", false},
      {"*alias", false},
      {"&anchor", false},
      {"!tag", false},
      {"|", false},
      {">", false},
      {"? x", false},
      {"123", false},
      {"1.5", false},
      {".inf", false},
      {"~", false},
      {"null", false},
      {"True", false},
      {"yes", false},
      {"On", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"cr\rhere", false},
      {"nul\0here"s, false},
      {"esc\x1b[0m", false},
      {"del\x7f", false},
      {"nel\xC2\x85x", false},
      {"c1\xC2\x9Bx", false},
      {"ls\xE2\x80\xA8x", false},
      {"ps\xE2\x80\xA9x", false},
      {"bom\xEF\xBB\xBFx", false},
      {"back\\slash \"quote\"", true},
      {"\xC2\xA0lead nbsp", false},
      {"trail ", false},
      {" lead", false},
  };
  for (const Case& c : cases) {
    std::string item = "- ";
    append_scalar(item, c.text);
    const test::YamlDocuments read = test::read_yaml(item);
    ASSERT_EQ(read.error, "") << item;
    ASSERT_EQ(read.docs.size(), 1u) << item;
    ASSERT_EQ(read.docs[0].items.size(), 1u) << item;
    EXPECT_TRUE(read.docs[0].items[0].is_string()) << item;
    EXPECT_EQ(read.docs[0].items[0].value, c.text) << text::debug_quote(c.text);
    EXPECT_EQ(is_plain_safe(c.text), c.plain) << text::debug_quote(c.text);
    // The reader of quoted scalars reads the writer's form back too.
    if (!c.plain) {
      const auto quoted = read_quoted_scalar(item.substr(2));
      ASSERT_TRUE(quoted.has_value()) << item;
      EXPECT_EQ(quoted->value, c.text);
      EXPECT_EQ(quoted->end, item.size() - 2);
    }
  }
  // Invalid UTF-8 cannot stand in YAML: it becomes U+FFFD.
  std::string item = "- ";
  append_scalar(item, "a\xFF" "b");
  EXPECT_EQ(test::read_yaml(item).docs.at(0).items.at(0).value, "a\xEF\xBF\xBD" "b");
}

TEST(YamlScalarRead, QuotedScalarsAndKeys) {
  EXPECT_EQ(read_quoted_scalar("'it''s' # c")->value, "it's");
  EXPECT_EQ(read_quoted_scalar("'it''s' # c")->end, 7u);
  EXPECT_EQ(read_quoted_scalar("\"\\x41\\u00e9\\U0001F680\\N\\_\\/\"")->value,
            "A\xC3\xA9\xF0\x9F\x9A\x80\xC2\x85\xC2\xA0/");
  for (std::string_view bad : {"'open", "\"open", "\"bad \\q\"", "\"\\uD800\"", "\"\\x4\"", "plain"}) {
    EXPECT_FALSE(read_quoted_scalar(bad).has_value()) << bad;
  }

  struct KeyCase {
    std::string_view line;
    const char* key;  // nullptr: no key
  };
  const KeyCase keys[] = {
      {"port: 1", "port"},          {"port : 1", "port"},      {"port:", "port"},
      {"\"port\": 1", "port"},      {"'po''rt':1", "po'rt"},   {"\"p\\x6Frt\" :", "port"},
      {"&a !t port: 1", "port"},    {"a:b: 1", "a:b"},         {"port:7890", nullptr},
      {"- port: 1", nullptr},       {"# port: 1", nullptr},    {"{port: 1}", nullptr},
      {"'open: 1", nullptr},        {"plain text", nullptr},
  };
  for (const KeyCase& k : keys) {
    const auto key = read_mapping_key(k.line);
    if (k.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << k.line;
    } else {
      ASSERT_TRUE(key.has_value()) << k.line;
      EXPECT_EQ(key->key, k.key) << k.line;
    }
  }
}

// What a line leaves open for the next ones.
TEST(YamlScalarScan, QuotedFlowAndBlockNodesAcrossLines) {
  struct Case {
    std::string_view line;
    char open;       // quote open at the start
    int flow_in;     // flow depth at the start
    char want;       // quote open at the end
    int flow = 0;    // flow depth at the end
    int block = -1;  // block scalar parent column
  };
  const Case cases[] = {
      {"a: 'b", 0, 0, '\''},
      {"a: 'b''c", 0, 0, '\''},
      {"a: 'b' # 'c", 0, 0, 0},
      {"a: \"b\\\"", 0, 0, '"'},
      {"a: b'c", 0, 0, 0},           // a quote inside a plain scalar
      {"- DOMAIN,a,'b", 0, 0, 0},    // the same in a rule
      {"  - 'x", 0, 0, '\''},
      {"a: {b: 'c', d: \"e", 0, 0, '"', 1},
      {"rest' x: 'y", '\'', 0, '\''},  // closes, then opens again
      {"rest\" done", '"', 0, 0},
      {"still open", '"', 0, '"'},
      {"a: [", 0, 0, 0, 1},
      {"a: [b, {c: [d", 0, 0, 0, 3},
      {"e]}, 'f", 0, 3, '\'', 1},
      {"x]", 0, 1, 0, 0},
      {"a: b[c", 0, 0, 0, 0},        // "[" inside a plain scalar
      {"a: |", 0, 0, 0, 0, 0},
      {"  key: >-", 0, 0, 0, 0, 2},
      {"  - name: |2", 0, 0, 0, 0, 4},
      {"  - |", 0, 0, 0, 0, 2},
      {"a: b | c", 0, 0, 0},
      {"a: x>y", 0, 0, 0},
      {"# a: 'b", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const LineScan scan = scan_line(c.line, LineScan{c.open, c.flow_in, -1});
    EXPECT_EQ(scan.open_quote, c.want) << c.line;
    EXPECT_EQ(scan.flow, c.flow) << c.line;
    EXPECT_EQ(scan.block_parent, c.block) << c.line;
  }
}

}  // namespace
}  // namespace zarn::config
