#include "text/yaml_expansion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/yaml.hpp"

namespace zarn::yaml {
namespace {

ReadOptions limited_to(std::size_t limit) {
  ReadOptions options;
  options.expand_limit = limit;
  return options;
}

TEST(YamlExpansion, RepeatedShareAsTheCoresReaderAllowsIt) {
  struct Case {
    std::uint64_t repeated, read;
    bool refused;
  } cases[] = {
      {100, 100000, false},  // no more than 100 repeated: never
      {1000, 1000, false},   // no more than 1,000 read: never
      {990, 1001, false},
      {992, 1001, true},  // 99 %
      {396000, 400000, false},
      {396001, 400000, true},
      {1198000, 2200000, false},  // half-way: 54.5 %
      {1200000, 2200000, true},
      {400000, 4000000, false},  // 10 % from 4,000,000 on
      {400001, 4000000, true},
      {1000001, 10000000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(too_repetitive(c.repeated, c.read), c.refused) << c.repeated << " of " << c.read;
  }
}

TEST(YamlExpansion, AliasesExpandUnderABudget) {
  auto small = read_yaml("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->root["b"].dump(), "[1,2]");

  // Nine levels of ten aliases each: 10^9 values if expanded.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto doc = read_yaml(bomb);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("别名展开超出上限"), std::string::npos);
}

// One anchored text of `length` bytes and a list of `aliases` aliases of it.
std::string one_text_aliased(std::size_t length, std::size_t aliases) {
  std::string text = "a: &a " + std::string(length, 'x') + "\nb: [";
  for (std::size_t i = 0; i < aliases; ++i) text += i == 0 ? "*a" : ", *a";
  return text + "]\n";
}

// `text` reads with the limit at `plain` bytes (its plain twin's length),
// and one byte below it is refused by every reader, naming that length.
void reads_up_to(const std::string& text, std::size_t plain) {
  EXPECT_TRUE(read_yaml(text, limited_to(plain)).ok());
  EXPECT_TRUE(check_copies(text, plain).ok());
  auto doc = read_yaml(text, limited_to(plain - 1));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error(), "YAML 别名展开超出上限（展开后约 " + std::to_string(plain) + " 字节，超过 " +
                             std::to_string(plain - 1) + " 字节；文档本身 " + std::to_string(text.size()) +
                             " 字节）");
  ReadOptions nothing = limited_to(plain - 1);  // a reader that keeps nothing is refused the same
  nothing.keep_values = false;
  EXPECT_EQ(read_yaml(text, nothing).error(), doc.error());
  EXPECT_EQ(check_copies(text, plain - 1).error(), doc.error());
}

TEST(YamlExpansion, ExpandedAsFarAsTheLimitReadsAndOneByteMoreDoesNot) {
  const std::size_t length = 1000, aliases = 150;
  const std::string text = one_text_aliased(length, aliases);
  // Written out plainly each "*a" becomes the text: the same document
  // without "&a " and with the text in every place.
  std::string plain = "a: " + std::string(length, 'x') + "\nb: [";
  for (std::size_t i = 0; i < aliases; ++i) plain += (i ? ", " : "") + std::string(length, 'x');
  plain += "]\n";
  // The anchor mark "&a " is not part of it.
  const std::size_t expanded = text.size() - 3 + aliases * (length - 2);
  ASSERT_EQ(expanded, plain.size());

  auto doc = read_yaml(text, limited_to(expanded));
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["b"].size(), aliases);
  EXPECT_EQ(doc->root["b"][149], std::string(length, 'x'));
  reads_up_to(text, expanded);
}

TEST(YamlExpansion, MarksAnywhereInTheDocumentGo) {
  // Anchors after the last alias take their marks out of the plain text
  // too: judged once the whole document is read, exactly.
  std::string text = "a: &a " + std::string(1000, 'x') + "\nb: [*a, *a, *a]\nc: [";
  std::string plain = "a: " + std::string(1000, 'x') + "\nb: [" + std::string(1000, 'x') + ", " +
                      std::string(1000, 'x') + ", " + std::string(1000, 'x') + "]\nc: [";
  for (int i = 0; i < 500; ++i) {
    text += (i ? ", &m" : "&m") + std::to_string(i) + " v";
    plain += i ? ", v" : "v";
  }
  text += "]\n";
  plain += "]\n";
  ASSERT_GT(text.size(), plain.size() - 3 * 998 + 1000);
  reads_up_to(text, plain.size());
  // An "&name" that is no mark (in a comment here) does not go.
  const std::string comment = "# a&bogus\n";
  EXPECT_TRUE(read_yaml(text + comment, limited_to(plain.size() + comment.size())).ok());
  auto doc = read_yaml(text + comment, limited_to(plain.size() + comment.size() - 1));
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("展开后约 " + std::to_string(plain.size() + comment.size()) + " 字节"),
            std::string::npos)
      << doc.error();

