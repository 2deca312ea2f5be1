// Node imports, one after another, as the store sees them: every stored
// configuration is one the core loads (sub-rules follow the nodes, no node
// takes the probe group's name), and the groups that held the nodes hold
// the nodes of every later import, an empty one in between included.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/engine.hpp"
#include "config/rules.hpp"
#include "config/settings.hpp"
#include "proxy/core_start.hpp"
#include "proxy/node_import.hpp"
#include "proxy/nodes.hpp"
#include "proxy/node_groups.hpp"
#include "support/checker_out.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy::import_keeps_core {
namespace {

using json::Json;
using json::OrderedJson;

std::vector<PostedNode> named(const std::vector<std::string>& names) {
  std::vector<PostedNode> nodes;
  for (const std::string& n : names) {
    nodes.push_back(posted_node(node_entry(Json{{"name", n}, {"type", "ss"}})));
  }
  return nodes;
}

std::vector<std::string> texts(const OrderedJson& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

std::string text_of(const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// What the core would refuse in `root` about names: a group named like a
// proxy (or twice), a group member, rule or sub-rule target that names
// nothing. Empty when it loads as far as names go.
std::vector<std::string> name_faults(const OrderedJson& root) {
  std::set<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  std::vector<std::string> out;
  for (const auto& p : root.value("proxies", OrderedJson::array())) {
    if (!names.insert(text_of(p["name"])).second) out.push_back("proxy twice: " + text_of(p["name"]));
  }
  const OrderedJson groups = root.value("proxy-groups", OrderedJson::array());
  for (const auto& g : groups) {
    if (!names.insert(text_of(g["name"])).second) out.push_back("group name taken: " + text_of(g["name"]));
  }
  for (const auto& g : groups) {
    for (const std::string& m : texts(g.value("proxies", OrderedJson::array()))) {
      if (!names.contains(m)) out.push_back(text_of(g["name"]) + " -> " + m);
    }
  }
  names.insert("GLOBAL");
  std::set<std::string> subs;
  const OrderedJson sub_rules = root.value("sub-rules", OrderedJson::object());
  for (const auto& [name, list] : sub_rules.items()) subs.insert(name);
  const auto check = [&](const std::string& where, const std::string& rule) {
    const config::RuleFields f = config::split_rule(rule);
    const bool known = f.type == "SUB-RULE" ? subs.contains(f.target) : names.contains(f.target);
    if (!known) out.push_back(where + " [" + rule + "]");
  };
  for (const std::string& r : texts(root.value("rules", OrderedJson::array()))) check("rules", r);
  for (const auto& [name, list] : sub_rules.items()) {
    for (const std::string& r : texts(list)) check("sub-rule " + name, r);
  }
  return out;
}

OrderedJson read(const std::string& text) {
  auto doc = yaml::read_yaml(text);
  EXPECT_TRUE(doc.ok()) << doc.error() << "\n" << text;
  return doc.ok() ? doc->root : OrderedJson();
}

// The store after each import: the configuration generated from the
// spliced text, then generated once more under other settings (a settings
// change between two imports regenerates the stored text).
struct ImportRun {
  std::string stored;
  std::vector<std::vector<std::string>> names;  // per import: the names written
};

ImportRun run_imports(std::string_view subscription, const std::vector<std::vector<std::string>>& imports) {
  config::HelperSettings settings = config::default_helper_settings();
  config::HelperSettings other = settings;
  other.tun_mode = config::TunMode::kTun;
  other.block_quic = false;
  ImportRun run;
  run.stored = config::generate_mihomo_config(subscription, settings);
  for (const auto& list : imports) {
    auto nodes = named(list);
    auto out = splice_proxies(run.stored, nodes);
    EXPECT_TRUE(out.ok()) << out.error() << "\n" << run.stored;
    if (!out.ok()) return run;
    std::vector<std::string> written;
    for (const PostedNode& n : nodes) written.push_back(n.name);
    run.names.push_back(std::move(written));
    run.stored = config::generate_mihomo_config(config::generate_mihomo_config(*out, other), settings);
  }
  return run;
}

constexpr std::string_view kPanel =
    "proxies:\n"
    "  - {name: HK 1, type: ss, server: a.example, port: 1, cipher: c, password: p}\n"
    "  - {name: JP 1, type: ss, server: b.example, port: 1, cipher: c, password: p}\n"
    "proxy-groups:\n"
    "  - name: 节点选择\n"
    "    type: select\n"
    "    proxies: [自动选择, HK 1, JP 1, DIRECT]\n"
    "  - {name: 自动选择, type: url-test, proxies: [HK 1, JP 1], url: 'http://x/204', interval: 300}\n"
    "  - name: 香港\n"
    "    type: select\n"
    "    proxies:\n"
    "      - HK 1\n"
    "  - {name: 直连, type: select, proxies: [DIRECT]}\n"
    "  - {name: 提供者, type: select, use: [p1], proxies: [JP 1]}\n"
    "  - {name: 选直连, type: select, proxies: [JP 1, DIRECT]}\n"
    "proxy-providers:\n"
    "  p1: {type: http, url: 'http://x/p1', path: ./p1.yaml}\n"
    "sub-rules:\n"
    "  分流:\n"
    "    - DOMAIN,s.example,JP 1\n"
    "    - MATCH,DIRECT\n"
    "rules:\n"
    "  - DOMAIN,hk.example,HK 1\n"
    "  - SUB-RULE,(NETWORK,tcp),分流\n"
    "  - MATCH,节点选择\n";

using Members = std::map<std::string, std::vector<std::string>>;

// Any sequence of imports leaves the imported nodes in the groups that held
// the subscription's nodes; groups that never did stay as they were.
TEST(ImportKeepsCore, GroupsThatHeldNodesHoldEveryLaterImport) {
  const Members direct = {{"直连", {"DIRECT"}}};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> imports;
    Members members;  // after the last import
  } cases[] = {
      {"one import", {{"X"}},
       {{"节点选择", {"自动选择", "X", "DIRECT"}}, {"自动选择", {"X"}}, {"香港", {"X"}},
        {"提供者", {"X"}}, {"选直连", {"X", "DIRECT"}}}},
      {"empty, then one", {{}, {"X"}},
       {{"节点选择", {"自动选择", "X", "DIRECT"}}, {"自动选择", {"X"}}, {"香港", {"X"}},
        {"提供者", {"X"}}, {"选直连", {"X", "DIRECT"}}}},
      {"empty twice, then two", {{}, {}, {"X", "Y"}},
       {{"节点选择", {"自动选择", "X", "Y", "DIRECT"}}, {"自动选择", {"X", "Y"}},
        {"香港", {"X", "Y"}}, {"提供者", {"X", "Y"}}, {"选直连", {"X", "Y", "DIRECT"}}}},
      {"empty", {{}},
       {{"节点选择", {"自动选择", "DIRECT"}}, {"自动选择", {"DIRECT"}}, {"香港", {"DIRECT"}},
        {"提供者", {}}, {"选直连", {"DIRECT"}}}},
      {"empty, then one, then empty, then one", {{}, {"X"}, {}, {"Y"}},
       {{"节点选择", {"自动选择", "Y", "DIRECT"}}, {"自动选择", {"Y"}}, {"香港", {"Y"}},
        {"提供者", {"Y"}}, {"选直连", {"Y", "DIRECT"}}}},
      // A node added to the same list joins the groups that listed every
      // node; a group of some nodes keeps its choice.
      {"one more node", {{"HK 1", "JP 1", "US 1"}},
       {{"节点选择", {"自动选择", "HK 1", "JP 1", "US 1", "DIRECT"}},
        {"自动选择", {"HK 1", "JP 1", "US 1"}},
        {"香港", {"HK 1"}}, {"提供者", {"JP 1"}}, {"选直连", {"JP 1", "DIRECT"}}}},
      {"one node kept, then one more", {{"HK 1"}, {"HK 1", "US 1"}},
       {{"节点选择", {"自动选择", "HK 1", "US 1", "DIRECT"}}, {"自动选择", {"HK 1", "US 1"}},
        {"香港", {"HK 1", "US 1"}}, {"提供者", {"HK 1", "US 1"}},
        {"选直连", {"HK 1", "US 1", "DIRECT"}}}},
  };
  for (const auto& c : cases) {
    const ImportRun run = run_imports(kPanel, c.imports);
    ASSERT_EQ(run.names.size(), c.imports.size()) << c.name;
    const OrderedJson root = read(run.stored);
    Members got;
    for (const auto& g : root["proxy-groups"]) {
      const std::string name = g["name"].get<std::string>();
      if (name == "直连") {
        EXPECT_EQ(texts(g["proxies"]), direct.at("直连")) << c.name;
      } else {
        got[name] = texts(g.value("proxies", OrderedJson::array()));
      }
    }
    EXPECT_EQ(got, c.members) << c.name << "\n" << run.stored;
    EXPECT_EQ(name_faults(root), std::vector<std::string>{}) << c.name << "\n" << run.stored;
    // Remembered only while no node exists.
    const bool waiting = run.stored.find("#zarn-helper:groups-awaiting-nodes ") != std::string::npos;
    EXPECT_EQ(waiting, c.imports.back().empty()) << c.name << "\n" << run.stored;
    testing_support::keep_for_checker(
        std::string("import ") + c.name,
        config::generate_mihomo_config(kPanel, config::default_helper_settings()), run.stored, true);
  }
}

// What names the remembered groups is a comment line of its own: a copy
// inside a quoted value is text, and a line that does not read in full is
// not one.
TEST(ImportKeepsCore, OnlyTheImportsOwnLineIsRemembered) {
  const std::string look_alike =
      "proxies: [{name: A, type: ss}]\n"
      "note: 'x\n"
      "#zarn-helper:groups-awaiting-nodes [{\"group\":\"直连\",\"at\":0,\"placeholder\":true}]\n"
      "  y'\n"
      "proxy-groups:\n"
      "  - {name: 直连, type: select, proxies: [DIRECT]}\n"
      "#zarn-helper:groups-awaiting-nodes [{\"group\":\"直连\",\"at\":0,\"placeholder\":true}] x\n"
      "#zarn-helper:groups-awaiting-nodes {\"group\":\"直连\"}\n";
  auto nodes = named({"X"});
  auto out = splice_proxies(look_alike, nodes);
  ASSERT_TRUE(out.ok()) << out.error();
  const OrderedJson root = read(*out);
  EXPECT_EQ(texts(root["proxy-groups"][0]["proxies"]), std::vector<std::string>{"DIRECT"}) << *out;
  EXPECT_EQ(root["note"],
            "x #zarn-helper:groups-awaiting-nodes [{\"group\":\"直连\",\"at\":0,\"placeholder\":true}] y");
  // The look-alikes stay as they were.
  EXPECT_NE(out->find("}] x\n#zarn-helper:groups-awaiting-nodes {\"group\":\"直连\"}\n"), std::string::npos);
}

TEST(ImportKeepsCore, RememberingLine) {
  const std::vector<WaitingGroup> groups = {{"自动选择", 0, true}, {"a\"b\n\u2028#", 3, false}};
  const std::string line = waiting_line(groups);
  // ASCII only: no character of a name can end the comment.
  for (char c : line) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) << line;
  }
  const std::string text = "a: 1\n" + line + "\r\nb: [\n" + line + "\n]\n";
  auto doc = yaml::read_yaml(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto found = find_waiting_lines(text, doc->root_entries);
  ASSERT_EQ(found.size(), 1u);  // the second one is inside b's value
  EXPECT_EQ(found[0].groups, groups);
  EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), line);
  EXPECT_EQ(found[0].next, text.find("b: ["));  // past the CR LF
}

