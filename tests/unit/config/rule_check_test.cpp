// The core's checks of one rule, as the settings route runs them before a
// record is saved.
#include "config/rule_check.hpp"

#include <gtest/gtest.h>

namespace zarn::config {
namespace {

TEST(RuleCheck, NamesOfASubscription) {
  const RuleNames names = rule_names_of(
      "t: &t {type: select, proxies: [DIRECT]}\nproxies:\n  - {name: hk, type: ss}\n  - {name: 123, type: ss}\n"
      "proxy-groups:\n  - {name: G, <<: *t}\nrule-providers:\n  ads: {type: http}\n"
      "sub-rules:\n  s1: [MATCH,DIRECT]\n");
  EXPECT_TRUE(names.known);
  EXPECT_EQ(names.targets, (std::unordered_set<std::string>{"hk", "123", "G"}));
  EXPECT_EQ(names.rule_sets, std::unordered_set<std::string>{"ads"});
  EXPECT_EQ(names.sub_rules, std::unordered_set<std::string>{"s1"});
  EXPECT_FALSE(rule_names_of("a: [1\n").known);
  EXPECT_FALSE(rule_names_of("- a\n").known);
}

TEST(RuleCheck, WhatTheCoreRefuses) {
  const RuleNames names = rule_names_of(
      "proxies: [{name: hk, type: ss}]\nproxy-groups: [{name: G, type: select, proxies: [hk]}]\n"
      "rule-providers: {ads: {type: http}}\nsub-rules: {s1: [MATCH,DIRECT]}\n");
  struct Case {
    const char* rule;
    const char* refusal;  // start of it; "" accepted
  } cases[] = {
      {"DOMAIN,a.example,G", ""},
      {"DOMAIN,a.example,hk,no-resolve", ""},
      {"domain-suffix,a.example,REJECT-DROP", ""},
      {"MATCH,GLOBAL", ""},
      {"RULE-SET,ads,REJECT", ""},
      {"SUB-RULE,(NETWORK,tcp),s1", ""},
      {"AND,((NETWORK,udp),(OR,((DST-PORT,443),(RULE-SET,ads)))),REJECT", ""},
      {"DOMAIN,a.example", "规则格式无效"},
      {"MATCH", "规则格式无效"},
      {"DOMAIN,a.example,Nowhere", "目标 Nowhere 不是订阅中的节点或策略组"},
      {"SUB-RULE,(NETWORK,tcp),s2", "子规则 s2 不存在"},
      {"FOO,a,DIRECT", "不支持的规则类型 FOO"},
      {"RULE-SET,nope,DIRECT", "规则集 nope 不存在"},
      {"AND,((NETWORK,udp),(BAR,1)),DIRECT", "不支持的规则类型 BAR"},
      {"AND,((RULE-SET,nope)),DIRECT", "规则集 nope 不存在"},
      {"AND,(NETWORK,udp,DIRECT", "逻辑规则的条件格式无效"},
      {"NOT,((NETWORK)),DIRECT", "逻辑规则的条件格式无效"},
  };
  for (const auto& c : cases) {
    const std::string why = rule_refusal(c.rule, names);
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "") << c.rule;
    } else {
      EXPECT_TRUE(why.starts_with(c.refusal)) << c.rule << " → " << why;
    }
  }
  // Without a subscription only what the rule alone shows is refused.
  const RuleNames unknown;
  EXPECT_EQ(rule_refusal("DOMAIN,a.example,Nowhere", unknown), "");
  EXPECT_EQ(rule_refusal("RULE-SET,nope,DIRECT", unknown), "");
  EXPECT_NE(rule_refusal("FOO,a,DIRECT", unknown), "");
}