  // While it is read, every "&name" still ahead may be a mark: a read ends
  // early once even that cannot bring it under the limit. Here the third
  // alias passes a limit 2,500 bytes over the rest.
  std::uint64_t marks = 3;
  for (int i = 0; i < 500; ++i) marks += 2 + 1 + std::to_string(i).size();
  const std::size_t rest = text.size() - marks;
  doc = read_yaml(text, limited_to(rest + 2500));
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("展开后约 " + std::to_string(rest + 3 * 998) + " 字节"), std::string::npos)
      << doc.error();
}

TEST(YamlExpansion, OnlyWhatAliasesAddCounts) {
  // A document longer than the limit reads as long as its aliases add
  // nothing: none at all, or one of an empty text (as long as "*e").
  const std::string plain = "a: " + std::string(5000, 'p') + "\n";
  EXPECT_TRUE(read_yaml(plain, limited_to(1000)).ok());
  EXPECT_TRUE(read_yaml(plain + "e: &e ''\nf: *e\n", limited_to(1000)).ok());
  EXPECT_TRUE(read_yaml("a: &a " + std::string(5000, 'p') + "\n", limited_to(1000)).ok());
  auto more = read_yaml(plain + "e: &e abc\nf: *e\n", limited_to(1000));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().rfind("YAML 别名展开超出上限（展开后约 ", 0), 0u) << more.error();
}

// N vmess nodes over a six-key template, each written {<<: *vm, …}, or
// the same nodes written out plainly (the template's keys after the own).
std::string vmess_nodes(int nodes, bool anchored) {
  const std::string tmpl = "type: vmess, alterId: 0, cipher: auto, udp: true, tls: true, network: ws";
  std::string text = "mixed-port: 7890\nx-vmess: " + std::string(anchored ? "&vm " : "") + "{" + tmpl +
                     "}\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string own = "name: HK " + std::to_string(i) + ", server: s" + std::to_string(i) +
                            ".example.com, port: 443, uuid: 6f1c3e2a-0000-4b1d-9c7e-0123456789ab";
    text += anchored ? "  - {<<: *vm, " + own + "}\n" : "  - {" + own + ", " + tmpl + "}\n";
  }
  return text + "proxy-groups:\n  - {name: Auto, type: url-test, include-all: true}\n";
}

// `groups` groups sharing one list of `nodes` names, as YAML dumpers write
// it (&id001 on the first, *id001 after), or each writing the list out.
std::string shared_group_lists(int nodes, int groups, bool anchored, bool flow) {
  std::string list;
  for (int i = 0; i < nodes; ++i) {
    const std::string name = "node-" + std::to_string(100000 + i);
    list += flow ? (i ? ", " : "[") + name : "\n  - " + name;
  }
  if (flow) list += "]";
  std::string text = "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    const std::string value = !anchored ? list : g == 0 ? "&id001" + std::string(flow ? " " : "") + list
                                                        : "*id001";
    text += flow ? "- {name: G" + std::to_string(g) + ", proxies: " + value + ", type: select}\n"
                 : "- name: G" + std::to_string(g) + "\n  proxies: " + value + "\n  type: select\n";
  }
  return text;
}

TEST(YamlExpansion, AnAnchoredDocumentIsJudgedAsItsPlainTwin) {
  // Each merge of the template counts what writing its keys into the node
  // adds, and the anchor mark "&vm " goes: exactly the twin's length.
  const std::string anchored = vmess_nodes(2000, true), plain = vmess_nodes(2000, false);
  ASSERT_LT(anchored.size() + 100000, plain.size());
  reads_up_to(anchored, plain.size());

  // A shared list: every alias counts the list as written, "&id001 " goes.
  const std::string shared = shared_group_lists(5000, 24, true, true);
  const std::string written = shared_group_lists(5000, 24, false, true);
  EXPECT_TRUE(read_yaml(shared, limited_to(written.size())).ok());
  EXPECT_FALSE(read_yaml(shared, limited_to(written.size() - 1)).ok());
  // Written the block way, the plain twin is longer still, so it is read
  // at the length of its twin.
  const std::string block = shared_group_lists(5000, 24, true, false);
  EXPECT_TRUE(read_yaml(block, limited_to(shared_group_lists(5000, 24, false, false).size())).ok());
  auto groups = read_yaml(block);
  ASSERT_TRUE(groups.ok()) << groups.error();
  EXPECT_EQ(groups->root["proxy-groups"][23]["proxies"].size(), 5000u);
  EXPECT_EQ(groups->root["proxy-groups"][23]["proxies"][4999], "node-104999");
}

