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

// Builds names with one proxy, one group, one rule set and one sub-rule, then checks each rule's
// refusal by prefix, so text after that prefix may change without breaking the table.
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
      {"NOT,((NETWORK)),DIRECT", "逻辑规则的条件格式无效：(NETWORK) 应写作 (类型,内容)"},
      // Payloads, at the top and inside logic rules and sub-rule
      // conditions.
      {"IP-CIDR,999.1.1.1/33,DIRECT", "地址段 999.1.1.1/33 无效"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", ""},
      {"IP-CIDR, 10.0.0.0/8 ,DIRECT", ""},
      {"AND,,DIRECT", "逻辑规则的条件格式无效"},
      {"SUB-RULE,,s1", "SUB-RULE 规则的条件必须且只能是一个规则"},
      {"MATCH,,DIRECT", "规则格式无效"},
      {"DST-PORT,99999-1-2,DIRECT", "端口 99999-1-2 无效"},
      {"DSCP,64,DIRECT", "DSCP 值 64 无效"},
      {"NETWORK,icmp,DIRECT", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 icmp"},
      {"AND,((NETWORK,udp),(DST-PORT,443-444-445)),REJECT", "端口 443-444-445 无效"},
      {"AND,((NETWORK,udp),(IP-CIDR,1.2.3.4/24,no-resolve)),REJECT", ""},
      {"AND, ((NETWORK,udp) , (DST-PORT,443)),REJECT", ""},
      {"OR,((AND,((NETWORK,icmp),(DST-PORT,1)))),REJECT", "NETWORK 规则的内容只能是 tcp 或 udp"},
      {"AND,(NETWORK,udp),(DST-PORT,443),REJECT", ""},
      {"AND,(NETWORK,udp),REJECT", ""},  // the core reads no condition: it loads
      {"NOT,((NETWORK,udp)),REJECT", ""},
      {"NOT,((NETWORK,udp),(DST-PORT,443)),REJECT", "NOT 规则必须且只能有一个条件"},
      {"NOT,(NETWORK,udp),REJECT", "NOT 规则必须且只能有一个条件"},
      {"AND,((MATCH,x)),REJECT", "逻辑规则的条件中不能使用 MATCH 规则"},
      {"OR,((SUB-RULE,(NETWORK,tcp))),REJECT", "逻辑规则的条件中不能使用 SUB-RULE 规则"},
      {"OR,((NETWORK,udp),()),REJECT", "逻辑规则的条件格式无效"},
      {"AND,((NETWORK,udp))x,REJECT", "逻辑规则的条件格式无效"},
      {"SUB-RULE,(DST-PORT,70000),s1", ""},
      {"SUB-RULE,(DST-PORT,1-2-3),s1", "端口 1-2-3 无效"},
      {"SUB-RULE,NETWORK,tcp,s1", "SUB-RULE 规则的条件必须且只能是一个规则，如 (NETWORK,tcp)"},
      {"SUB-RULE,(NETWORK,tcp),(DST-PORT,1),s1", "SUB-RULE 规则的条件必须且只能是一个规则"},
      {"SUB-RULE,(MATCH,x),s1", "逻辑规则的条件中不能使用 MATCH 规则"},
  };
  for (const auto& c : cases) {
    const std::string why = rule_refusal(c.rule, names);
    // An empty refusal string in the table means the rule must be accepted with no refusal at all.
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
  // The bad address is refused even though the target is unknown, because the payload check does
  // not depend on the names.
  EXPECT_EQ(rule_refusal("IP-CIDR,999.1.1.1/33,Nowhere", unknown),
            "地址段 999.1.1.1/33 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）");

  // Logic rules nest as deep as the check recurses, no deeper.
  const auto nested = [](int depth) {
    std::string rule = "NETWORK,tcp";
    for (int i = 0; i < depth; ++i) rule = "AND,((" + rule + "))";
    return rule + ",DIRECT";
  };
  EXPECT_EQ(rule_refusal(nested(33), unknown), "");
  EXPECT_EQ(rule_refusal(nested(34), unknown), "逻辑规则的条件格式无效");
}

// A rule's own type is trimmed and upper-cased by the core; a condition's
// type inside a logic rule or a SUB-RULE is taken exactly as written. An
// empty payload is refused only by the types whose payload must read as
// something.
TEST(RuleCheck, ConditionTypesAsWrittenAndEmptyPayloads) {
  // Names without any proxy-groups, so only hk and the built-in targets can be targets.
  const RuleNames names = rule_names_of(
      "proxies: [{name: hk, type: ss}]\nrule-providers: {ads: {type: http}}\n"
      "sub-rules: {s1: [MATCH,DIRECT]}\n");
  // The shared tail of every refusal for a condition type that is not written as uppercase without
  // spaces; the rows add the corrected spelling after it.
  const std::string as_written = "无效：条件中的类型须原样写作大写、不带空格，应写作 ";
  struct Case {
    const char* rule;
    std::string refusal;  // whole; "" accepted
  } cases[] = {
      {"AND,((domain,a.example),(NETWORK,udp)),REJECT",
       "逻辑规则的条件类型 \"domain\" " + as_written + "DOMAIN"},
      {"AND,(( DOMAIN,a.example),(NETWORK,udp)),REJECT",
       "逻辑规则的条件类型 \" DOMAIN\" " + as_written + "DOMAIN"},
      {"OR,((dst-port,443),(NETWORK,udp)),REJECT",
       "逻辑规则的条件类型 \"dst-port\" " + as_written + "DST-PORT"},
      {"SUB-RULE,(network,tcp),s1", "逻辑规则的条件类型 \"network\" " + as_written + "NETWORK"},
      {"NOT,((Rule-Set,ads)),hk", "逻辑规则的条件类型 \"Rule-Set\" " + as_written + "RULE-SET"},
      {"OR,((NETWORK,udp),(and,((DST-PORT,443)))),REJECT",
       "逻辑规则的条件类型 \"and\" " + as_written + "AND"},
      {"AND,((NETWORK,udp),(OR,((DST-PORT,443),(domain-suffix,x)))),REJECT",
       "逻辑规则的条件类型 \"domain-suffix\" " + as_written + "DOMAIN-SUFFIX"},
      {"AND,((match,x)),REJECT", "逻辑规则的条件中不能使用 MATCH 规则"},
      {"SUB-RULE,( SUB-RULE,x),s1", "逻辑规则的条件中不能使用 SUB-RULE 规则"},
      {"AND,((foo,1)),REJECT", "不支持的规则类型 foo"},
      {"AND,((,x)),REJECT", "逻辑规则的条件格式无效"},
      // At the top level the type is trimmed and upper-cased; spaces next
      // to the commas that split a rule are the split's, not the type's.
      {"and,((DOMAIN,a.example),(NETWORK,udp)),REJECT", ""},
      {" sub-rule ,(NETWORK,tcp),s1", ""},
      {"AND, (DOMAIN,a.example), (NETWORK,udp),REJECT", ""},
      {"AND,((DOMAIN, a.example),(NETWORK ,udp)),REJECT", ""},
      {"AND,((NETWORK,udp),(DOMAIN ,a)),REJECT", ""},
      // Empty payloads: loaded unless the type's payload must read.
      {"DOMAIN-SUFFIX,,DIRECT", ""},
      {"DOMAIN,,DIRECT", ""},
      {"PROCESS-NAME,,DIRECT", ""},
      {"DSCP,,DIRECT", ""},
      {"AND,((DOMAIN,),(NETWORK,udp)),REJECT", ""},
      {"SUB-RULE,(DOMAIN-KEYWORD,),s1", ""},
      {"IP-CIDR,,DIRECT", "地址段  无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"DST-PORT,,DIRECT", "端口  无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"NETWORK,,DIRECT", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 "},
      {"RULE-SET,,DIRECT", "规则集  不存在（订阅中没有这个 rule-providers 条目）"},
      {"AND,((NETWORK,)),REJECT", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 "},
      // Names of newer cores are unknown to the core this check follows.
      {"REMATCH-NAME,x,DIRECT", "不支持的规则类型 REMATCH-NAME"},
      {"DOMAIN,a.example,PASS-RULE",
       "目标 PASS-RULE 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标"},
  };
  // Unlike the earlier table, the whole refusal must match exactly.
  for (const auto& c : cases) EXPECT_EQ(rule_refusal(c.rule, names), c.refusal) << c.rule;
}

// A rule needs names when its check would look something up in the subscription: a target that is
// not built in, a RULE-SET, a SUB-RULE or a nested RULE-SET. Rules already refused on their own,
// such as FOO, a missing target or a /33 prefix, need none.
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
      {"IP-CIDR,1.2.3.4/33,G", false},     {"IP-CIDR,1.2.3.0/24,G", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_needs_names(c.rule), c.needs) << c.rule;
}

// Which settings rules a configuration keeps: those the core loads, with
// the targets, rule sets and sub-rules it defines.
TEST(RuleCheck, RefusedRulesAreTakenOutOfACopyOfTheSettings) {
  // Targets JP and Auto, rule set ads and sub-rule s1; HK and gone are deliberately absent.
  const RuleNames names = rule_names_of(
      "proxies: [{name: JP, type: ss}]\nproxy-groups: [{name: Auto, type: url-test, proxies: [JP]}]\n"
      "rule-providers: {ads: {type: http}}\nsub-rules: {s1: [MATCH,DIRECT]}\n");
  struct Case {
    const char* name;
    std::vector<std::string> prepend, append;
    std::vector<std::string> kept_prepend, kept_append;
    // Left-out entries are written with "+" for prepend and "-" for append, so one list records
    // both the side and the order.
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
      {"entries that are no rule stay",
       {"", "# DOMAIN,x,HK"}, {"  "}, {"", "# DOMAIN,x,HK"}, {"  "}, {}},
      {"rules refused for their own sake go, whatever their target",
       {"FOO,a,JP", "DOMAIN,a", "IP-CIDR,999.1.1.1/33,DIRECT", "DST-PORT,80-90-100,HK",
        "IP-CIDR,1.2.3.0/24,DIRECT"},
       {"AND,((NETWORK,udp),(DSCP,64)),REJECT", "MATCH,Proxy"},
       {"IP-CIDR,1.2.3.0/24,DIRECT"}, {"MATCH,Proxy"},
       {"+FOO,a,JP", "+DOMAIN,a", "+IP-CIDR,999.1.1.1/33,DIRECT", "+DST-PORT,80-90-100,HK",
        "-AND,((NETWORK,udp),(DSCP,64)),REJECT"}},
      {"written forms are checked as written",
       {"  - DOMAIN,b,HK ", "'DOMAIN,c,JP'"}, {},
       {"'DOMAIN,c,JP'"}, {}, {"+DOMAIN,b,HK"}},
  };
  for (const Case& c : cases) {
    HelperSettings s = default_helper_settings();
    s.prepend_rules = c.prepend;
    s.append_rules = c.append;
    // any_refused_rule must agree with whether drop_refused_rules takes anything out;
    // drop_refused_rules edits s in place and returns what it removed, prepend entries first in
    // the rows shown.
    const bool any = any_refused_rule(s, names);
    const std::vector<LeftOutRule> out = drop_refused_rules(s, names);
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
  // The default rules name only built-ins and the catch-all to Proxy in the append list, so no
  // names are needed; the same catch-all in the prepend list does need them.
  EXPECT_FALSE(settings_rules_need_names(s));
  s.prepend_rules = {"MATCH,Proxy"};
  EXPECT_TRUE(settings_rules_need_names(s));
  s.prepend_rules = {};
  s.append_rules = {"DOMAIN,a,DIRECT", "RULE-SET,ads,DIRECT"};
  EXPECT_TRUE(settings_rules_need_names(s));

  // Names that could not be read take out only what the core refuses
  // whatever the configuration holds.
  s = default_helper_settings();
  s.prepend_rules = {"DOMAIN,a,Nowhere", "NETWORK,icmp,Nowhere"};
  // With unknown names only the icmp entry is refused, and nothing counts as stale.
  EXPECT_TRUE(any_refused_rule(s, RuleNames{}));
  EXPECT_FALSE(any_stale_rule(s, RuleNames{}));
  EXPECT_EQ(drop_refused_rules(s, RuleNames{}).at(0).why, "NETWORK 规则的内容只能是 tcp 或 udp，不能是 icmp");
  EXPECT_EQ(s.prepend_rules, std::vector<std::string>{"DOMAIN,a,Nowhere"});
  // Once real names are known, the surviving Nowhere entry is stale and is refused with the target
  // message.
  EXPECT_TRUE(any_stale_rule(s, names));
  EXPECT_EQ(drop_refused_rules(s, names).at(0).why,
            "目标 Nowhere 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标");
}

}  // namespace
}  // namespace zarn::config