TEST(RuleCheck, WhichRulesNeedTheConfigurationsNames) {
  struct Case {
    const char* rule;
    bool needs;
  } cases[] = {
      {"DOMAIN,a.example,G", true},        {"MATCH,Proxy", true},
      {"RULE-SET,ads,DIRECT", true},       {"SUB-RULE,(NETWORK,tcp),s1", true},
      {"AND,((RULE-SET,ads)),REJECT", true}, {"DOMAIN,a.example,DIRECT", false},
      {"MATCH,GLOBAL", false},             {"IP-CIDR,10.0.0.0/8,REJECT-DROP,no-resolve", false},
      {"FOO,a,G", false},                  {"DOMAIN,a.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_needs_names(c.rule), c.needs) << c.rule;
}

// Which settings rules a configuration keeps: those whose target, rule set
// or sub-rule it defines, and every rule that names none.
TEST(RuleCheck, StaleRulesAreTakenOutOfACopyOfTheSettings) {
  const RuleNames names = rule_names_of(
      "proxies: [{name: JP, type: ss}]\nproxy-groups: [{name: Auto, type: url-test, proxies: [JP]}]\n"
      "rule-providers: {ads: {type: http}}\nsub-rules: {s1: [MATCH,DIRECT]}\n");
  struct Case {
    const char* name;
    std::vector<std::string> prepend, append;
    std::vector<std::string> kept_prepend, kept_append;
    std::vector<std::string> left_out;  // "+rule" from prepend, "-rule" from append
  } cases[] = {
      {"all targets present",
       {"DOMAIN-SUFFIX,jp.example,JP", "DOMAIN,a,Auto"}, {"GEOIP,CN,DIRECT", "MATCH,Auto"},
       {"DOMAIN-SUFFIX,jp.example,JP", "DOMAIN,a,Auto"}, {"GEOIP,CN,DIRECT", "MATCH,Auto"}, {}},
      {"a node the import removed",
       {"DOMAIN-SUFFIX,hk.example,HK", "DOMAIN,a,DIRECT"}, {},
       {"DOMAIN,a,DIRECT"}, {}, {"+DOMAIN-SUFFIX,hk.example,HK"}},
      {"a catch-all to a removed node",
       {}, {"GEOIP,CN,DIRECT", "MATCH,HK"}, {}, {"GEOIP,CN,DIRECT"}, {"-MATCH,HK"}},
      {"the catch-all to Proxy is written to the real group",
       {"MATCH,Proxy"}, {"MATCH,Proxy"}, {}, {"MATCH,Proxy"}, {"+MATCH,Proxy"}},
      {"rule sets and sub-rules",
       {"RULE-SET,ads,REJECT", "RULE-SET,gone,REJECT", "SUB-RULE,(NETWORK,tcp),s2",
        "AND,((RULE-SET,gone)),REJECT"},
       {},
       {"RULE-SET,ads,REJECT"}, {},
       {"+RULE-SET,gone,REJECT", "+SUB-RULE,(NETWORK,tcp),s2", "+AND,((RULE-SET,gone)),REJECT"}},
      {"entries that are no rule, and rules refused for their own sake, stay",
       {"", "# DOMAIN,x,HK", "FOO,a,HK", "DOMAIN,a"}, {"  "},
       {"", "# DOMAIN,x,HK", "FOO,a,HK", "DOMAIN,a"}, {"  "}, {}},
      {"written forms are checked as written",
       {"  - DOMAIN,b,HK ", "'DOMAIN,c,JP'"}, {},
       {"'DOMAIN,c,JP'"}, {}, {"+DOMAIN,b,HK"}},
  };
  for (const Case& c : cases) {
    HelperSettings s = default_helper_settings();
    s.prepend_rules = c.prepend;
    s.append_rules = c.append;
    const bool any = any_stale_rule(s, names);
    const std::vector<LeftOutRule> out = drop_stale_rules(s, names);
    EXPECT_EQ(any, !out.empty()) << c.name;
    EXPECT_EQ(s.prepend_rules, c.kept_prepend) << c.name;
    EXPECT_EQ(s.append_rules, c.kept_append) << c.name;
    std::vector<std::string> got;
    for (const LeftOutRule& r : out) {
      got.push_back((r.prepend ? "+" : "-") + r.rule);
      EXPECT_FALSE(r.why.empty()) << c.name;
    }
    EXPECT_EQ(got, c.left_out) << c.name;
  }
  // The defaults name built-ins only (and the catch-all to Proxy): no
  // generation reads the names for them.
  HelperSettings s = default_helper_settings();
  EXPECT_FALSE(settings_rules_need_names(s));
  s.prepend_rules = {"MATCH,Proxy"};
  EXPECT_TRUE(settings_rules_need_names(s));
  s.prepend_rules = {};
  s.append_rules = {"DOMAIN,a,DIRECT", "RULE-SET,ads,DIRECT"};
  EXPECT_TRUE(settings_rules_need_names(s));

  // Names that could not be read take nothing out.
  s = default_helper_settings();
  s.prepend_rules = {"DOMAIN,a,Nowhere"};
  EXPECT_FALSE(any_stale_rule(s, RuleNames{}));
  EXPECT_TRUE(drop_stale_rules(s, RuleNames{}).empty());
  EXPECT_EQ(s.prepend_rules, std::vector<std::string>{"DOMAIN,a,Nowhere"});
  EXPECT_EQ(drop_stale_rules(s, names).at(0).why,
            "目标 Nowhere 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标");
}

}  // namespace
}  // namespace zarn::config
