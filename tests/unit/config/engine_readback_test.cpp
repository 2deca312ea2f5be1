// The generator's output read back with a YAML reader that behaves like the
// core's: whatever the subscription looks like, the core must accept the
// file and see the daemon's settings, the subscription's proxies and
// groups, string rules and a catch-all to a real group.
#include "config/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/rules.hpp"
#include "config/settings.hpp"
#include "support/checker_out.hpp"
#include "support/text.hpp"
#include "support/yaml_reader.hpp"
#include "text/utf8.hpp"

#ifndef ZARN_TEST_DATA_DIR
#error "ZARN_TEST_DATA_DIR must name tests/unit (set by tests/unit/CMakeLists.txt)"
#endif

namespace zarn::config {
namespace {

using test::YamlNode;

using testing_support::with_breaks;

constexpr std::string_view kPanel =
    "mixed-port: 7890\n"
    "proxies:\n"
    "  - {name: 'HK 01', type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw}\n"
    "  - name: JP 01\n"
    "    type: trojan\n"
    "    server: jp.example.com\n"
    "    port: 443\n"
    "    password: pw2\n"
    "proxy-groups:\n"
    "  - name: 'HK: IPLC'\n"
    "    type: select\n"
    "    proxies: ['HK 01', 'JP 01', DIRECT]\n"
    "  - {name: 'HK, Fast', type: url-test, proxies: ['HK 01'], url: 'http://x/204', interval: 300}\n"
    "rules:\n"
    "  - \"DOMAIN-SUFFIX,google.com,HK: IPLC\"\n"
    "  - 'DOMAIN,a.example,HK: IPLC' # a group whose name holds a comma is no rule target\n"
    "  - MATCH,DIRECT\n";

struct Case {
  const char* name;
  std::string sub;
  // A readable text with the same proxies and groups, when `sub` itself
  // is not one document the reader accepts; empty: `sub`.
  std::string reference;
  TunMode tun = TunMode::kEnhanced;
  std::vector<std::string> prepend = default_prepend_rules();
  std::vector<std::string> append = default_append_rules();
};

std::vector<Case> cases() {
  const std::string panel(kPanel);
  std::string huge_rule = "DOMAIN-SUFFIX,";
  huge_rule.append(70000, 'a');
  huge_rule += ".example,DIRECT";
  return {
      {"panel subscription", panel, ""},
      {"CR LF", with_breaks(panel, "\r\n"), ""},
      {"bare CR", with_breaks(panel, "\r"), ""},
      {"NEL", with_breaks(panel, "\xC2\x85"), ""},
      {"line separator", with_breaks(panel, "\xE2\x80\xA8"), ""},
      {"paragraph separator", with_breaks(panel, "\xE2\x80\xA9"), ""},
      {"owned keys hidden behind a bare CR",
       "hosts: {}\rexternal-controller-tls: 0.0.0.0:9443\rrouting-mark: 6666\n" + panel,
       "hosts: {}\n" + panel},
      {"byte-order mark", "\xEF\xBB\xBF" + panel, ""},
      {"owned keys in other spellings",
       "\"port\": 7890\n'dns':\n  enable: false\nport : 1\n\"mo\\x64e\": direct\n&a secret: x\n" +
           panel,
       panel},
      {"owned key with its value on the next line", "external-controller:\n  0.0.0.0:9090\n" + panel,
       ""},
      {"several documents", "%YAML 1.2\n---\n" + panel + "...\n--- # again\nhosts: {}\n",
       panel + "hosts: {}\n"},
      {"column-0 sections",
       "proxies:\n- name: a\n  type: ss\n  server: s\n  port: 1\n  cipher: c\n  password: p\n"
       "proxy-groups:\n# - name: Disabled\n- name: GLOBAL\n  type: select\n  proxies: [a]\n"
       "- name: Real\n  type: select\n  proxies:\n  - a\nrules:\n- DOMAIN,x,Real\n- MATCH,Real\n",
       ""},
      {"tabs in rules and after keys",
       "port:\t1\nproxies: []\nproxy-groups:\n  - {name: T, type: select, proxies: [DIRECT]}\n"
       "rules:\n\t- DOMAIN,a,T\n  -\tDOMAIN,b,T\n",
       "proxies: []\nproxy-groups:\n  - {name: T, type: select, proxies: [DIRECT]}\n"},
      {"flow style sections",
       "proxies: [{name: a, type: ss, server: s, port: 1, cipher: c, password: p}]\n"
       "proxy-groups: [{name: 'F: 1', type: select, proxies: [a]}]\nrules: ['MATCH,DIRECT']\n",
       ""},
      {"anchors and aliases inside kept sections",
       "proxies:\n  - &hk {name: hk, type: ss, server: s, port: 1, cipher: c, password: p}\n"
       "proxy-groups:\n  - name: &g G\n    type: select\n    proxies: [hk]\n"
       "  - {name: Other, type: select, proxies: [*g]}\n",
       ""},
      {"names the old search misread",
       "proxies: []\nproxy-groups:\n  - interface-name: eth0\n    name: 'Proxy #1'\n"
       "    type: select\n    proxies: [DIRECT]\n",
       ""},
      {"block scalar name",
       "proxies: []\nproxy-groups:\n  - name: >-\n      Long\n      Name\n    type: select\n"
       "    proxies: [DIRECT]\n",
       ""},
      {"only reserved and unreadable names",
       "proxies: []\nproxy-groups:\n  - {name: GLOBAL, type: select, proxies: [DIRECT]}\n"
       "  - {name: 123, type: select, proxies: [DIRECT]}\n",
       ""},
      {"comments with fence markers and odd rules",
       panel + "  # === ZOZIDU_DORIZA_PREPEND_START === stray\n  - DOMAIN,gone,DIRECT\n"
               "  # === ZOZIDU_DORIZA_APPEND_END ===\n  - 'DOMAIN,c,DIRECT' # note\n  -\n"
               "  - ''\n  - ~\n  - DOMAIN,d,HK: IPLC\n  - %x\n  - @y\n  - \"DOMAIN,e\\tf,DIRECT\"\n"
               "  - " + huge_rule + "\n",
       panel},
      {"hostile settings rules", panel, "", TunMode::kEnhanced,
       {"DOMAIN,x,DIRECT\r", "\tDOMAIN,y,DIRECT", "DOMAIN-SUFFIX,netflix.com,HK: IPLC", "'DOMAIN,a",
        "%DOMAIN", "@DOMAIN", "true", "- - x", "#off", "", "'quoted'", "\"DOMAIN,\\\"q\\\",DIRECT\"",
        huge_rule},
       {"DOMAIN,z,Proxy #1", "MATCH,Proxy"}},
      {"tun with the default stack", panel, "", TunMode::kTun},
      {"mixed with the default stack", panel, "", TunMode::kMixed},
      {"keys inside multi-line scalars are text",
       "x: \"a\nport: 9999\nrules:\n- MATCH,evil\"\ny: |\n  dns:\n  port: 1\n" + panel +
           "  - 'DOMAIN,q,\n  - DOMAIN,in-quote,DIRECT'\n",
       ""},
      {"flow collections over several lines",
       "dns: {\n  enable: true,\nlisten: 0.0.0.0:53\n}\nproxies: [\n  {name: a, type: ss, server: s, "
       "port: 1, cipher: c, password: p},\n]\nproxy-groups:\n  - {name: G, type: select, "
       "proxies: [a]}\n",
       ""},
      {"group name in a multi-line quote",
       "proxies: []\nproxy-groups:\n  - name: \"GLOBAL\n  - name: fake\"\n    type: select\n"
       "    proxies: [DIRECT]\n",
       ""},
      {"empty subscription", "", "{}"},
  };
}

// Keys of the header with the values the daemon writes for `s`.
std::vector<std::pair<std::string, std::string>> owned_values(const HelperSettings& s) {
  return {{"port", "7890"},
          {"socks-port", "7891"},
          {"redir-port", "7892"},
          {"tproxy-port", "7895"},
          {"mixed-port", std::to_string(s.lan_port)},
          {"external-controller", "127.0.0.1:9097"},
          {"secret", ""},
          {"mode", std::string(routing_mode_name(s.routing_mode))},
          {"allow-lan", "true"},
          {"bind-address", "*"},
          {"ipv6", s.enable_ipv6 ? "true" : "false"},
          {"log-level", "info"},
          {"find-process-mode", "off"},
          {"external-ui", ""},
          {"geo-update-interval", "24"}};
}

std::set<std::string> group_names(const YamlNode& root) {
  std::set<std::string> names;
  const YamlNode* groups = root.get("proxy-groups");
  if (groups == nullptr) return names;
  for (const YamlNode& g : groups->items) {
    if (const YamlNode* n = g.get("name"); n != nullptr) names.insert(n->value);
  }
  return names;
}

TEST(EngineReadBack, CoreAcceptsEveryShape) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    HelperSettings s = default_helper_settings();
    s.tun_mode = c.tun;
    s.prepend_rules = c.prepend;
    s.append_rules = c.append;
    const std::string out = generate_mihomo_config(c.sub, s);
    // The core's checks need what the generator got. Settings rules the
    // core refuses whatever the configuration (an unknown type, no target)
    // are refused by the settings route and never reach the generator.
    if (c.prepend == default_prepend_rules()) {
      testing_support::keep_for_checker(std::string("readback-") + c.name, c.sub, out, false);
    }

