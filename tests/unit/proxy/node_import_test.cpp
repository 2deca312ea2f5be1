// Node import: the proxies block spliced in, and the groups and rules that
// named the old nodes pointed at the new ones, so the core loads the result.
#include "proxy/node_import.hpp"

#include <gtest/gtest.h>

#include <set>

#include "crypto/storage.hpp"
#include "proxy/nodes.hpp"
#include "support/files.hpp"
#include "support/nodes.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {
namespace {

using json::Json;
using json::OrderedJson;

using testing_support::entry_of;

// Nodes built to stress the YAML writer: the first name holds a newline followed by text shaped
// like a top-level key, and the keys "<<" and "yes" could be read as a merge key or a boolean; the
// second has a flag emoji, a port given as the string "+8443", and a list holding a float, null
// and U+2028.
std::vector<PostedNode> two_nodes() {
  return {posted_node(entry_of(R"({"name":"a\nexternal-controller: 0.0.0.0:1","type":"ss","password":"123456",)"
                   R"("<<":"x","external-controller":"y","yes":"no"})")),
          posted_node(entry_of(R"({"name":"🇭🇰 HK","port":"+8443","extra":[1.5,null,"\u2028"]})"))};
}

// Each layout: what the subscription looks like, and the text around the
// proxies value that must survive byte for byte.
TEST(SpliceProxies, ReplacesOnlyTheProxiesValue) {
  // Only head, the fixed opening and tail are compared as bytes; the middle is checked by parsing
  // it back. In the crlf case the new block still starts with "proxies:" and a bare LF, and only
  // the surrounding text keeps its CRLF endings.
  struct Case {
    const char* name;
    std::string before;
    std::string head;  // text before "proxies:"
    std::string tail;  // text after the block
  } cases[] = {
      {"block list", "port: 7890\nproxies:\n  - name: old\n    type: ss\nrules:\n  # kept\n  - MATCH,DIRECT\n",
       "port: 7890\n", "\nrules:\n  # kept\n  - MATCH,DIRECT\n"},
      {"items at column 0", "proxies:\n- {name: old}\n- name: old2\n# between\nrules: []\n", "",
       "\n# between\nrules: []\n"},
      {"flow list with comment", "a: 1\nproxies: [{name: old}] # note\n", "a: 1\n", " # note\n"},
      {"empty value", "proxies:\nrules: []\n", "", "\nrules: []\n"},
      {"crlf", "a: 1\r\nproxies:\r\n  - {name: old}\r\nb: 2\r\n", "a: 1\r\n", "\r\nb: 2\r\n"},
      {"last without newline", "a: 1\nproxies:\n  - old", "a: 1\n", ""},
  };
  for (const auto& c : cases) {
    auto nodes = two_nodes();
    auto out = splice_proxies(c.before, nodes);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    // In every case here the new value is a block list of flow mappings indented two spaces,
    // whatever style the old value used: block, flow, empty or items at column 0.
    EXPECT_TRUE(out->starts_with(c.head + "proxies:\n  - {name: ")) << c.name << "\n" << *out;
    EXPECT_TRUE(out->ends_with(c.tail)) << c.name << "\n" << *out;
    auto doc = yaml::read_yaml(*out);
    ASSERT_TRUE(doc.ok()) << doc.error();
    // The name comes back with its newline, so the newline stayed inside the scalar.
    EXPECT_EQ(doc->root["proxies"][0]["name"], "a\nexternal-controller: 0.0.0.0:1");
    EXPECT_EQ(doc->root["proxies"][0]["password"], "123456");
    // "<<" stays an ordinary key holding "x", and "yes" keeps the string "no" instead of turning
    // into a boolean.
    EXPECT_EQ(doc->root["proxies"][0]["<<"], "x");
    EXPECT_EQ(doc->root["proxies"][0]["yes"], "no");
    // The string "+8443" reads back as the number 8443.
    EXPECT_EQ(doc->root["proxies"][1]["port"], 8443u);
    // Had the newline in the first name ended the scalar, the text after it would show up here as
    // a root key.
    EXPECT_FALSE(doc->root.contains("external-controller")) << c.name;
  }
}

// With no nodes, a document lacking the key gets "proxies: []" appended, with a newline first
// because "a: 1" has none. An existing block becomes the same empty flow list, and the line break
// before b: 2 is kept.
TEST(SpliceProxies, AddsMissingKeyAndEmptyList) {
  std::vector<PostedNode> none;
  auto out = splice_proxies("a: 1", none);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "a: 1\nproxies: []\n");
  out = splice_proxies("a: 1\nproxies:\n  - {name: x}\nb: 2\n", none);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "a: 1\nproxies: []\nb: 2\n");
  // Splicing its own output again changes nothing.
  auto nodes = two_nodes();
  auto once = splice_proxies("a: 1\n", nodes);
  ASSERT_TRUE(once.ok());
  // The second call must find the block the first one wrote and produce identical bytes, names
  // included.
  auto twice = splice_proxies(*once, nodes);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*once, *twice);
}

