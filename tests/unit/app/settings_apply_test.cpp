// The checks that refuse a posted settings record before anything is saved
// or stopped: who holds the LAN port, what the port may be, and the rules.
#include "app/settings_apply.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Each case gives the ids listening on the port (servers), those a start would stop (stopped) and
// this daemon's (daemon). The probe bind runs only when servers is empty. If every server would be
// stopped, the port counts as free. A daemon id wins over any other holder, and any remaining id
// gives kOther.
TEST(SettingsApply, WhoHoldsThePort) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> servers, stopped, daemon;
    bool bind_refused;  // what a test bind would find
    PortHolder want;
    bool bind_tried;
  } cases[] = {
      {"nobody", {}, {5}, {6}, false, PortHolder::kFree, true},
      {"no server, but a bind is refused", {}, {5}, {6}, true, PortHolder::kBound, true},
      {"the running core (tcp and udp)", {1, 2}, {7, 1, 2}, {6}, false, PortHolder::kFree, false},
      // Its own sockets would refuse the bind; the start stops it first.
      {"the running core, whose sockets refuse a bind", {1}, {1}, {6}, true, PortHolder::kFree,
       false},
      {"this daemon's console", {6}, {1}, {6}, false, PortHolder::kDaemon, false},
      {"another program", {9}, {1}, {6}, false, PortHolder::kOther, false},
      {"the core and another program", {1, 9}, {1}, {6}, true, PortHolder::kOther, false},
      {"another program and this daemon", {9, 6}, {}, {6}, true, PortHolder::kDaemon, false},
  };
  for (const Case& c : cases) {
    bool tried = false;
    // Records whether port_holder probed, and answers with the case's refusal flag.
    const auto bind = [&] {
      tried = true;
      return c.bind_refused;
    };
    EXPECT_EQ(port_holder(c.servers, c.stopped, c.daemon, bind), c.want) << c.name;
    EXPECT_EQ(tried, c.bind_tried) << c.name;
  }
}

// Default settings with the proxy on and the given rule lists. The append list defaults to a
// catch-all to Proxy, a group that the rules test's subscription defines.
config::HelperSettings with_rules(std::vector<std::string> prepend,
                                  std::vector<std::string> append = {"MATCH,Proxy"}) {
  config::HelperSettings s = config::default_helper_settings();
  s.proxy_enabled = true;
  s.prepend_rules = std::move(prepend);
  s.append_rules = std::move(append);
  return s;
}

TEST(SettingsApply, WhatAStartWouldRefuseForItsPort) {
  // Builds the defaults with only the LAN port changed.
  const auto port = [](std::uint16_t p) {
    config::HelperSettings s = with_rules({});
    s.lan_port = p;
    return s;
  };
  // The refusal text shared by every port the core itself listens on.
  const std::string own = "已被核心自身的监听占用（7891、7892、7895、1053、9097 均不可用）";
  struct Case {
    const char* name;
    config::HelperSettings posted;
    PortHolder holder;
    std::string refusal;  // "" accepted
  } cases[] = {
      {"defaults", with_rules(config::default_prepend_rules()), PortHolder::kFree, ""},
      {"port 0: no mixed listener", port(0), PortHolder::kFree, ""},
      {"the core's HTTP port", port(7890), PortHolder::kFree, ""},
      {"the probe listener's port", port(7896), PortHolder::kFree, ""},
      {"the highest port", port(65535), PortHolder::kFree, ""},
      {"the redirect port", port(7892), PortHolder::kFree, "设置未保存：局域网代理端口 7892 " + own},
      {"the controller port", port(9097), PortHolder::kFree, "设置未保存：局域网代理端口 9097 " + own},
      {"the DNS port", port(1053), PortHolder::kOther, "设置未保存：局域网代理端口 1053 " + own},
      {"the console's port", port(19090), PortHolder::kDaemon,
       "设置未保存：局域网代理端口 19090 是本助手控制台自己的监听端口"},
      {"another program's listener", port(443), PortHolder::kOther,
       "设置未保存：局域网代理端口 443 已被其他程序监听，核心无法在此端口启动"},
      {"another program's bound socket", port(7000), PortHolder::kBound,
       "设置未保存：局域网代理端口 7000 已被其他程序占用，核心无法在此端口启动"},
      {"a TUN mode outside the list", [&] {
         config::HelperSettings s = port(7893);
         // 7 lies outside the enum, and the refusal prints its number.
         s.tun_mode = static_cast<config::TunMode>(7);
         return s;
       }(),
       PortHolder::kFree, "设置未保存：未知的 TUN 模式 (7)"},
  };
  // Ports 7892, 9097 and 1053 are refused as the core's own whatever the holder is. 1053 with
  // kOther still gets that message, so that check runs before the holder is weighed. Port 0 means
  // no mixed listener and passes.
  for (const Case& c : cases) {
    EXPECT_EQ(port_refusal(c.posted, c.holder), c.refusal) << c.name;
  }
}

