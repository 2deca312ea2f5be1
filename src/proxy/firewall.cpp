/*
 * Builds a POSIX shell script that installs the LAN takeover rules: an nft branch for fw4 when its
 * table exists, otherwise an iptables branch when iptables is present, and nothing when neither
 * is. Both branches follow the same TakeoverParams: unless the mode is TUN, TCP is redirected to
 * the redirect port through a NAT chain; UDP goes to TPROXY in enhanced mode or gets the packet
 * mark in TUN and mixed modes; bypass ranges, local addresses and reply traffic return early; and
 * a WAN guard rejects the core's ports. IPv6 rules are added only when enable_ipv6 is set.
 */
#include "proxy/firewall.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarn::proxy {

namespace {

using config::TunMode;

// Appends one script line: four spaces of indent, the text, a line feed.
void line(std::string& out, std::string_view text) {
  // The indent matches the lines' place inside the script's if/elif branches.
  out.append("    ").append(text).push_back('\n');
}

// E.g. {"a", "b"} with ", " gives "a, b"; an empty array gives "".
template <std::size_t N>
std::string join(const std::array<std::string_view, N>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// Values that differ between the two iptables families.
struct IptFamily {
  // icmp is the echo-request match; onip is the TPROXY --on-ip suffix, empty for IPv6.
  std::string_view ipt, icmp, onip;
  bool ipv6;
};

IptFamily ipt_family(bool ipv6) {
  if (ipv6) return {"ip6tables", "-p ipv6-icmp --icmpv6-type echo-request", "", true};
  return {"iptables", "-p icmp --icmp-type echo-request", " --on-ip 127.0.0.1", false};
}

// One RETURN per bypass range.
void ipt_bypass(std::string& out, const IptFamily& f, std::string_view table,
                std::string_view chain) {
  auto add = [&](std::string_view cidr) {
    line(out, fmt::format("{} -t {} -A {} -d {} -j RETURN", f.ipt, table, chain, cidr));
  };
  if (f.ipv6) {
    for (auto cidr : kBypassCidrsV6) add(cidr);
  } else {
    for (auto cidr : kBypassCidrsV4) add(cidr);
  }
}

// RETURN for the router's own addresses; without the addrtype match the
// IPv4 addresses are listed one by one.
void ipt_local(std::string& out, const IptFamily& f, std::string_view table,
               std::string_view chain) {
  // IPv6 has no fallback; a failing addrtype rule only has its error hidden.
  if (f.ipv6) {
    line(out, fmt::format("{} -t {} -A {} -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null",
                          f.ipt, table, chain));
    return;
  }
  // The trailing "|| \" makes the address loop run only when the addrtype rule fails.
  line(out, fmt::format("{} -t {} -A {} -m addrtype --dst-type LOCAL -j RETURN 2>/dev/null || \\",
                        f.ipt, table, chain));
  // These lines get eight spaces in all, since line adds four of its own.
  line(out, "    for addr in $(ip -4 -o addr show | awk '{print $4}' | cut -d/ -f1); do");
  line(out, fmt::format("        {} -t {} -A {} -d \"$addr\" -j RETURN", f.ipt, table, chain));
  line(out, "    done");
}

// The WAN guard's port list: "1053, 7890, ...".
std::string wan_ports_text(const TakeoverParams& p) {
  // Sorted and without duplicates, by join_port_list.
  return join_port_list(wan_reject_ports(p));
}

}  // namespace

// Only these four settings shape the generated rules.
TakeoverParams takeover_params(const config::HelperSettings& s) {
  return TakeoverParams{s.lan_port, s.tun_mode, s.dns_takeover_53, s.enable_ipv6};
}

// Any value outside the three modes is refused; the builders' switches handle only these three.
Result<void> check_takeover_params(const TakeoverParams& p) {
  switch (p.tun_mode) {
    case TunMode::kEnhanced:
    case TunMode::kTun:
    case TunMode::kMixed:
      break;
    default:
      return fail(fmt::format("未知的 TUN 模式 ({})", static_cast<int>(p.tun_mode)));
  }
  return {};
}

// A shell condition, true only when nft exists and lists fw4's inet table.
std::string_view fw4_available() {
  return "command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1";
}

// A lan_port of 0 is left out; a lan_port equal to a fixed port, e.g. 7890, is merged later by
// join_port_list.
std::vector<std::uint16_t> wan_reject_ports(const TakeoverParams& p) {
  if (p.lan_port == 0) return {19090, 7890, 7891, kRedirPort, kTproxyPort, 1053};
  return {19090, 7890, 7891, kRedirPort, kTproxyPort, p.lan_port, 1053};
}

// Taken by value so a copy is sorted; e.g. {7891, 7890, 7890} gives "7890, 7891".
std::string join_port_list(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string out;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(std::to_string(ports[i]));
  }
  return out;
}