    const test::YamlDocuments read = test::read_yaml(out);
    ASSERT_EQ(read.error, "") << out;
    ASSERT_EQ(read.docs.size(), 1u);
    const YamlNode& root = read.docs[0];
    ASSERT_EQ(root.kind, YamlNode::Kind::kMapping);

    // The daemon's keys, once each (the reader refuses duplicates), with
    // its values; the keys it strips are gone.
    for (const auto& [key, value] : owned_values(s)) {
      const YamlNode* n = root.get(key);
      ASSERT_NE(n, nullptr) << key;
      EXPECT_EQ(n->value, value) << key;
    }
    for (std::string_view gone :
         {"routing-mark", "external-controller-tls", "interface-name", "prepend-rules", "append-rules"}) {
      EXPECT_EQ(root.get(gone), nullptr) << gone;
    }
    const YamlNode* dns = root.get("dns");
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->get("listen")->value, "0.0.0.0:1053");
    const YamlNode* tun = root.get("tun");
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->get("enable")->value, c.tun == TunMode::kEnhanced ? "false" : "true");
    EXPECT_EQ(tun->get("stack"), nullptr);  // default stack: the core's own

    // Proxies and groups as the subscription has them.
    const test::YamlDocuments ref = test::read_yaml(c.reference.empty() ? c.sub : c.reference);
    ASSERT_EQ(ref.error, "");
    ASSERT_EQ(ref.docs.size(), 1u);
    for (std::string_view key : {"proxies", "proxy-groups"}) {
      const YamlNode* want = ref.docs[0].get(key);
      const YamlNode* got = root.get(key);
      ASSERT_EQ(want == nullptr, got == nullptr) << key;
      if (want != nullptr) {
        EXPECT_TRUE(*want == *got) << key;
      }
    }

    // Rules: all strings, one catch-all, last, to a group or DIRECT.
    const YamlNode* rules = root.get("rules");
    ASSERT_NE(rules, nullptr);
    ASSERT_EQ(rules->kind, YamlNode::Kind::kSequence);
    ASSERT_FALSE(rules->items.empty());
    int catch_alls = 0;
    for (const YamlNode& r : rules->items) {
      EXPECT_TRUE(r.is_string()) << r.value;
      EXPECT_FALSE(r.value.empty());
      catch_alls += r.value == "MATCH" || r.value.starts_with("MATCH,") ? 1 : 0;
    }
    EXPECT_EQ(catch_alls, 1);
    const std::string& last = rules->items.back().value;
    ASSERT_TRUE(last.starts_with("MATCH,")) << last;
    const std::string target = last.substr(6);
    EXPECT_TRUE(target == "DIRECT" || group_names(root).contains(target)) << target;

    // Fed its own output, the generator gives the same file again.
    EXPECT_EQ(generate_mihomo_config(out, s), out);
  }
}