// The first two cases share the root-not-object prefix and the parse failure has its own. The last
// three share the write-back prefix: a flow-mapping root, an anchor in the old list used
// elsewhere, and a document-end marker.
TEST(SpliceProxies, RefusedLayouts) {
  struct Case {
    const char* before;
    const char* error;
  } cases[] = {
      {"- a\n- b\n", "订阅 YAML 根节点必须是对象"},
      {"just text", "订阅 YAML 根节点必须是对象"},
      {"a: [1\n", "订阅 YAML 解析失败，未保存节点: "},
      {"{a: 1, proxies: []}\n", "写回订阅 YAML 失败: "},
      // The rest of the document refers to an anchor inside the old list.
      {"proxies:\n  - &n {name: old}\ngroups: [*n]\n", "写回订阅 YAML 失败: "},
      {"a: 1\n...\n", "写回订阅 YAML 失败: "},
  };
  for (const auto& c : cases) {
    auto nodes = two_nodes();
    auto out = splice_proxies(c.before, nodes);
    ASSERT_FALSE(out.ok()) << c.before;
    // The check is starts_with because the parse and write-back messages add detail after the
    // colon.
    EXPECT_TRUE(out.error().starts_with(c.error)) << c.before << " → " << out.error();
  }
}


// Posted nodes with only a name and type ss, in the given order, duplicates included.
std::vector<PostedNode> named(std::initializer_list<const char*> names) {
  std::vector<PostedNode> nodes;
  for (const char* n : names) nodes.push_back(posted_node(node_entry(Json{{"name", n}, {"type", "ss"}})));
  return nodes;
}