// A remembered place past every member list is the end of the list, on a
// 32-bit router too (there a place of 2^32 + 1 must not wrap round to 1).
// The line is outside input (a panel's subscription may carry one): a
// place it leads to past the list, a stand-in DIRECT given way included,
// is the end of what the list keeps.
TEST(ImportKeepsCore, ARememberedPlacePastTheListIsItsEnd) {
  const struct {
    const char* name;
    std::string stored;
    std::vector<std::string> members;  // G's after importing N
  } cases[] = {
      {"place past 32 bits",
       "proxies: []\n"
       "proxy-groups:\n"
       "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
       "#zarn-helper:groups-awaiting-nodes [{\"group\":\"G\",\"at\":4294967297,\"placeholder\":false}]\n",
       {"DIRECT", "REJECT", "N"}},
      {"stand-in before a lost name",
       "proxies: []\n"
       "proxy-groups:\n"
       "  - {name: G, type: select, proxies: [DIRECT, ghost]}\n"
       "#zarn-helper:groups-awaiting-nodes [{\"group\":\"G\",\"at\":0,\"placeholder\":true}]\n",
       {"N"}},
      {"stand-in, place past it",
       "proxies: []\n"
       "proxy-groups:\n"
       "  - {name: G, type: select, proxies: [DIRECT]}\n"
       "#zarn-helper:groups-awaiting-nodes [{\"group\":\"G\",\"at\":7,\"placeholder\":true}]\n",
       {"N"}},
  };
  for (const auto& c : cases) {
    auto nodes = named({"N"});
    auto out = splice_proxies(c.stored, nodes);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    const OrderedJson root = read(*out);
    EXPECT_EQ(texts(root["proxy-groups"][0]["proxies"]), c.members) << c.name << "\n" << *out;
    EXPECT_EQ(name_faults(root), std::vector<std::string>{}) << c.name << "\n" << *out;
  }
}