// The LAN port is the core's mixed port as it stands, 0 included: the core
// reads "mixed-port: 0" as no mixed listener and loads the file.
TEST(EngineReadBack, TheLanPortIsTheMixedPortWhateverItIs) {
  for (std::uint16_t port : {0, 1, 7890, 65535}) {
    HelperSettings s = default_helper_settings();
    s.lan_port = port;
    const std::string out = generate_mihomo_config(std::string(kPanel), s);
    testing_support::keep_for_checker("readback-lan-port-" + std::to_string(port),
                                      std::string(kPanel), out, true);
    const test::YamlDocuments read = test::read_yaml(out);
    ASSERT_EQ(read.error, "") << out;
    ASSERT_EQ(read.docs.size(), 1u);
    const YamlNode* mixed = read.docs[0].get("mixed-port");
    ASSERT_NE(mixed, nullptr) << port;
    EXPECT_EQ(mixed->value, std::to_string(port));
    EXPECT_FALSE(mixed->is_string()) << "a number, as the core reads ports";
  }
}

TEST(EngineReadBack, SettingsRulesReadBackAsTheirText) {
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules = {"DOMAIN-SUFFIX,netflix.com,HK: IPLC", "'DOMAIN,a,DIRECT", "%DOMAIN", "@DOMAIN",
                     " DOMAIN,x,DIRECT\r", "DOMAIN,a,Proxy #1", "DOMAIN,\"q\",\\", "true"};
  s.append_rules = {};
  // Groups for the targets, so that no rule is left out for its target.
  // The entries that are no rule the core loads (an unknown type, no
  // target) are left out instead of written.
  std::vector<LeftOutRule> left_out;
  const test::YamlDocuments read = test::read_yaml(generate_mihomo_config(
      "proxies: []\nproxy-groups:\n  - {name: 'HK: IPLC', type: select, proxies: [DIRECT]}\n"
      "  - {name: 'Proxy #1', type: select, proxies: [DIRECT]}\n"
      "  - {name: '\\', type: select, proxies: [DIRECT]}\n",
      s, "", &left_out));
  ASSERT_EQ(read.error, "");
  const YamlNode* rules = read.docs.at(0).get("rules");
  ASSERT_NE(rules, nullptr);
  std::vector<std::string> got;
  for (const YamlNode& r : rules->items) got.push_back(r.value);
  const std::vector<std::string> want = {"DOMAIN-SUFFIX,netflix.com,HK: IPLC", "DOMAIN,x,DIRECT",
                                         "DOMAIN,a,Proxy #1", "DOMAIN,\"q\",\\", "MATCH,HK: IPLC"};
  EXPECT_EQ(got, want);
  std::vector<std::string> left;
  for (const LeftOutRule& r : left_out) left.push_back(r.rule);
  EXPECT_EQ(left, (std::vector<std::string>{"'DOMAIN,a,DIRECT", "%DOMAIN", "@DOMAIN", "true"}));
}