std::vector<std::string> texts(const OrderedJson& list) {
  std::vector<std::string> out;
  // A non-string member such as a number or null becomes its JSON dump, so it shows up in
  // comparisons.
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// Group members and rule targets of `root` that name nothing the core
// knows (as the core reads them: proxies, groups, built-ins; GLOBAL as a
// member only when a group has that name).
std::vector<std::string> dangling(const OrderedJson& root) {
  // Built-in targets always count as known.
  std::set<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  for (const auto& p : root.value("proxies", OrderedJson::array())) names.insert(p["name"].get<std::string>());
  const OrderedJson groups = root.value("proxy-groups", OrderedJson::array());
  for (const auto& g : groups) names.insert(g["name"].get<std::string>());
  std::vector<std::string> out;
  for (const auto& g : groups) {
    for (const std::string& m : texts(g.value("proxies", OrderedJson::array()))) {
      if (!names.contains(m)) out.push_back(g["name"].get<std::string>() + " -> " + m);
    }
  }
  // GLOBAL is added after the member pass. As a member it counts only if a group has that name,
  // but as a rule target it is always accepted.
  names.insert("GLOBAL");
  for (const auto& r : root.value("rules", OrderedJson::array())) {
    const std::string rule = r.get<std::string>();
    // The target is the text after the last comma, so "MATCH,G" gives "G". With no comma, rfind
    // returns npos, npos + 1 wraps to 0, and the whole rule becomes the target.
    const std::string target = rule.substr(rule.rfind(',') + 1);
    if (!names.contains(target)) out.push_back(rule);
  }
  return out;
}

// The two nodes are named directly in these places: a selector that mixes a group, both nodes and
// DIRECT; a url-test; a group whose only member is node 02, with a trailing comment; a group that
// also draws on a provider through use; plain, AND, SUB-RULE and MATCH rules.
constexpr std::string_view kPanel =
    "proxies:\n"
    "  - {name: 🇯🇵 日本 01, type: ss, server: a.example, port: 1, cipher: c, password: p}\n"
    "  - {name: 🇯🇵 日本 02, type: ss, server: b.example, port: 1, cipher: c, password: p}\n"
    "proxy-groups:\n"
    "  - name: 节点选择\n"
    "    type: select\n"
    "    proxies:\n"
    "      - 自动选择\n"
    "      - 🇯🇵 日本 01\n"
    "      - DIRECT\n"
    "      - 🇯🇵 日本 02\n"
    "  - {name: 自动选择, type: url-test, proxies: [🇯🇵 日本 01, 🇯🇵 日本 02], url: 'http://x/204', interval: 300}\n"
    "  - name: 仅节点\n"
    "    type: select\n"
    "    proxies: [🇯🇵 日本 02]   # the only member\n"
    "  - name: 提供者\n"
    "    type: select\n"
    "    use: [p1]\n"
    "    proxies: [🇯🇵 日本 02]\n"
    "  - {name: 原样, type: select, proxies: [节点选择, REJECT]}\n"
    "rules:\n"
    "  - DOMAIN,a.example,🇯🇵 日本 01\n"
    "  - 'AND,((NETWORK,udp),(DST-PORT,53)),🇯🇵 日本 02'\n"
    "  - SUB-RULE,(NETWORK,tcp),🇯🇵 日本 02\n"
    "  - DOMAIN,b.example,原样\n"
    "  - MATCH,🇯🇵 日本 02\n";

// The issue's case: the import used to leave the old nodes in the groups
// and rules, and the core refused the file.
TEST(ImportRewrite, GroupsAndRulesFollowTheNewNodes) {
  // First case traced: group 0 [自动选择, 01, DIRECT, 02] becomes [自动选择, 新 1, 新 2, DIRECT]. The new
  // nodes take the first old node's slot and the later old node is dropped. Rules that targeted an
  // old node now target 节点选择, the first group. The SUB-RULE line and rules that name groups stay
  // as written.
  struct Case {
    std::vector<PostedNode> nodes;
    // In the third case 🇯🇵 日本 02 survives, so it keeps its slot and its rule targets, and only 新
    // goes where 01 stood. In the second case the provider group may end up empty because use
    // still supplies it.
    std::vector<std::vector<std::string>> members;  // per group, in order
    std::vector<std::string> rules;
  } cases[] = {
      {named({"新 1", "新 2"}),
       {{"自动选择", "新 1", "新 2", "DIRECT"}, {"新 1", "新 2"}, {"新 1", "新 2"}, {"新 1", "新 2"},
        {"节点选择", "REJECT"}},
       {"DOMAIN,a.example,节点选择", "AND,((NETWORK,udp),(DST-PORT,53)),节点选择",
        "SUB-RULE,(NETWORK,tcp),🇯🇵 日本 02", "DOMAIN,b.example,原样", "MATCH,节点选择"}},
      // An empty list: groups keep what still exists; one left with
      // nothing (and no provider) gets DIRECT.
      {{},
       {{"自动选择", "DIRECT"}, {"DIRECT"}, {"DIRECT"}, {}, {"节点选择", "REJECT"}},
       {"DOMAIN,a.example,节点选择", "AND,((NETWORK,udp),(DST-PORT,53)),节点选择",
        "SUB-RULE,(NETWORK,tcp),🇯🇵 日本 02", "DOMAIN,b.example,原样", "MATCH,节点选择"}},
      // A node keeping an old name stays where it was.
      {named({"🇯🇵 日本 02", "新"}),
       {{"自动选择", "新", "DIRECT", "🇯🇵 日本 02"}, {"新", "🇯🇵 日本 02"}, {"🇯🇵 日本 02"},
        {"🇯🇵 日本 02"}, {"节点选择", "REJECT"}},
       {"DOMAIN,a.example,节点选择", "AND,((NETWORK,udp),(DST-PORT,53)),🇯🇵 日本 02",
        "SUB-RULE,(NETWORK,tcp),🇯🇵 日本 02", "DOMAIN,b.example,原样", "MATCH,🇯🇵 日本 02"}},
  };
  for (auto& c : cases) {
    auto out = splice_proxies(kPanel, c.nodes);
    ASSERT_TRUE(out.ok()) << out.error();
    auto doc = yaml::read_yaml(*out);
    ASSERT_TRUE(doc.ok()) << doc.error() << "\n" << *out;
    const OrderedJson& groups = doc->root["proxy-groups"];
    ASSERT_EQ(groups.size(), c.members.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(texts(groups[i]["proxies"]), c.members[i]) << i << "\n" << *out;
    }
    // The provider list and the url-test interval pass through unchanged.
    EXPECT_EQ(groups[3]["use"], OrderedJson::array({"p1"}));
    EXPECT_EQ(groups[1]["interval"], 300);
    EXPECT_EQ(texts(doc->root["rules"]), c.rules) << *out;
    // Untouched lines stay as they were, comments included.
    EXPECT_NE(out->find("  - {name: 原样, type: select, proxies: [节点选择, REJECT]}\n"), std::string::npos);
    EXPECT_NE(out->find("  - DOMAIN,b.example,原样\n"), std::string::npos);
    EXPECT_NE(out->find("   # the only member"), std::string::npos) << *out;
  }
}

// Groups written in every way a subscription writes them: the lists are
// rewritten in place, anchors kept, aliases and merged lists resolved.
TEST(ImportRewrite, GroupLayouts) {
  // Layouts covered: items at column 0; an anchored list that another group and an unrelated key
  // alias, so both groups see the rewrite; members inherited through a merge key, where U's own
  // proxies override the template; GLOBAL dropped as a member when no group has that name; quoted
  // members and members containing a colon.
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::vector<std::string>> members;
  } cases[] = {
      {"items at column 0",
       "proxies:\n- {name: old, type: ss}\nproxy-groups:\n- name: G\n  type: select\n  proxies:\n  - old\n"
       "  - DIRECT\n- name: H\n  type: select\n  proxies:\n  - G\nrules:\n- MATCH,G\n",
       {{"n1", "n2", "DIRECT"}, {"G"}}},
      {"anchored list used again",
       "proxies: [{name: old, type: ss}]\nproxy-groups:\n  - name: A\n    type: select\n"
       "    proxies: &both\n      - old\n      - REJECT\n  - {name: B, type: select, proxies: *both}\n"
       "x-later: *both\n",
       {{"n1", "n2", "REJECT"}, {"n1", "n2", "REJECT"}}},
      {"members from a merge key",
       "tmpl: &tmpl {type: select, proxies: [old, DIRECT]}\nproxies: [{name: old, type: ss}]\n"
       "proxy-groups:\n  - {name: M, <<: *tmpl}\n  - name: N\n    <<: *tmpl\n  - name: U\n"
       "    <<: *tmpl\n    proxies: [M]\n",
       {{"n1", "n2", "DIRECT"}, {"n1", "n2", "DIRECT"}, {"M"}}},
      {"GLOBAL is a member only when a group has that name",
       "proxies: [{name: old, type: ss}]\nproxy-groups:\n  - {name: A, type: select, proxies: [GLOBAL, old]}\n",
       {{"n1", "n2"}}},
      {"a GLOBAL group",
       "proxies: [{name: old, type: ss}]\nproxy-groups:\n  - {name: GLOBAL, type: select, proxies: [old]}\n"
       "  - {name: A, type: select, proxies: [GLOBAL, old]}\n",
       {{"n1", "n2"}, {"GLOBAL", "n1", "n2"}}},
      {"quoted and odd members",
       "proxies: [{name: old, type: ss}]\nproxy-groups:\n  - name: 'A: x'\n    type: select\n"
       "    proxies:\n      - \"old\"\n      - 'A: x2'\n  - {name: 'A: x2', type: select, proxies: [DIRECT]}\n",
       {{"n1", "n2", "A: x2"}, {"DIRECT"}}},
  };
  for (const auto& c : cases) {
    auto nodes = named({"n1", "n2"});
    auto out = splice_proxies(c.before, nodes);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    auto doc = yaml::read_yaml(*out);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error() << "\n" << *out;
    const OrderedJson& groups = doc->root["proxy-groups"];
    ASSERT_EQ(groups.size(), c.members.size()) << c.name;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(texts(groups[i]["proxies"]), c.members[i]) << c.name << " group " << i << "\n" << *out;
    }
    // No group member may be left pointing at a name the core cannot find.
    EXPECT_EQ(dangling(doc->root), std::vector<std::string>{}) << c.name << "\n" << *out;
  }
}