std::string build_iptables_rules(const TakeoverParams& p, bool ipv6) {
  const IptFamily f = ipt_family(ipv6);
  const std::string_view ipt = f.ipt;
  std::string out;

  // TUN mode has no NAT chain. Creating a chain hides the error when it already exists and the
  // flush then empties it, so its contents are rebuilt on each run.
  if (p.tun_mode != TunMode::kTun) {
    line(out, fmt::format("{} -t nat -N ZOZIDU_DORIZA_NAT 2>/dev/null", ipt));
    line(out, fmt::format("{} -t nat -F ZOZIDU_DORIZA_NAT", ipt));
    ipt_bypass(out, f, "nat", "ZOZIDU_DORIZA_NAT");
    ipt_local(out, f, "nat", "ZOZIDU_DORIZA_NAT");
    // TCP left after the bypass and local returns goes to the redirect port.
    line(out, fmt::format("{} -t nat -A ZOZIDU_DORIZA_NAT -p tcp -j REDIRECT --to-ports {}", ipt,
                          kRedirPort));
    line(out, fmt::format("{} -t nat -A PREROUTING -p tcp -j ZOZIDU_DORIZA_NAT", ipt));
    // Accepts redirected connections, which conntrack sees as DNAT, in INPUT so they reach the
    // core's listener.
    line(out, fmt::format(
                  "{} -I INPUT -m conntrack --ctstate DNAT -m comment --comment {} -j ACCEPT",
                  ipt, kTag));
  }

  line(out, fmt::format("{} -t mangle -N ZOZIDU_DORIZA 2>/dev/null", ipt));
  line(out, fmt::format("{} -t mangle -F ZOZIDU_DORIZA", ipt));
  // In TUN and mixed modes, packets coming in from the TUN device return before any marking.
  if (p.tun_mode != TunMode::kEnhanced) {
    line(out, fmt::format("{} -t mangle -A ZOZIDU_DORIZA -i {} -j RETURN", ipt, kTunDevice));
  }
  ipt_bypass(out, f, "mangle", "ZOZIDU_DORIZA");
  ipt_local(out, f, "mangle", "ZOZIDU_DORIZA");
  // Reply-direction packets of tracked connections are left unmarked.
  line(out, fmt::format("{} -t mangle -A ZOZIDU_DORIZA -m conntrack --ctdir REPLY -j RETURN", ipt));

  // Enhanced sends UDP to TPROXY with the mark and accepts marked packets in INPUT; TUN and mixed
  // mark ICMP echo requests, then mixed marks UDP while TUN marks every remaining packet.
  switch (p.tun_mode) {
    case TunMode::kEnhanced:
      line(out, fmt::format("{} -t mangle -A ZOZIDU_DORIZA -p udp -j TPROXY --on-port {}{} "
                            "--tproxy-mark {}",
                            ipt, kTproxyPort, f.onip, kMark));
      line(out, fmt::format("{} -t mangle -A PREROUTING -p udp -j ZOZIDU_DORIZA", ipt));
      line(out, fmt::format("{} -I INPUT -m mark --mark {} -m comment --comment {} -j ACCEPT",
                            ipt, kMark, kTag));
      break;
    case TunMode::kTun:
    case TunMode::kMixed:
      line(out, fmt::format("{} -t mangle -A ZOZIDU_DORIZA {} -j MARK --set-mark {}", ipt, f.icmp,
                            kMark));
      // E.g. kMixed gives "-A ZOZIDU_DORIZA -p udp -j MARK ...", kTun gives "-A ZOZIDU_DORIZA -j
      // MARK ...".
      line(out, fmt::format("{} -t mangle -A ZOZIDU_DORIZA {}-j MARK --set-mark {}", ipt,
                            p.tun_mode == TunMode::kMixed ? "-p udp " : "", kMark));
      line(out, fmt::format("{} -t mangle -A PREROUTING -j ZOZIDU_DORIZA", ipt));
      // Forwarding through the TUN device and input from it are accepted, each rule tagged.
      line(out, fmt::format("{} -I FORWARD -o {} -m comment --comment {} -j ACCEPT", ipt,
                            kTunDevice, kTag));
      line(out, fmt::format("{} -I FORWARD -i {} -m comment --comment {} -j ACCEPT", ipt,
                            kTunDevice, kTag));
      line(out, fmt::format("{} -I INPUT -i {} -m comment --comment {} -j ACCEPT", ipt,
                            kTunDevice, kTag));
      break;
  }

  // The shell loop takes the same list with spaces only.
  std::string ports;
  // E.g. "1053, 7890" becomes "1053 7890" for the for loop.
  for (char c : wan_ports_text(p)) {
    if (c != ',') ports.push_back(c);
  }
  // Each port is rejected for both protocols; errors, such as a missing zone_wan_input chain, are
  // hidden.
  line(out, fmt::format("for p in {}; do for proto in tcp udp; do {} -I zone_wan_input -p $proto "
                        "--dport $p -m comment --comment {} -j REJECT 2>/dev/null; done; done",
                        ports, ipt, kTag));
  return out;
}

