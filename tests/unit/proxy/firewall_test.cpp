/*
 * Tests the shell script build_firewall_script writes for each takeover mode in three ways:
 * against golden files, by which rule lines each mode, IPv6 and DNS combination holds, and by rule
 * order. Every variant is also parsed with sh -n. When run, the script uses nftables if the fw4
 * table exists and iptables otherwise. The per-stack builders, the WAN port guard helpers and the
 * mapping from helper settings to TakeoverParams are tested separately.
 */
#include "proxy/firewall.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "sys/process.hpp"

#ifndef ZARN_TEST_DATA_DIR
#error "ZARN_TEST_DATA_DIR must name tests/unit (set by tests/unit/CMakeLists.txt)"
#endif

namespace zarn::proxy {
namespace {

using config::TunMode;
using testing_support::has;

// The file is read in binary, so line endings compare exactly. A missing file records a failure
// and returns an empty string, so the comparison that follows fails too.
std::string read_golden(const std::string& name) {
  const std::string path = std::string(ZARN_TEST_DATA_DIR) + "/proxy/golden/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each search restarts one byte after the last hit, so overlapping matches are counted too.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Index of `needle` in `text`; fails the test when it is missing.
std::size_t at(const std::string& text, std::string_view needle) {
  const auto pos = text.find(needle);
  EXPECT_NE(pos, std::string::npos) << "missing: " << needle;
  return pos;
}

// `sh -n`: the script parses (nothing in it runs).
void expect_parses(const std::string& script) {
  // sh -n reads the whole script without running any command, so only a syntax error fails here;
  // stderr is shown with the failure.
  auto r = sys::run_argv({"sh", "-n", "-c", script});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success()) << r->err;
}

// Fields run lan port, mode, DNS capture, IPv6, so the first case turns both options on. Changing
// any generated byte means updating the matching golden file.
TEST(FirewallScript, MatchesGoldenTexts) {
  struct Case {
    TakeoverParams params;
    const char* golden;
  };
  const Case cases[] = {
      {{7893, TunMode::kEnhanced, true, true}, "firewall_enhanced_7893_ipv6_dns.sh"},
      {{7890, TunMode::kTun, false, false}, "firewall_tun_7890.sh"},
      {{8000, TunMode::kMixed, false, true}, "firewall_mixed_8000_ipv6.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_firewall_script(c.params), read_golden(c.golden)) << c.golden;
  }
}

// Every check is an equality, so a rule in the wrong variant fails as surely as a missing one.
// Enhanced redirects TCP and sends UDP to TPROXY, tun only marks packets, and mixed redirects TCP
// and marks UDP. All twelve combinations are listed.
TEST(FirewallScript, VariantsHoldTheirRulesAndNoOthers) {
  struct Case {
    TunMode mode;
    bool ipv6, dns;
    bool nat;         // TCP redirect chain in both stacks
    bool tproxy;      // UDP to the TPROXY port
    bool mark_all;    // every exempted packet marked (tun)
    bool mark_udp;    // only UDP and ICMP echo marked (mixed)
    bool tun_accept;  // accepts for the TUN device
    bool own_output;  // the router's own fake-IP traffic
  };
  const Case cases[] = {
      {TunMode::kEnhanced, false, false, true, true, false, false, false, true},
      {TunMode::kEnhanced, false, true, true, true, false, false, false, true},
      {TunMode::kEnhanced, true, false, true, true, false, false, false, true},
      {TunMode::kEnhanced, true, true, true, true, false, false, false, true},
      {TunMode::kTun, false, false, false, false, true, false, true, false},
      {TunMode::kTun, false, true, false, false, true, false, true, false},
      {TunMode::kTun, true, false, false, false, true, false, true, false},
      {TunMode::kTun, true, true, false, false, true, false, true, false},
      {TunMode::kMixed, false, false, true, false, false, true, true, false},
      {TunMode::kMixed, false, true, true, false, false, true, true, false},
      {TunMode::kMixed, true, false, true, false, false, true, true, false},
      {TunMode::kMixed, true, true, true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    // The redirect and TPROXY ports checked below, 7892 and 7895, stay fixed whatever the lan port
    // is, as the WAN guard cases also show.
    const TakeoverParams p{7893, c.mode, c.dns, c.ipv6};
    const std::string s = build_firewall_script(p);
    SCOPED_TRACE(std::string(config::tun_mode_name(c.mode)) + (c.ipv6 ? " ipv6" : "") +
                 (c.dns ? " dns" : ""));
    expect_parses(s);

    EXPECT_EQ(has(s, "nft add chain inet fw4 zozidu_doriza_nat\n"), c.nat);
    EXPECT_EQ(has(s, "iptables -t nat -N ZOZIDU_DORIZA_NAT"), c.nat);
    EXPECT_EQ(has(s, "redirect to :7892"), c.nat);
    EXPECT_EQ(has(s, "REDIRECT --to-ports 7892"), c.nat);
    EXPECT_EQ(has(s, "ct status dnat"), c.nat);
    EXPECT_EQ(has(s, "--ctstate DNAT"), c.nat);

    EXPECT_EQ(has(s, "tproxy ip to 127.0.0.1:7895"), c.tproxy);
    EXPECT_EQ(has(s, "-j TPROXY --on-port 7895 --on-ip 127.0.0.1 --tproxy-mark 0x1a3"), c.tproxy);
    EXPECT_EQ(has(s, "meta mark set 0x1a3 counter\n"), c.mark_all || c.mark_udp);
    EXPECT_EQ(has(s, "zozidu_doriza_mangle meta mark set 0x1a3 counter\n"), c.mark_all);
    EXPECT_EQ(has(s, "-A ZOZIDU_DORIZA -j MARK --set-mark 0x1a3"), c.mark_all);
    EXPECT_EQ(has(s, "zozidu_doriza_mangle meta l4proto udp meta mark set 0x1a3 counter\n"),
              c.mark_udp);
    EXPECT_EQ(has(s, "-A ZOZIDU_DORIZA -p udp -j MARK --set-mark 0x1a3"), c.mark_udp);
    EXPECT_EQ(has(s, "icmp type echo-request meta mark set 0x1a3 counter accept"),
              c.mark_all || c.mark_udp);

    EXPECT_EQ(has(s, "forward oifname \"utun\""), c.tun_accept);
    EXPECT_EQ(has(s, "-I FORWARD -o utun"), c.tun_accept);
    EXPECT_EQ(has(s, "-i utun -j RETURN"), c.tun_accept);
    EXPECT_EQ(has(s, "zozidu_doriza_nat_out"), c.own_output);
    EXPECT_EQ(has(s, "ZOZIDU_DORIZA_OUT"), c.own_output);

    // IPv6 rules appear only with ipv6 set, and their NAT and TPROXY parts only where the mode has
    // them for IPv4.
    EXPECT_EQ(has(s, "zozidu_doriza_mangle6"), c.ipv6);
    EXPECT_EQ(has(s, "zozidu_doriza_nat6"), c.ipv6 && c.nat);
    EXPECT_EQ(has(s, "if command -v ip6tables"), c.ipv6);
    EXPECT_EQ(has(s, "ip6tables -t nat -N ZOZIDU_DORIZA_NAT"), c.ipv6 && c.nat);
    EXPECT_EQ(has(s, "tproxy ip6 to :7895"), c.ipv6 && c.tproxy);
    EXPECT_EQ(has(s, "ip6tables -t mangle -A ZOZIDU_DORIZA -p udp -j TPROXY --on-port 7895 "
                     "--tproxy-mark 0x1a3\n"),
              c.ipv6 && c.tproxy);
    EXPECT_EQ(count(s, "--on-ip"), c.tproxy ? 1u : 0u) << "only the IPv4 TPROXY binds 127.0.0.1";

    EXPECT_EQ(has(s, "th dport 53 counter redirect to :53"), c.dns);
    EXPECT_EQ(has(s, "ZOZIDU_DORIZA_DNS"), c.dns);
    // Exactly two --dport 53 matches appear with DNS on, whether or not IPv6 is, so no ip6tables
    // rule matches --dport 53.
    EXPECT_EQ(count(s, "--dport 53"), c.dns ? 2u : 0u);

    // The WAN guard is always there, once per stack and family.
    EXPECT_EQ(count(s, "input_wan meta l4proto { tcp, udp } th dport"), 1u);
    EXPECT_EQ(count(s, "-I zone_wan_input"), c.ipv6 ? 2u : 1u);
  }
}

// Rules in a chain are tried in order. Each exemption (reserved ranges, local destinations, reply
// traffic) must sit after the flush and before the capturing rule, otherwise that traffic would be
// captured. The capturing rule is TPROXY in enhanced mode and the mark in the others.
TEST(FirewallScript, ExemptionsComeBeforeTheRuleThatCaptures) {
  for (TunMode mode : {TunMode::kEnhanced, TunMode::kTun, TunMode::kMixed}) {
    const std::string nft = build_nft_rules({7893, mode, true, true}, false);
    const std::string ipt = build_iptables_rules({7893, mode, true, true}, false);
    SCOPED_TRACE(std::string(config::tun_mode_name(mode)));
    const auto nft_capture =
        mode == TunMode::kEnhanced ? at(nft, "tproxy ip to") : at(nft, "meta mark set 0x1a3");
    const auto nft_flush = at(nft, "nft flush chain inet fw4 zozidu_doriza_mangle\n");
    for (auto exemption : {"zozidu_doriza_mangle ip daddr { 0.0.0.0/8,",
                           "zozidu_doriza_mangle fib daddr type local counter return",
                           "zozidu_doriza_mangle ct direction reply counter return"}) {
      const auto pos = at(nft, exemption);
      EXPECT_LT(nft_flush, pos) << exemption;
      EXPECT_LT(pos, nft_capture) << exemption;
    }
    const auto ipt_capture =
        mode == TunMode::kEnhanced ? at(ipt, "-j TPROXY") : at(ipt, "-j MARK");
    // -N, with its error silenced, runs before -F, so a chain left from an earlier run is emptied
    // rather than failing the create.
    EXPECT_LT(at(ipt, "-t mangle -N ZOZIDU_DORIZA 2>/dev/null"), at(ipt, "-t mangle -F ZOZIDU_DORIZA"));
    for (auto exemption : {"-A ZOZIDU_DORIZA -d 240.0.0.0/4 -j RETURN",
                           "-A ZOZIDU_DORIZA -m addrtype --dst-type LOCAL",
                           "-A ZOZIDU_DORIZA -m conntrack --ctdir REPLY -j RETURN"}) {
      EXPECT_LT(at(ipt, exemption), ipt_capture) << exemption;
    }
    // The hook jump goes in only once the chain is complete.
    EXPECT_LT(ipt_capture, at(ipt, "-t mangle -A PREROUTING"));
    // In tun and mixed modes, traffic arriving from utun returns before capture, so it is not
    // captured a second time.
    if (mode != TunMode::kEnhanced) {
      EXPECT_LT(at(ipt, "-i utun -j RETURN"), ipt_capture);
      EXPECT_LT(at(nft, "iifname \"utun\" counter return"), nft_capture);
    }
  }
}

// For IPv4 there are two returns per bypass range, two for the per-address local fallback and two
// others. IPv6 has the same count without the fallback.
TEST(FirewallScript, IptablesFamiliesDifferOnlyWhereTheyMust) {
  const TakeoverParams p{7893, TunMode::kMixed, false, true};
  const std::string v4 = build_iptables_rules(p, false);
  const std::string v6 = build_iptables_rules(p, true);
  EXPECT_EQ(count(v4, " -j RETURN\n"), 2 * kBypassCidrsV4.size() + 2 /*local fallback*/ + 2);
  EXPECT_EQ(count(v6, " -j RETURN\n"), 2 * kBypassCidrsV6.size() + 2);
  // IPv6 marks ipv6-icmp echo requests, and its NAT chain goes straight from the LOCAL return to
  // the TCP redirect.
  EXPECT_TRUE(has(v6, "ip6tables -t mangle -A ZOZIDU_DORIZA -p ipv6-icmp --icmpv6-type "
                      "echo-request -j MARK --set-mark 0x1a3\n"));
  EXPECT_TRUE(has(v6, "ip6tables -t nat -A ZOZIDU_DORIZA_NAT -m addrtype --dst-type LOCAL -j "
                      "RETURN 2>/dev/null\n    ip6tables -t nat -A ZOZIDU_DORIZA_NAT -p tcp"))
      << "IPv6 has no per-address fallback";
  EXPECT_FALSE(has(v6, " iptables ")) << "no IPv4 command in the IPv6 rules";
  EXPECT_FALSE(has(v6, "ip -4"));
}

// The script lists the fixed ports plus the lan port, sorted and each once. So 7890, already
// fixed, appears once, and port 0 adds nothing.
TEST(FirewallScript, WanGuardListsEachPortOnce) {
  struct Case {
    std::uint16_t lan_port;
    const char* nft_ports;
    const char* ipt_ports;
  };
  const Case cases[] = {
      {7893, "{ 1053, 7890, 7891, 7892, 7893, 7895, 19090 }", "for p in 1053 7890 7891 7892 7893 7895 19090;"},
      {7890, "{ 1053, 7890, 7891, 7892, 7895, 19090 }", "for p in 1053 7890 7891 7892 7895 19090;"},
      {80, "{ 80, 1053, 7890, 7891, 7892, 7895, 19090 }", "for p in 80 1053 7890 7891 7892 7895 19090;"},
      {65535, "{ 1053, 7890, 7891, 7892, 7895, 19090, 65535 }", "for p in 1053 7890 7891 7892 7895 19090 65535;"},
      // No mixed listener: nothing of its own to guard.
      {0, "{ 1053, 7890, 7891, 7892, 7895, 19090 }", "for p in 1053 7890 7891 7892 7895 19090;"},
  };
  for (const auto& c : cases) {
    const std::string s = build_firewall_script({c.lan_port, TunMode::kEnhanced, false, false});
    EXPECT_TRUE(has(s, std::string("th dport ") + c.nft_ports + " counter reject")) << c.lan_port;
    EXPECT_TRUE(has(s, c.ipt_ports)) << c.lan_port;
  }
  // wan_reject_ports puts the lan port before 1053 and skips it when 0. join_port_list sorts and
  // removes repeats, so {9, 3, 9, 1} gives "1, 3, 9" and an empty list gives an empty string.
  EXPECT_EQ(wan_reject_ports({7893, TunMode::kTun, true, false}),
            (std::vector<std::uint16_t>{19090, 7890, 7891, 7892, 7895, 7893, 1053}));
  EXPECT_EQ(wan_reject_ports({0, TunMode::kTun, true, false}),
            (std::vector<std::uint16_t>{19090, 7890, 7891, 7892, 7895, 1053}));
  EXPECT_EQ(join_port_list({9, 3, 9, 1}), "1, 3, 9");
  EXPECT_EQ(join_port_list({}), "");
}

// Default params still produce both branches: an if on fw4_available() followed directly by nft
// commands, then an elif on iptables. No nft command comes after the elif, and fi closes the whole
// script.
TEST(FirewallScript, ChoosesTheStackWhenItRuns) {
  const std::string s = build_firewall_script({});
  EXPECT_EQ(fw4_available(),
            "command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1");
  EXPECT_EQ(s.rfind("if command -v nft >/dev/null 2>&1 && nft list table inet fw4 "
                    ">/dev/null 2>&1; then\n    nft ",
                    0),
            0u);
  const auto elif = at(s, "elif command -v iptables >/dev/null 2>&1; then\n");
  // The first iptables command starts right after the elif line, so nothing else runs ahead of the
  // rules in that branch.
  EXPECT_EQ(s.find("\n    iptables"), elif + std::string_view("elif command -v iptables >/dev/null 2>&1; then").size());
  EXPECT_LT(s.rfind("nft "), elif) << "no nft command in the iptables branch";
  EXPECT_TRUE(s.ends_with("\nfi\n"));
}

// takeover_params copies lan_port, tun_mode, dns_takeover_53 and enable_ipv6 in that order.
// check_takeover_params accepts port 0 and refuses a mode value outside the enum, quoting its
// number, 7 here, in the error.
TEST(TakeoverParams, TakenFromSettingsAndCheckedInOnePlace) {
  config::HelperSettings s = config::default_helper_settings();
  s.lan_port = 8443;
  s.tun_mode = TunMode::kMixed;
  s.dns_takeover_53 = false;
  s.enable_ipv6 = true;
  EXPECT_EQ(takeover_params(s), (TakeoverParams{8443, TunMode::kMixed, false, true}));

  EXPECT_TRUE(check_takeover_params(takeover_params(s)).ok());
  // Port 0 is no mixed listener, which the takeover has no part in.
  EXPECT_TRUE(check_takeover_params({0, TunMode::kTun, true, false}).ok());
  auto bad_mode = check_takeover_params({7893, static_cast<TunMode>(7), true, false});
  ASSERT_FALSE(bad_mode.ok());
  EXPECT_EQ(bad_mode.error(), "未知的 TUN 模式 (7)");
}

}  // namespace
}  // namespace zarn::proxy