// Whether a rule's target is there is read line by line while the file is
// written, and from the YAML when that reading is not certain: a name only
// mentioned (a group member, another key, a comment, a multi-line text)
// never keeps a rule, and a name in any spelling the core reads does.
TEST(EngineReadBack, TargetsAreFoundInEveryWayANameIsWritten) {
  const std::string jp =
      "  - {name: JP, type: ss, server: jp.example, port: 1, cipher: aes-128-gcm, password: p}\n";
  const std::string groups_tail = "  - {name: Auto, type: select, proxies: [JP]}\n";
  struct Case {
    const char* name;
    std::string proxies;  // lines after "proxies:\n" and JP
    std::string groups;   // lines after "proxy-groups:\n", before Auto
    std::string other;    // more root keys
    bool defined;         // "HK 1" is a node or group
  } cases[] = {
      {"flow node", "  - {name: HK 1, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n",
       "", "", true},
      {"block node",
       "  - name: HK 1\n    type: ss\n    server: s\n    port: 1\n    cipher: aes-128-gcm\n"
       "    password: p\n",
       "", "", true},
      {"block node, name not first",
       "  - type: ss\n    server: s\n    name: 'HK 1'\n    port: 1\n    cipher: aes-128-gcm\n"
       "    password: p\n",
       "", "", true},
      {"flow group", "", "  - {name: \"HK 1\", type: select, proxies: [JP]}\n", "", true},
      {"name with an escape",
       "  - {name: \"HK\\x201\", type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n",
       "", "", true},
      {"name from an alias", "",
       "  - {name: *hk, type: select, proxies: [JP]}\n", "anchors: [&hk HK 1]\n", true},
      {"folded block scalar name", "",
       "  - name: >-\n      HK\n      1\n    type: select\n    proxies: [JP]\n", "", true},
      {"only a group member", "", "  - {name: G, type: select, proxies: [JP, DIRECT]}\n",
       "hk-1: {note: HK 1}\n", false},
      {"another key of a node",
       "  - {name: HK, type: ss, server: HK 1, port: 1, cipher: aes-128-gcm, password: p}\n", "", "",
       false},
      {"a deeper name key",
       "  - name: HK\n    type: ss\n    server: s\n    port: 1\n    cipher: aes-128-gcm\n"
       "    password: p\n    plugin-opts:\n      name: HK 1\n",
       "", "", false},
      {"a comment", "  # - {name: HK 1, type: ss}\n", "", "", false},
      {"inside a multi-line text", "", "",
       "note: \"first line\n  - {name: HK 1, type: ss}\n  proxy-groups:\n  - name: HK 1\"\n", false},
      {"a plain name over two lines",
       "  - name: HK\n      1 more\n    type: ss\n    server: s\n    port: 1\n"
       "    cipher: aes-128-gcm\n    password: p\n",
       "", "", false},
  };
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules = {"DOMAIN,hk.example,HK 1", "DOMAIN,jp.example,JP"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = c.other + "proxies:\n" + jp + c.proxies + "proxy-groups:\n" + c.groups +
                            groups_tail + "rules:\n  - MATCH,Auto\n";
    std::vector<LeftOutRule> left_out;
    const std::string out = generate_mihomo_config(sub, s, "", &left_out);
    testing_support::keep_for_checker(std::string("target spelling ") + c.name, sub, out, true);
    const test::YamlDocuments read = test::read_yaml(out);
    ASSERT_EQ(read.error, "") << out;
    std::vector<std::string> rules;
    for (const YamlNode& r : read.docs.at(0).get("rules")->items) rules.push_back(r.value);
    const bool kept = std::find(rules.begin(), rules.end(), "DOMAIN,hk.example,HK 1") != rules.end();
    EXPECT_EQ(kept, c.defined);
    EXPECT_EQ(left_out.size(), c.defined ? 0u : 1u);
    EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN,jp.example,JP"), rules.end());
  }
}