std::string build_nft_rules(const TakeoverParams& p, bool ipv6) {
  // IPv6 chains get a "6" suffix, e.g. zozidu_doriza_nat6, so both families' chains live side by
  // side in inet fw4 and the jumps pick them by meta nfproto.
  const std::string sfx = ipv6 ? "6" : "";
  const std::string nat = "zozidu_doriza_nat" + sfx;
  const std::string mangle = "zozidu_doriza_mangle" + sfx;
  const std::string_view family = ipv6 ? "ip6" : "ip";
  const std::string_view nfproto = ipv6 ? "ipv6" : "ipv4";
  const std::string_view icmp = ipv6 ? "icmpv6 type echo-request" : "icmp type echo-request";
  const std::string tproxy = ipv6 ? fmt::format("tproxy ip6 to :{}", kTproxyPort)
                                  : fmt::format("tproxy ip to 127.0.0.1:{}", kTproxyPort);
  const std::string set = ipv6 ? join(kBypassCidrsV6, ", ") : join(kBypassCidrsV4, ", ");
  std::string out;

  if (p.tun_mode != TunMode::kTun) {
    line(out, "nft add chain inet fw4 " + nat);
    line(out, "nft flush chain inet fw4 " + nat);
    // The doubled braces are fmt escapes, so nft gets a literal set such as "{ a, b }".
    line(out, fmt::format("nft add rule inet fw4 {} {} daddr {{ {} }} counter return", nat,
                          family, set));
    line(out, fmt::format("nft add rule inet fw4 {} fib daddr type local counter return", nat));
    line(out, fmt::format("nft add rule inet fw4 {} ct direction reply counter return", nat));
    line(out, fmt::format("nft add rule inet fw4 {} meta l4proto tcp counter redirect to :{}", nat,
                          kRedirPort));
    // The jump sits in fw4's dstnat chain and takes only TCP of this family.
    line(out, fmt::format(
                  "nft add rule inet fw4 dstnat meta nfproto {} meta l4proto tcp counter jump {}",
                  nfproto, nat));
  }

  line(out, "nft add chain inet fw4 " + mangle);
  line(out, "nft flush chain inet fw4 " + mangle);
  if (p.tun_mode != TunMode::kEnhanced) {
    line(out, fmt::format(
                  "nft add rule inet fw4 {} meta l4proto {{ tcp, udp }} iifname \"{}\" counter return",
                  mangle, kTunDevice));
  }
  line(out, fmt::format("nft add rule inet fw4 {} {} daddr {{ {} }} counter return", mangle,
                        family, set));
  line(out, fmt::format("nft add rule inet fw4 {} fib daddr type local counter return", mangle));
  line(out, fmt::format("nft add rule inet fw4 {} ct direction reply counter return", mangle));

  switch (p.tun_mode) {
    case TunMode::kEnhanced:
      // Enhanced mode marks UDP and hands it to TPROXY in one accepting rule.
      line(out, fmt::format(
                    "nft add rule inet fw4 {} meta l4proto udp meta mark set {} {} counter accept",
                    mangle, kMark, tproxy));
      line(out, fmt::format("nft add rule inet fw4 mangle_prerouting meta nfproto {} meta l4proto "
                            "udp counter jump {}",
                            nfproto, mangle));
      break;
    case TunMode::kTun:
    case TunMode::kMixed:
      line(out, fmt::format("nft add rule inet fw4 {} {} meta mark set {} counter accept", mangle,
                            icmp, kMark));
      // Mixed marks only UDP here; TUN marks every remaining packet.
      line(out, fmt::format("nft add rule inet fw4 {} {}meta mark set {} counter", mangle,
                            p.tun_mode == TunMode::kMixed ? "meta l4proto udp " : "", kMark));
      line(out, fmt::format(
                    "nft add rule inet fw4 mangle_prerouting meta nfproto {} counter jump {}",
                    nfproto, mangle));
      break;
  }
  return out;
}