TEST(ImportRewrite, RuleLayouts) {
  // old is reached through three kinds of rule: an alias of a scalar anchored outside the rules,
  // an anchored quoted string that is aliased later, and a spaced rule with an option. The
  // replacement group must skip GLOBAL and 'a,b' and land on Real.
  const std::string before =
      "quic: &q DOMAIN,q.example,old\nproxies: [{name: old, type: ss}]\n"
      "proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [DIRECT]}\n"
      "  - {name: 'a,b', type: select, proxies: [DIRECT]}\n  - {name: Real, type: select, proxies: [DIRECT]}\n"
      "rules:\n  - *q\n  - &r \"DOMAIN,r.example,old\"\n  - DOMAIN , s.example , old , no-resolve\n"
      "  - MATCH,GLOBAL\nagain: *r\n";
  auto nodes = named({"n"});
  auto out = splice_proxies(before, nodes);
  ASSERT_TRUE(out.ok()) << out.error();
  // Only the target field is swapped. "DOMAIN , s.example , old , no-resolve" keeps its other
  // fields and becomes "DOMAIN , s.example ,Real, no-resolve", losing the spaces around the old
  // target.
  auto doc = yaml::read_yaml(*out);
  ASSERT_TRUE(doc.ok()) << doc.error() << "\n" << *out;
  // The catch-all's group: GLOBAL is reserved and "a,b" cannot stand in a rule.
  EXPECT_EQ(texts(doc->root["rules"]),
            (std::vector<std::string>{"DOMAIN,q.example,Real", "DOMAIN,r.example,Real",
                                      "DOMAIN , s.example ,Real, no-resolve", "MATCH,GLOBAL"}));
  EXPECT_EQ(doc->root["again"], "DOMAIN,r.example,Real");  // the anchor moved with its item
  EXPECT_EQ(doc->root["quic"], "DOMAIN,q.example,old");     // outside the rules: left alone
}

