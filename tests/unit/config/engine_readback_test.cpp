// The generator's output read back with a YAML reader that behaves like the
// core's: whatever the subscription looks like, the core must accept the
// file and see the daemon's settings, the subscription's proxies and
// groups, string rules and a catch-all to a real group.
#include "config/engine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "support/text.hpp"
#include "support/yaml_reader.hpp"
#include "text/utf8.hpp"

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
    "  - DOMAIN-SUFFIX,google.com,'HK: IPLC'\n"
    "  - 'DOMAIN,a.example,HK, Fast'\n"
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
       "proxy-groups: [{name: 'F: 1', type: select, proxies: [a]}]\nrules: [MATCH,DIRECT]\n",
       "proxies: [{name: a, type: ss, server: s, port: 1, cipher: c, password: p}]\n"
       "proxy-groups: [{name: 'F: 1', type: select, proxies: [a]}]\n"},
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

TEST(EngineReadBack, SettingsRulesReadBackAsTheirText) {
  HelperSettings s = default_helper_settings();
  s.block_quic = s.block_dot = false;
  s.prepend_rules = {"DOMAIN-SUFFIX,netflix.com,HK: IPLC", "'DOMAIN,a,DIRECT", "%DOMAIN", "@DOMAIN",
                     " DOMAIN,x,DIRECT\r", "DOMAIN,a,Proxy #1", "DOMAIN,\"q\",\\", "true"};
  s.append_rules = {};
  const test::YamlDocuments read =
      test::read_yaml(generate_mihomo_config("proxies: []\nproxy-groups: []\n", s));
  ASSERT_EQ(read.error, "");
  const YamlNode* rules = read.docs.at(0).get("rules");
  ASSERT_NE(rules, nullptr);
  std::vector<std::string> got;
  for (const YamlNode& r : rules->items) got.push_back(r.value);
  const std::vector<std::string> want = {"DOMAIN-SUFFIX,netflix.com,HK: IPLC",
                                         "'DOMAIN,a,DIRECT",
                                         "%DOMAIN",
                                         "@DOMAIN",
                                         "DOMAIN,x,DIRECT",
                                         "DOMAIN,a,Proxy #1",
                                         "DOMAIN,\"q\",\\",
                                         "true",
                                         "MATCH,DIRECT"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zarn::config
