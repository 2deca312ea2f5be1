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

}  // namespace
}  // namespace zarn::config