TEST(ImportRewrite, NamesAreMadeUnique) {
  // Traced against the taken names G and the built-ins: the second A becomes "A 2"; DIRECT, G and
  // REJECT-DROP each get " 2"; the empty names become "Proxy-Node", then "Proxy-Node 2"; the
  // posted "A 2" is now taken, so it becomes "A 2 2"; GLOBAL is kept because no group has that
  // name; and the nameless node gets "Proxy-Node 3".
  auto nodes = named({"A", "A", "DIRECT", "G", "", "", "A 2", "REJECT-DROP", "GLOBAL"});
  nodes.push_back(posted_node(node_entry(Json::object())));  // no name at all
  const std::string before =
      "proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n";
  auto out = splice_proxies(before, nodes);
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> got;
  // The chosen names are written back into the caller's vector.
  for (const auto& n : nodes) got.push_back(n.name);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "A 2", "DIRECT 2", "G 2", "Proxy-Node", "Proxy-Node 2",
                                            "A 2 2", "REJECT-DROP 2", "GLOBAL", "Proxy-Node 3"}));
  auto doc = yaml::read_yaml(*out);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["proxies"].size(), nodes.size());
  EXPECT_EQ(doc->root["proxies"][1]["name"], "A 2");
}

// Many unnamed nodes stay cheap to name (no search from " 2" each time).
TEST(ImportRewrite, ManySameNames) {
  // The test uses kMaxPostedNodes copies of one nameless node, with nothing else taken, so the
  // last one must end up numbered kMaxPostedNodes.
  std::vector<PostedNode> nodes(kMaxPostedNodes, posted_node(node_entry(Json::object())));
  make_node_names_unique(nodes, {});
  EXPECT_EQ(nodes.back().name, "Proxy-Node " + std::to_string(kMaxPostedNodes));
}