// Rules whose target the subscription lost (an import or a fetch dropped
// the node) are left out, so the core still loads the file; they are back
// as soon as the target is.
TEST(EngineReadBack, RulesNamingWhatTheSubscriptionLacksAreLeftOut) {
  const std::string node_jp =
      "  - {name: JP, type: ss, server: jp.example, port: 1, cipher: aes-128-gcm, password: p}\n";
  const std::string node_hk =
      "  - {name: HK, type: ss, server: hk.example, port: 1, cipher: aes-128-gcm, password: p}\n";
  const auto subscription = [&](bool with_hk) {
    return "proxies:\n" + node_jp + (with_hk ? node_hk : "") +
           "proxy-groups:\n  - {name: Auto, type: select, proxies: [JP" + (with_hk ? ", HK" : "") +
           "]}\nrule-providers:\n  ads: {type: http, behavior: domain, url: 'http://x/ads.yaml', "
           "path: ./ads.yaml, interval: 86400}\nrules:\n  - DOMAIN,x.example,JP\n  - MATCH,Auto\n";
  };
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules = {"DOMAIN-SUFFIX,hk.example,HK", "DOMAIN,a.example,JP", "RULE-SET,ads,REJECT",
                     "RULE-SET,gone,REJECT"};
  s.append_rules = {"GEOIP,CN,DIRECT", "MATCH,HK"};
  const auto rules_of = [](const std::string& out) {
    const test::YamlDocuments read = test::read_yaml(out);
    EXPECT_EQ(read.error, "") << out;
    std::vector<std::string> rules;
    if (read.docs.empty()) return rules;
    for (const YamlNode& r : read.docs[0].get("rules")->items) rules.push_back(r.value);
    return rules;
  };

  std::vector<LeftOutRule> left_out;
  const std::string without = generate_mihomo_config(subscription(false), s, "", &left_out);
  testing_support::keep_for_checker("stale settings rules", subscription(false), without, true);
  EXPECT_EQ(rules_of(without),
            (std::vector<std::string>{"DOMAIN,a.example,JP", "RULE-SET,ads,REJECT",
                                      "DOMAIN,x.example,JP", "GEOIP,CN,DIRECT", "MATCH,Auto"}));
  ASSERT_EQ(left_out.size(), 3u);
  EXPECT_TRUE(left_out[0].prepend);
  EXPECT_EQ(left_out[0].rule, "DOMAIN-SUFFIX,hk.example,HK");
  EXPECT_EQ(left_out[1].rule, "RULE-SET,gone,REJECT");
  EXPECT_TRUE(left_out[1].why.starts_with("规则集 gone 不存在")) << left_out[1].why;
  EXPECT_FALSE(left_out[2].prepend);
  EXPECT_EQ(left_out[2].rule, "MATCH,HK");
  // The settings themselves are not touched, and a regeneration from the
  // stored output (as every start makes) leaves the same rules out.
  EXPECT_EQ(s.prepend_rules.size(), 4u);
  EXPECT_EQ(generate_mihomo_config(without, s), without);

  // The node is back (a later import or fetch): so are its rules.
  const std::string with = generate_mihomo_config(subscription(true), s, "", &left_out);
  testing_support::keep_for_checker("settings rules back", subscription(true), with, true);
  EXPECT_EQ(rules_of(with),
            (std::vector<std::string>{"DOMAIN-SUFFIX,hk.example,HK", "DOMAIN,a.example,JP",
                                      "RULE-SET,ads,REJECT", "DOMAIN,x.example,JP",
                                      "GEOIP,CN,DIRECT", "MATCH,HK"}));
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].rule, "RULE-SET,gone,REJECT");
}