std::string build_firewall_script(const TakeoverParams& p) {
  // The comment as nft must see it, quoted through the shell: \"zozidu_doriza\".
  const std::string comment = fmt::format("comment \\\"{}\\\"", kTag);

  // The nft branch: family rules, then mode-specific rules inserted into fw4's own chains with the
  // tag comment, the DNAT accept, the WAN reject and the optional port-53 redirect.
  std::string nft = build_nft_rules(p, false);
  if (p.enable_ipv6) nft += build_nft_rules(p, true);
  if (p.tun_mode != TunMode::kEnhanced) {
    for (std::string_view rule : {"forward oifname \"{}\" counter accept",
                                  "forward iifname \"{}\" counter accept",
                                  "input iifname \"{}\" counter accept",
                                  "srcnat oifname \"{}\" counter return"}) {
      // fmt::runtime is needed because the format text is a runtime string_view here.
      line(nft, "nft insert rule inet fw4 " + fmt::format(fmt::runtime(rule), kTunDevice) + " " +
                    comment);
    }
  } else {
    // Enhanced mode also handles the router's own traffic to the fake-IP range: TCP is redirected
    // in a priority -1 nat output chain, UDP is marked in mangle_output, and marked input is
    // accepted.
    line(nft, "nft add chain inet fw4 zozidu_doriza_nat_out '{ type nat hook output priority -1; "
              "policy accept; }'");
    line(nft, "nft flush chain inet fw4 zozidu_doriza_nat_out");
    line(nft, fmt::format("nft add rule inet fw4 zozidu_doriza_nat_out meta nfproto ipv4 ip daddr "
                          "{} meta l4proto tcp counter redirect to :{}",
                          kFakeIpRange, kRedirPort));
    line(nft, fmt::format("nft insert rule inet fw4 mangle_output meta nfproto ipv4 ip daddr {} "
                          "meta l4proto udp counter meta mark set {} {}",
                          kFakeIpRange, kMark, comment));
    line(nft, fmt::format("nft insert rule inet fw4 input meta mark {} counter accept {}", kMark,
                          comment));
  }
  if (p.tun_mode != TunMode::kTun) {
    // Not in TUN mode, where no redirect happens.
    line(nft, "nft insert rule inet fw4 input ct status dnat counter accept " + comment);
  }
  // E.g. the WAN rule ends in "th dport { 1053, 7890, ... } counter reject".
  line(nft, fmt::format("nft insert rule inet fw4 input_wan meta l4proto {{ tcp, udp }} th dport "
                        "{{ {} }} counter reject {}",
                        wan_ports_text(p), comment));
  if (p.dns_takeover_53) {
    // Redirects any IPv4 DNS arriving for LAN forwarding to port 53 on the router.
    line(nft, "nft insert rule inet fw4 dstnat meta nfproto ipv4 meta l4proto { tcp, udp } th "
              "dport 53 counter redirect to :53 " + comment);
  }

  std::string ipt = build_iptables_rules(p, false);
  if (p.enable_ipv6) {
    // The IPv6 iptables rules run only when ip6tables exists; the OUTPUT and DNS rules below are
    // IPv4 only.
    ipt += "    if command -v ip6tables >/dev/null 2>&1; then\n";
    ipt += build_iptables_rules(p, true);
    ipt += "    fi\n";
  }
  if (p.tun_mode == TunMode::kEnhanced) {
    line(ipt, "iptables -t nat -N ZOZIDU_DORIZA_OUT 2>/dev/null");
    line(ipt, "iptables -t nat -F ZOZIDU_DORIZA_OUT");
    line(ipt, fmt::format("iptables -t nat -A ZOZIDU_DORIZA_OUT -d {} -p tcp -j REDIRECT "
                          "--to-ports {}",
                          kFakeIpRange, kRedirPort));
    line(ipt, "iptables -t nat -I OUTPUT -j ZOZIDU_DORIZA_OUT");
    line(ipt, fmt::format("iptables -t mangle -I OUTPUT -d {} -p udp -m comment --comment {} -j "
                          "MARK --set-mark {}",
                          kFakeIpRange, kTag, kMark));
  }
  if (p.dns_takeover_53) {
    line(ipt, "iptables -t nat -N ZOZIDU_DORIZA_DNS 2>/dev/null");
    line(ipt, "iptables -t nat -F ZOZIDU_DORIZA_DNS");
    line(ipt, "iptables -t nat -A ZOZIDU_DORIZA_DNS -p udp --dport 53 -j REDIRECT --to-ports 53");
    line(ipt, "iptables -t nat -A ZOZIDU_DORIZA_DNS -p tcp --dport 53 -j REDIRECT --to-ports 53");
    line(ipt, "iptables -t nat -I PREROUTING -j ZOZIDU_DORIZA_DNS");
  }

  // The branches are joined as if fw4, elif iptables, fi.
  return fmt::format("if {}; then\n{}elif command -v iptables >/dev/null 2>&1; then\n{}fi\n",
                     fw4_available(), nft, ipt);
}

}  // namespace zarn::proxy