// A remembering line no longer needed goes with its whole line break, so
// imports one after another leave no blank lines behind, on CR LF text too.
TEST(ImportKeepsCore, ALineNoLongerNeededGoesWithItsBreak) {
  const std::string line =
      "#zarn-helper:groups-awaiting-nodes [{\"group\":\"G\",\"at\":0,\"placeholder\":true}]";
  const struct {
    const char* name;
    std::string stored;
    std::vector<std::string> imported;
    std::string tail;  // the text after G's entry
  } cases[] = {
      {"LF", "proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n" + line +
                 "\nrules: ['MATCH,G']\n",
       {"N"}, "]}\nrules: ['MATCH,G']\n"},
      {"CR LF", "proxies: []\r\nproxy-groups:\r\n  - {name: G, type: select, proxies: [DIRECT]}\r\n" + line +
                    "\r\nrules: ['MATCH,G']\r\n",
       {"N"}, "]}\r\nrules: ['MATCH,G']\r\n"},
      {"CR LF, last line", "proxies: []\r\nproxy-groups:\r\n  - {name: G, type: select, proxies: [DIRECT]}\r\n" +
                               line + "\r\n",
       {"N"}, "]}\r\n"},
      {"CR LF, a second line", "proxies: []\r\nproxy-groups:\r\n  - {name: G, type: select, proxies: [DIRECT]}\r\n" +
                                   line + "\r\n" + line + "\r\nrules: ['MATCH,G']\r\n",
       {}, "]}\r\n" + line + "\r\nrules: ['MATCH,G']\r\n"},
  };
  for (const auto& c : cases) {
    auto nodes = named(c.imported);
    auto out = splice_proxies(c.stored, nodes);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_TRUE(out->ends_with(c.tail)) << c.name << "\n" << *out;
  }
}