// Rules the core refuses for their own sake (a payload it does not read, an
// unknown type) are left out too, in list order with those whose target is
// gone, also when no rule names anything the subscription must define.
TEST(EngineReadBack, RulesTheCoreRefusesAreLeftOut) {
  const std::string sub =
      "proxies:\n  - {name: JP, type: ss, server: jp.example, port: 1, cipher: aes-128-gcm, "
      "password: p}\nproxy-groups:\n  - {name: Auto, type: select, proxies: [JP]}\n";
  struct Case {
    const char* name;
    std::vector<std::string> prepend;
    std::vector<std::string> kept;  // the prepend rules written
    std::vector<std::string> left_out;
  } cases[] = {
      {"built-in targets only",
       {"IP-CIDR,999.1.1.1/33,DIRECT", "IP-CIDR,1.2.3.0/24,DIRECT", "DST-PORT,1-2-3,REJECT",
        "AND,((NETWORK,icmp)),REJECT", "FOO,a,DIRECT"},
       {"IP-CIDR,1.2.3.0/24,DIRECT"},
       {"IP-CIDR,999.1.1.1/33,DIRECT", "DST-PORT,1-2-3,REJECT", "AND,((NETWORK,icmp)),REJECT",
        "FOO,a,DIRECT"}},
      {"targets found", {"DSCP,64,JP", "DOMAIN,a.example,Auto"}, {"DOMAIN,a.example,Auto"}, {"DSCP,64,JP"}},
      {"a target gone", {"DOMAIN,b.example,HK", "NETWORK,icmp,Auto", "DOMAIN,c.example,JP"},
       {"DOMAIN,c.example,JP"}, {"DOMAIN,b.example,HK", "NETWORK,icmp,Auto"}},
  };
  for (const Case& c : cases) {
    HelperSettings s = default_helper_settings();
    s.block_quic = s.block_dot = false;
    s.prepend_rules = c.prepend;
    s.append_rules = {};
    std::vector<LeftOutRule> left_out;
    const std::string out = generate_mihomo_config(sub, s, "", &left_out);
    testing_support::keep_for_checker(std::string("refused settings rules ") + c.name, sub, out, true);
    const test::YamlDocuments read = test::read_yaml(out);
    ASSERT_EQ(read.error, "") << out;
    std::vector<std::string> rules;
    for (const YamlNode& r : read.docs.at(0).get("rules")->items) rules.push_back(r.value);
    std::vector<std::string> want = c.kept;
    want.push_back("MATCH,Auto");
    EXPECT_EQ(rules, want) << c.name;
    std::vector<std::string> got;
    for (const LeftOutRule& r : left_out) got.push_back(r.rule);
    EXPECT_EQ(got, c.left_out) << c.name;
  }
}