class ImportFiles : public testing_support::TempDirTest {};

TEST_F(ImportFiles, ImportKeepsTheStoreOnEveryFailure) {
  // Both constructor arguments are the temp dir, so subscription.yaml, subscribe.enc and
  // m.data_dir all sit inside it.
  const ProxyManager m{dir_.string(), dir_.string()};
  config::HelperSettings settings;
  // With no subscription present, even a valid empty list is refused with this exact message.
  auto missing = import_nodes_json("[]", m, settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "未找到有效的订阅配置");

  testing_support::put(dir_ / "subscription.yaml", "mode: rule\nproxies:\n  - {name: S}\nrules:\n  - MATCH,DIRECT\n");
  // A single object is accepted as a one-node import.
  ASSERT_TRUE(import_nodes_json(R"({"name":"N1","type":"ss"})", m, settings).ok());
  const std::string stored = testing_support::slurp(dir_ / "subscribe.enc");
  // "5" parses but is neither a node nor a list, and "{" does not parse. Both must fail and leave
  // the stored bytes untouched.
  for (const char* bad : {"5", "{"}) {
    EXPECT_FALSE(import_nodes_json(bad, m, settings).ok());
    EXPECT_EQ(testing_support::slurp(dir_ / "subscribe.enc"), stored);
  }
  auto nodes = load_nodes_json(m);
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  // Only N1 is stored, and the S node from subscription.yaml is gone.
  EXPECT_EQ(safe_node_items(*nodes).size(), 1u);
  EXPECT_EQ(safe_node_items(*nodes)[0]["name"], "N1");
  // A second import into the regenerated configuration keeps one rule set.
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  auto text = crypto::load_subscription(m.data_dir);
  ASSERT_TRUE(text.ok());
  auto doc = yaml::read_yaml(*text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // There are two proxies, not four, so the repeated import replaced the list rather than
  // appending to it.
  EXPECT_EQ(doc->root["proxies"].size(), 2u);
  // The expected value is the decrypted text, so the third import is compared through
  // load_subscription rather than through the stored file's bytes.
  auto again = text;
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  EXPECT_EQ(crypto::load_subscription(m.data_dir).value_or(""), *again);
}

}  // namespace
}  // namespace zarn::proxy