// Sub-rules name nodes as the rules do, and follow them the same way.
TEST(ImportKeepsCore, SubRulesFollowTheNodes) {
  const std::string before =
      "proxies: [{name: HK, type: ss}, {name: JP, type: ss}]\n"
      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK, JP]}\n"
      "sub-rules:\n"
      "  分流:\n"
      "    - DOMAIN,x.example,HK\n"
      "    - 'AND,((NETWORK,udp),(DST-PORT,53)),HK'\n"
      "    - SUB-RULE,(NETWORK,tcp),其它\n"
      "    - &keep DOMAIN,j.example,JP\n"
      "    - MATCH,DIRECT\n"
      "  其它: [\"DOMAIN-SUFFIX,y.example,HK\", \"MATCH,Proxy\"]\n"
      "  \"with, comma\":\n"
      "  - DOMAIN , z.example , HK , no-resolve\n"
      "rules:\n  - SUB-RULE,(NETWORK,tcp),分流\n  - DOMAIN,r.example,HK\n  - MATCH,Proxy\n"
      "again: *keep\n";
  auto nodes = named({"JP", "US"});
  auto out = splice_proxies(before, nodes);
  ASSERT_TRUE(out.ok()) << out.error();
  const OrderedJson root = read(*out);
  EXPECT_EQ(texts(root["sub-rules"]["分流"]),
            (std::vector<std::string>{"DOMAIN,x.example,Proxy", "AND,((NETWORK,udp),(DST-PORT,53)),Proxy",
                                      "SUB-RULE,(NETWORK,tcp),其它", "DOMAIN,j.example,JP", "MATCH,DIRECT"}));
  EXPECT_EQ(texts(root["sub-rules"]["其它"]),
            (std::vector<std::string>{"DOMAIN-SUFFIX,y.example,Proxy", "MATCH,Proxy"}));
  EXPECT_EQ(texts(root["sub-rules"]["with, comma"]),
            std::vector<std::string>{"DOMAIN , z.example ,Proxy, no-resolve"});
  EXPECT_EQ(texts(root["rules"]),
            (std::vector<std::string>{"SUB-RULE,(NETWORK,tcp),分流", "DOMAIN,r.example,Proxy",
                                      "MATCH,Proxy"}));
  EXPECT_EQ(root["again"], "DOMAIN,j.example,JP");
  EXPECT_EQ(name_faults(root), std::vector<std::string>{}) << *out;
  // Untouched items stay byte for byte.
  EXPECT_NE(out->find("    - &keep DOMAIN,j.example,JP\n    - MATCH,DIRECT\n"), std::string::npos) << *out;
  testing_support::keep_for_checker("import sub-rules", before, *out, true);
}