TEST(SettingsApply, EveryRuleOfAStartIsChecked) {
  // The names the rules may target: the node JP and the group Proxy.
  const config::RuleNames names = config::rule_names_of(
      "proxies: [{name: JP, type: ss}]\nproxy-groups: [{name: Proxy, type: select, proxies: [JP]}]\n");
  const std::string unknown = " 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标";
  struct Case {
    const char* name;
    config::HelperSettings posted;
    std::string refusal;  // "" accepted
  } cases[] = {
      {"defaults", with_rules(config::default_prepend_rules()), ""},
      {"the subscription's node and group", with_rules({"DOMAIN,a,JP"}, {"GEOIP,CN,Proxy", "MATCH,Proxy"}),
       ""},
      {"comments and empty entries", with_rules({"# DOMAIN,a,HK", ""}, {"", "MATCH,Proxy"}), ""},
      {"a rule naming an unknown target, however often it was saved",
       with_rules({"DOMAIN,a,JP", "DOMAIN-SUFFIX,typo.example,HongKong"}),
       "设置未保存：前置规则第 2 条 \"DOMAIN-SUFFIX,typo.example,HongKong\" 核心无法加载：目标 HongKong" +
           unknown},
      {"the first failing rule, prepend list first",
       with_rules({"DOMAIN,a,JP", "DOMAIN,b,Nowhere"}, {"MATCH,HK"}),
       "设置未保存：前置规则第 2 条 \"DOMAIN,b,Nowhere\" 核心无法加载：目标 Nowhere" + unknown},
      {"an append catch-all to an unknown target", with_rules({}, {"GEOIP,CN,DIRECT", "MATCH,US"}),
       "设置未保存：后置规则第 2 条 \"MATCH,US\" 核心无法加载：目标 US" + unknown},
      {"a rule as written with a dash and spaces", with_rules({" - DOMAIN-SUFFIX,hk.example,HK "}),
       "设置未保存：前置规则第 1 条 \"DOMAIN-SUFFIX,hk.example,HK\" 核心无法加载：目标 HK" + unknown},
      {"a rule of an unknown type", with_rules({"FOO,x,DIRECT"}),
       "设置未保存：前置规则第 1 条 \"FOO,x,DIRECT\" 核心无法加载：不支持的规则类型 FOO"},
  };
  // Numbering is per list and starts at 1. Prepend rules are checked before append rules, and only
  // the first failure is reported. A rule is trimmed of spaces and a leading dash before it is
  // quoted, and comments starting with # and empty entries are skipped.
  for (const Case& c : cases) {
    EXPECT_EQ(rules_refusal(c.posted, names), c.refusal) << c.name;
  }
  // A rule naming a target is let through when the subscription could not
  // be read as one: the generator leaves it out should it be stale.
  EXPECT_EQ(rules_refusal(with_rules({"DOMAIN,b,Nowhere"}), config::RuleNames{}), "");
  // Only what the rules name is kept of the subscription's names.
  const auto targets = config::settings_rule_targets(with_rules({"DOMAIN,a,JP"}));
  EXPECT_EQ(rules_refusal(with_rules({"DOMAIN,a,JP"}),
                          config::rule_names_of("proxies: [{name: JP, type: ss}]\n", &targets)),
            "");
}

}  // namespace
}  // namespace zarn