// About 630 bytes: ten values, four levels of ten aliases each, and two
// nodes holding three aliases of the top level each: some 800,000 values
// once expanded, yet as plain text only about 2.3 MB.
std::string laughs_document() {
  std::string text = "mixed-port: 7890\nmode: rule\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'e'; ++level) {
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + static_cast<char>(level - 1);
    text += "]\n";
  }
  text += "proxies:\n";
  for (const char* n : {"n1", "n2"}) {
    text += "  - {name: " + std::string(n) + ", type: ss, server: " + n +
            ".example.com, port: 443, cipher: aes-128-gcm, password: p, udp: true, "
            "plugin-opts: {a: *e, b: *e, c: *e}}\n";
  }
  return text + "proxy-groups:\n  - {name: Proxy, type: select, proxies: [n1, n2]}\nrules:\n  - MATCH,Proxy\n";
}

TEST(YamlExpansion, ADocumentMostlyRepeatedByAliasesEndsEarly) {
  const std::string text = laughs_document();
  ASSERT_GT(text.size(), 600u);
  ASSERT_LT(text.size(), 660u);
  // Within any limit, as the core's reader refuses it: a few thousand
  // values in, long before the top level is built.
  for (std::size_t limit : {kMaxExpandedBytes, std::size_t{1} << 30}) {
    auto doc = read_yaml(text, limited_to(limit));
    ASSERT_FALSE(doc.ok());
    const std::string& e = doc.error();
    const std::string lead = "YAML 别名展开超出上限（已读的 ";
    ASSERT_EQ(e.rfind(lead, 0), 0u) << e;
    EXPECT_LT(std::stoul(e.substr(lead.size())), 10000u) << e;
    EXPECT_NE(e.find("个由别名重复，比例过高；文档本身 " + std::to_string(text.size()) + " 字节）"),
              std::string::npos)
        << e;
    EXPECT_EQ(check_copies(text, limit).error(), e);
  }
}

// Six levels of ten aliases each on two nodes: a few hundred bytes that
// expand to a million values.
std::string six_levels_on_two_nodes() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 6; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  text += "proxies:\n"
          "  - {name: a, type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: *l5}\n"
          "  - {name: b, type: ss, server: b.example, port: 1, cipher: aes-128-gcm, password: *l5}\n";
  return text;
}

TEST(YamlExpansion, NestedAliasesAreRefusedByEveryReader) {
  const std::string text = six_levels_on_two_nodes();
  ReadOptions names;  // as the node list and the rule check read
  names.keys = {"proxies"};
  names.item_keys = {{"proxies", {"name"}}};
  ReadOptions rules;  // as the generator reads: another key only
  rules.keys = {"rules"};
  for (const ReadOptions& options : {ReadOptions{}, names, rules}) {
    auto doc = read_yaml(text, options);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().rfind("YAML 别名展开超出上限（", 0), 0u) << doc.error();
  }
  EXPECT_FALSE(check_copies(text, kMaxExpandedBytes).ok());
}