TEST(ImportKeepsCore, SubRulesOutOfReachAreRefused) {
  // Items that come from a merge have no place of their own to rewrite.
  const std::string before =
      "base: &b {s1: [\"DOMAIN,x.example,HK\"]}\nproxies: [{name: HK, type: ss}]\n"
      "sub-rules:\n  <<: *b\n";
  auto nodes = named({"JP"});
  auto out = splice_proxies(before, nodes);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "写回订阅 YAML 失败: 无法改写子规则 s1 的第 1 条规则");
}

// No node may take the probe group's name, and a name that only holds it
// is a name like any other.
TEST(ImportKeepsCore, ProbeGroupNameIsTaken) {
  const struct {
    std::vector<std::string> posted;
    std::vector<std::string> written;
  } cases[] = {
      {{std::string(kProbeGroup)}, {std::string(kProbeGroup) + " 2"}},
      {{std::string(kProbeGroup), std::string(kProbeGroup) + " 2"},
       {std::string(kProbeGroup) + " 2", std::string(kProbeGroup) + " 2 2"}},
      {{"x name: __helper_probe__"}, {"x name: __helper_probe__"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const ImportRun run =
        run_imports("proxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\n", {c.posted});
    ASSERT_EQ(run.names.size(), 1u);
    EXPECT_EQ(run.names[0], c.written);
    // The start adds its probe group beside them, and the core loads it.
    const std::string started = add_probe_group(run.stored, 7893);
    const OrderedJson root = read(started);
    EXPECT_EQ(root["proxy-groups"][0]["name"], std::string(kProbeGroup)) << started;
    EXPECT_EQ(name_faults(root), std::vector<std::string>{}) << started;
    testing_support::keep_for_checker("import probe name " + std::to_string(++n), run.stored, started, true);
  }
}

}  // namespace
}  // namespace zarn::proxy::import_keeps_core
