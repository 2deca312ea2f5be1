// The checks that refuse a posted settings record before anything is saved
// or stopped: who holds the LAN port, and which rules are new.
#include "app/settings_apply.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(SettingsApply, WhoHoldsThePort) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> servers, stopped, daemon;
    PortHolder want;
  } cases[] = {
      {"nobody", {}, {5}, {6}, PortHolder::kFree},
      {"the running core (tcp and udp)", {1, 2}, {7, 1, 2}, {6}, PortHolder::kFree},
      {"this daemon's console", {6}, {1}, {6}, PortHolder::kDaemon},
      {"another program", {9}, {1}, {6}, PortHolder::kOther},
      {"the core and another program", {1, 9}, {1}, {6}, PortHolder::kOther},
      {"another program and this daemon", {9, 6}, {}, {6}, PortHolder::kDaemon},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_holder(c.servers, c.stopped, c.daemon), c.want) << c.name;
  }
}

config::HelperSettings with_rules(std::vector<std::string> prepend,
                                  std::vector<std::string> append = {"MATCH,Proxy"}) {
  config::HelperSettings s = config::default_helper_settings();
  s.proxy_enabled = true;
  s.prepend_rules = std::move(prepend);
  s.append_rules = std::move(append);
  return s;
}

TEST(SettingsApply, WhatAStartWouldRefuse) {
  const config::RuleNames names = config::rule_names_of(
      "proxies: [{name: JP, type: ss}]\nproxy-groups: [{name: Proxy, type: select, proxies: [JP]}]\n");
  const config::HelperSettings saved =
      with_rules({"DOMAIN-SUFFIX,hk.example,HK", "DOMAIN,a,JP"}, {"MATCH,HK"});
  const auto port = [](std::uint16_t p) {
    config::HelperSettings s = with_rules({});
    s.lan_port = p;
    return s;
  };
  struct Case {
    const char* name;
    config::HelperSettings posted;
    PortHolder holder;
    const char* refusal;  // "" accepted
  } cases[] = {
      {"defaults", with_rules(config::default_prepend_rules()), PortHolder::kFree, ""},
      {"port 0", port(0), PortHolder::kFree, "设置未保存：局域网代理端口（lan_port）不能为 0"},
      {"the core's HTTP port", port(7890), PortHolder::kFree, ""},
      {"the probe listener's port", port(7896), PortHolder::kFree, ""},
      {"the redirect port", port(7892), PortHolder::kFree,
       "设置未保存：局域网代理端口 7892 已被核心自身的监听占用（7891、7892、7895、1053、9097 均不可用）"},
      {"the controller port", port(9097), PortHolder::kFree,
       "设置未保存：局域网代理端口 9097 已被核心自身的监听占用（7891、7892、7895、1053、9097 均不可用）"},
      {"the DNS port", port(1053), PortHolder::kOther,
       "设置未保存：局域网代理端口 1053 已被核心自身的监听占用（7891、7892、7895、1053、9097 均不可用）"},
      {"the console's port", port(19090), PortHolder::kDaemon,
       "设置未保存：局域网代理端口 19090 是本助手控制台自己的监听端口"},
      {"another program's port", port(443), PortHolder::kOther,
       "设置未保存：局域网代理端口 443 已被其他程序监听，核心无法在此端口启动"},
      {"stale rules already saved", saved, PortHolder::kFree, ""},
      {"stale rules moved between the lists", with_rules({"MATCH,HK"}, {"DOMAIN-SUFFIX,hk.example,HK"}),
       PortHolder::kFree, ""},
      {"a saved rule in another written form", with_rules({" - DOMAIN-SUFFIX,hk.example,HK "}),
       PortHolder::kFree, ""},
      {"a new rule naming an unknown target",
       with_rules({"DOMAIN-SUFFIX,hk.example,HK", "DOMAIN,b,Nowhere"}), PortHolder::kFree,
       "设置未保存：前置规则第 2 条 \"DOMAIN,b,Nowhere\" 核心无法加载：目标 Nowhere "
       "不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标"},
      {"a new append catch-all to an unknown target", with_rules({}, {"GEOIP,CN,DIRECT", "MATCH,US"}),
       PortHolder::kFree,
       "设置未保存：后置规则第 2 条 \"MATCH,US\" 核心无法加载：目标 US "
       "不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标"},
      {"a new rule of an unknown type", with_rules({"FOO,x,DIRECT"}), PortHolder::kFree,
       "设置未保存：前置规则第 1 条 \"FOO,x,DIRECT\" 核心无法加载：不支持的规则类型 FOO"},
      {"the port is checked before the rules", [&] {
         config::HelperSettings s = with_rules({"DOMAIN,b,Nowhere"});
         s.lan_port = 80;
         return s;
       }(),
       PortHolder::kOther, "设置未保存：局域网代理端口 80 已被其他程序监听，核心无法在此端口启动"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_refusal(c.posted, saved, c.holder, names), c.refusal) << c.name;
  }
  // A new rule naming a target is let through when the subscription could
  // not be read: the generator leaves it out should it be stale.
  EXPECT_EQ(start_refusal(with_rules({"DOMAIN,b,Nowhere"}), saved, PortHolder::kFree,
                          config::RuleNames{}),
            "");
}

TEST(SettingsApply, OnlyNewRulesThatNameSomethingNeedTheSubscription) {
  const config::HelperSettings saved = with_rules({"DOMAIN,a,HK"});
  EXPECT_FALSE(new_rules_need_names(saved, saved));
  EXPECT_FALSE(new_rules_need_names(with_rules(config::default_prepend_rules()), saved));
  EXPECT_FALSE(new_rules_need_names(with_rules({"DOMAIN,a,HK", "DOMAIN,b,DIRECT"}), saved));
  EXPECT_TRUE(new_rules_need_names(with_rules({"DOMAIN,a,HK", "DOMAIN,b,JP"}), saved));
  EXPECT_TRUE(new_rules_need_names(with_rules({}, {"RULE-SET,ads,DIRECT"}), saved));
  // The append list's catch-all to Proxy goes to the real group.
  EXPECT_FALSE(new_rules_need_names(with_rules({}, {"MATCH,Proxy"}), with_rules({}, {})));
}

}  // namespace
}  // namespace zarn