TEST(YamlExpansion, AnchorsWithoutAliasesAreNeverRefused) {
  // Anchors nested a hundred deep around one long text, and a hundred
  // thousand anchored scalars: no alias, so nothing to expand, whatever
  // the limit and whatever the reader keeps.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "[&a" + std::to_string(i) + " ";
  nested += std::string(30000, 'x') + std::string(100, ']') + "\n";
  std::string many = "x: [";
  for (int i = 0; i < 100000; ++i) many += (i ? ", &a" : "&a") + std::to_string(i) + " v";
  many += "]\n";
  ReadOptions nothing = limited_to(1);
  nothing.keep_values = false;
  for (const std::string& text : {nested, many}) {
    for (const ReadOptions& options : {limited_to(1), nothing}) {
      auto doc = read_yaml(text, options);
      EXPECT_TRUE(doc.ok()) << doc.error();
    }
    EXPECT_TRUE(check_copies(text, 1).ok());
  }
  auto doc = read_yaml(many);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root["x"].size(), 100000u);
  EXPECT_EQ(doc->root["x"][99999], "v");

  // With an alias, each value is counted once: the hundred anchors around
  // the text add nothing of their own, and one alias of the outermost
  // (the second list) expands to the text once more.
  const std::string aliased = "a: " + nested + "b: *a0\n";
  const std::string plain_twin = "a: " + std::string(100, '[') + std::string(30000, 'x') +
                                 std::string(100, ']') + "\nb: " + std::string(99, '[') +
                                 std::string(30000, 'x') + std::string(99, ']') + "\n";
  auto twin = read_yaml(aliased, limited_to(plain_twin.size() + 100));
  ASSERT_TRUE(twin.ok()) << twin.error();
  EXPECT_TRUE(twin->root["b"] == twin->root["a"][0]);  // not printed: 30,000 bytes
  EXPECT_FALSE(read_yaml(aliased, limited_to(plain_twin.size() - 100)).ok());
}

TEST(YamlExpansion, SubscriptionsThatShareAnchorsStillRead) {
  // A template merged into every node, and one node list shared by every
  // group: 1,000 nodes, 30 groups.
  std::string text =
      "x-base: &base {type: trojan, port: 443, udp: true, skip-cert-verify: false, sni: cdn.example}\n"
      "x-all: &all [";
  for (int i = 0; i < 1000; ++i) text += (i ? ", " : "") + ("HK-" + std::to_string(i));
  text += "]\nproxies:\n";
  for (int i = 0; i < 1000; ++i) {
    text += "  - {<<: *base, name: HK-" + std::to_string(i) + ", server: s" + std::to_string(i) +
            ".example, password: p" + std::to_string(i) + "}\n";
  }
  text += "proxy-groups:\n";
  for (int g = 0; g < 30; ++g) text += "  - {name: G" + std::to_string(g) + ", type: select, proxies: *all}\n";
  text += "rules:\n  - MATCH,G0\n";
  auto doc = read_yaml(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["proxies"][999]["sni"], "cdn.example");
  EXPECT_EQ(doc->root["proxies"][999]["name"], "HK-999");
  EXPECT_EQ(doc->root["proxy-groups"][29]["proxies"].size(), 1000u);
  EXPECT_TRUE(check_copies(text, kMaxExpandedBytes).ok());
}

TEST(YamlCheckCopies, ParsesOnlyTextsThatMayHoldAnAlias) {
  // No "*" and a name: nothing to expand, not parsed at all, so even a text
  // that is no YAML passes (its readers say what is wrong with it).
  constexpr std::size_t kLimit = 256u << 10;
  EXPECT_TRUE(check_copies("a: [unclosed\nb: https://x.example/?a=1&b=2\n", kLimit).ok());
  EXPECT_TRUE(check_copies("a: [unclosed *\nb: &x 1\n", kLimit).ok());
  EXPECT_TRUE(check_copies("", kLimit).ok());
  // One that has anchors but no YAML: its own readers refuse it, not this.
  EXPECT_TRUE(check_copies("a: &x [1\n", kLimit).ok());
  // Anchors after each kind of lead are seen: eighteen aliases of 40,000
  // bytes expand past the limit.
  const std::string bomb_tail = "\nb: [*x, *x, *x, *x, *x, *x, *x, *x]\n";
  const std::string big(40000, 'y');
  for (std::string lead : {"a: &x ", "a:\n  &x ", "- &x ", "[&x ", "{k: &x ", "\xEF\xBB\xBF&x "}) {
    std::string text;
    if (lead.starts_with("[")) {
      text = lead + big + ", *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x]\n";
    } else if (lead.starts_with("{")) {
      text = "a: " + lead + big + ", b: [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x]}\n";
    } else if (lead.starts_with("- ")) {
      text = lead + big + "\n- [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x]\n";
    } else if (lead.starts_with("\xEF")) {
      text = lead + "[" + big + "]\n";  // a root anchor; no alias: within the limit
      EXPECT_TRUE(check_copies(text, kLimit).ok());
      continue;
    } else {
      text = lead + big + bomb_tail + "c: [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x]\n";
    }
    EXPECT_FALSE(check_copies(text, kLimit).ok()) << lead;
    EXPECT_TRUE(check_copies(text, 1u << 20).ok()) << lead;
  }
}

}  // namespace
}  // namespace zarn::yaml