// What a generated configuration must hold for a subscription the core
// loads: the subscription's proxies and groups as they were, its rules
// (reject rules and catch-all aside) between the daemon's front and back
// rules, and a catch-all to one of its groups (or DIRECT). Checked here as
// trees; tests/e2e/check_configs.py also puts each output through the
// core's own checks.
void expect_input_plus_daemon(const std::string& name, const std::string& sub, const std::string& out,
                              const HelperSettings& s) {
  SCOPED_TRACE(name);
  const test::YamlDocuments in = test::read_yaml(sub);
  ASSERT_EQ(in.error, "");
  const test::YamlDocuments read = test::read_yaml(out);
  ASSERT_EQ(read.error, "") << out;
  ASSERT_EQ(read.docs.size(), 1u);
  const YamlNode& want = in.docs.at(0);
  const YamlNode& got = read.docs[0];
  for (std::string_view key : {"proxies", "proxy-groups", "rule-providers", "sub-rules", "proxy-providers"}) {
    const YamlNode* a = want.get(key);
    const YamlNode* b = got.get(key);
    ASSERT_EQ(a == nullptr, b == nullptr) << key;
    if (a != nullptr) {
      EXPECT_TRUE(*a == *b) << key;
    }
  }
  std::vector<std::string> expected;
  for (std::string_view r : {kQuicRejectRule, kDotRejectRule}) expected.emplace_back(r);
  for (const std::string& r : s.prepend_rules) expected.push_back(r);
  if (const YamlNode* rules = want.get("rules")) {
    for (const YamlNode& r : rules->items) {
      if (r.value == kQuicRejectRule || r.value == kDotRejectRule || is_match_rule(r.value)) continue;
      expected.push_back(r.value);
    }
  }
  expected.emplace_back("GEOIP,CN,DIRECT");
  std::vector<std::string> rules;
  for (const YamlNode& r : got.get("rules")->items) rules.push_back(r.value);
  ASSERT_FALSE(rules.empty());
  const std::string match = rules.back();
  rules.pop_back();
  EXPECT_EQ(rules, expected);
  ASSERT_TRUE(match.starts_with("MATCH,")) << match;
  bool named = match == "MATCH,DIRECT";
  if (const YamlNode* groups = want.get("proxy-groups")) {
    for (const YamlNode& g : groups->items) named = named || "MATCH," + g.get("name")->value == match;
  }
  EXPECT_TRUE(named) << match;
  // Regenerated from its own output it stays put (a first pass may drop
  // comments that now stand among the rules, and a last empty line).
  const std::string again = generate_mihomo_config(out, s);
  EXPECT_EQ(generate_mihomo_config(again, s), again) << "regenerating its own output";
  const test::YamlDocuments reread = test::read_yaml(again);
  ASSERT_EQ(reread.error, "");
  EXPECT_TRUE(reread.docs.at(0) == got);
}

// The shapes of the subscriptions the core used to be handed unloadable
// files for: a rule that is an alias, a document indented as a whole, merge
// keys and flow-style groups.
const std::vector<std::pair<std::string, std::string>>& shapes() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"alias rules",
       "quic: &quic AND,((NETWORK,udp),(DST-PORT,443)),REJECT\n"
       "steam: &steam 'DOMAIN-SUFFIX,steampowered.com,DIRECT'\n"
       "proxies:\n"
       "  - {name: 香港 01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw}\n"
       "proxy-groups:\n"
       "  - {name: 节点选择, type: select, proxies: [香港 01, DIRECT]}\n"
       "rules:\n"
       "  - *quic\n"
       "  - *steam\n"
       "  - DOMAIN-SUFFIX,google.com,节点选择\n"
       "  - MATCH,节点选择\n"},
      {"indented by two spaces",
       "  mixed-port: 7890\n"
       "  dns:\n"
       "    enable: true\n"
       "  proxies:\n"
       "    - name: 香港 01\n"
       "      type: ss\n"
       "      server: hk.example.com\n"
       "      port: 443\n"
       "      cipher: aes-128-gcm\n"
       "      password: pw\n"
       "  # groups\n"
       "# a comment at column 0\n"
       "  proxy-groups:\n"
       "    - name: 节点选择\n"
       "      type: select\n"
       "      proxies:\n"
       "        - 香港 01\n"
       "  rules:\n"
       "    - DOMAIN-SUFFIX,google.com,节点选择\n"
       "    - MATCH,节点选择\n"},
      {"merge keys and flow groups",
       "p: &p {type: select, proxies: [香港 01, 日本 01, DIRECT]}\n"
       "u: &u {type: url-test, url: 'https://www.gstatic.com/generate_204', interval: 300}\n"
       "proxies:\n"
       "  - &base {name: 香港 01, type: ss, server: hk.example.com, port: 443, cipher: aes-128-gcm, password: pw}\n"
       "  - {<<: *base, name: 日本 01, server: jp.example.com}\n"
       "proxy-groups:\n"
       "  - {name: 🚀 节点选择, <<: *p}\n"
       "  - {name: ♻️ 自动选择, <<: *u, proxies: [香港 01, 日本 01]}\n"
       "  - name: 📺 流媒体\n"
       "    <<: *p\n"
       "rules: [\"DOMAIN-SUFFIX,netflix.com,📺 流媒体\", 'MATCH,🚀 节点选择']\n"},
  };
  return list;
}

TEST(GeneratorShapes, AliasRulesIndentationMergeKeys) {
  for (const auto& [name, sub] : shapes()) {
    for (TunMode mode : {TunMode::kEnhanced, TunMode::kTun}) {
      HelperSettings s = default_helper_settings();
      s.tun_mode = mode;
      const std::string out = generate_mihomo_config(sub, s);
      const std::string full = name + (mode == TunMode::kTun ? " tun" : " enhanced");
      testing_support::keep_for_checker("shape-" + full, sub, out, true);
      expect_input_plus_daemon(full, sub, out, s);
    }
  }
  // The alias rule is written as its value (QUIC's is the settings' own),
  // the merged groups' catch-all names the first group.
  const std::string alias = generate_mihomo_config(shapes()[0].second, default_helper_settings());
  EXPECT_NE(alias.find("\n  - DOMAIN-SUFFIX,steampowered.com,DIRECT\n"), std::string::npos) << alias;
  EXPECT_EQ(alias.find("*steam"), alias.find("- *steam"));  // no alias left in the rules
  const std::string merged = generate_mihomo_config(shapes()[2].second, default_helper_settings());
  EXPECT_NE(merged.find("\n  - MATCH,🚀 节点选择\n"), std::string::npos) << merged;
  // The indented document's keys are read as top-level keys: its own dns
  // block is replaced, nothing is appended at column 0 after it.
  const std::string indented = generate_mihomo_config(shapes()[1].second, default_helper_settings());
  EXPECT_EQ(indented.find("mixed-port: 7890"), std::string::npos) << indented;
  EXPECT_NE(indented.find("\nproxies:\n  - name: 香港 01\n"), std::string::npos) << indented;
}

// An anchor on a rule the body refers to stays with the rule, which now
// comes before the body; fenced lines stay out even when the rules are
// read as YAML.
TEST(GeneratorShapes, RuleAnchorsAndFencesWhenReadAsYaml) {
  const std::string sub =
      "proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n"
      "rules:\n  - &r DOMAIN,a.example,G\n  # === ZOZIDU_DORIZA_PREPEND_START ===\n  - *r\n"
      "  # === ZOZIDU_DORIZA_PREPEND_END ===\n  - [x]\n  - DOMAIN,b.example,G\nlater: *r\n";
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules.clear();
  s.append_rules.clear();
  const std::string out = generate_mihomo_config(sub, s);
  const test::YamlDocuments read = test::read_yaml(out);
  ASSERT_EQ(read.error, "") << out;
  std::vector<std::string> rules;
  for (const YamlNode& r : read.docs[0].get("rules")->items) rules.push_back(r.value);
  EXPECT_EQ(rules, (std::vector<std::string>{"DOMAIN,a.example,G", "DOMAIN,b.example,G", "MATCH,G"}));
  EXPECT_EQ(read.docs[0].get("later")->value, "DOMAIN,a.example,G");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Subscriptions as published (tests/unit/config/subscriptions/README.md).
TEST(GeneratorFixtures, PublishedSubscriptionsStayLoadable) {
  const std::filesystem::path dir = std::filesystem::path(ZARN_TEST_DATA_DIR) / "config" / "subscriptions";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".yaml") continue;
    ++files;
    const std::string sub = read_file(entry.path());
    for (TunMode mode : {TunMode::kEnhanced, TunMode::kTun}) {
      HelperSettings s = default_helper_settings();
      s.tun_mode = mode;
      const std::string out = generate_mihomo_config(sub, s);
      const std::string name =
          entry.path().stem().string() + (mode == TunMode::kTun ? " tun" : " enhanced");
      testing_support::keep_for_checker("fixture-" + name, sub, out, true);
      expect_input_plus_daemon(name, sub, out, s);
    }
  }
  EXPECT_GE(files, 6u);
}

// The fuzz target's seeds, with the settings their first byte picks there.
TEST(GeneratorFixtures, FuzzSeedsForTheChecker) {
  const std::filesystem::path dir =
      std::filesystem::path(ZARN_TEST_DATA_DIR) / ".." / "fuzz" / "seeds" / "generator";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string data = read_file(entry.path());
    if (data.empty()) continue;
    ++seeds;
    const auto pick = static_cast<std::uint8_t>(data[0]);
    HelperSettings s = default_helper_settings();
    s.tun_mode = static_cast<TunMode>(pick % 3);
    s.tun_stack = static_cast<TunStack>((pick / 3) % 4);
    s.enable_ipv6 = (pick & 0x10) != 0;
    if ((pick & 0x20) != 0) s.append_rules.clear();
    const std::string sub = data.substr(1);
    const std::string out = generate_mihomo_config(sub, s);
    EXPECT_TRUE(out.starts_with("port: 7890\n"));
    testing_support::keep_for_checker("fuzz-seed-" + entry.path().filename().string(), sub, out, false);
  }
  EXPECT_GE(seeds, 4u);
}

}  // namespace
}  // namespace zarn::config
