// Firewall rule scripts of the transparent-proxy takeover: the settings
// snapshot they depend on, the one check of every value that reaches them,
// and pure text builders for nftables (fw4) and iptables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// Comment carried by every rule the takeover puts into a chain it does
/// not own; the own chains carry it (or its upper-case form) in their name.
inline constexpr std::string_view kTag = "zozidu_doriza";
/// Firewall mark of proxied packets, also the number of the policy table.
inline constexpr std::string_view kMark = "0x1a3";
/// kMark as a number.
inline constexpr std::uint32_t kMarkValue = 0x1a3;
/// The core's redirect port (TCP).
inline constexpr std::uint16_t kRedirPort = 7892;
/// The core's TPROXY port (UDP).
inline constexpr std::uint16_t kTproxyPort = 7895;
/// The core's fake-IP range.
inline constexpr std::string_view kFakeIpRange = "198.18.0.0/16";
/// The core's TUN device.
inline constexpr std::string_view kTunDevice = "utun";

/// IPv4 destinations that are never proxied, in rule order.
inline constexpr std::array<std::string_view, 9> kBypassCidrsV4 = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",
    "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "224.0.0.0/4",    "240.0.0.0/4"};

/// IPv6 destinations that are never proxied, in rule order.
inline constexpr std::array<std::string_view, 14> kBypassCidrsV6 = {
    "::/128",       "::1/128",      "::ffff:0:0/96", "::ffff:0:0:0/96",
    "64:ff9b::/96", "100::/64",     "2001::/32",     "2001:20::/28",
    "2001:db8::/32", "2002::/16",   "fc00::/7",      "fd7a:115c:a1e0::/48",
    "fe80::/10",    "ff00::/8"};

/// The settings the takeover rules depend on, taken when the core is ready.
struct TakeoverParams {
  std::uint16_t lan_port = 7893;  // the core's mixed port
  config::TunMode tun_mode = config::TunMode::kEnhanced;
  bool dns_takeover_53 = true;  // redirect the LAN's port 53 to the router
  bool enable_ipv6 = false;

  bool operator==(const TakeoverParams&) const = default;
};

/// The four takeover fields of `s`.
TakeoverParams takeover_params(const config::HelperSettings& s);

/// The one check of the values that reach the scripts: they are numbers
/// and enumerations, so this only refuses a TUN mode outside the
/// enumeration (any port is fine: 0 is no mixed listener). The builders
/// below assume params that pass it. Failure: the cause alone.
Result<void> check_takeover_params(const TakeoverParams& p);

/// Shell condition that holds on a router whose firewall is fw4 on nftables.
std::string_view fw4_available();

/// Ports the WAN guard rejects: console, core proxy ports, mixed port, DNS.
/// A `lan_port` of 0 adds none: the core then opens no mixed listener.
std::vector<std::uint16_t> wan_reject_ports(const TakeoverParams& p);

/// The ports sorted, without duplicates, joined with ", ".
std::string join_port_list(std::vector<std::uint16_t> ports);

/// Rules of one address family for iptables (ipv6 false) or ip6tables.
std::string build_iptables_rules(const TakeoverParams& p, bool ipv6);

/// Rules of one address family in the `inet fw4` table.
std::string build_nft_rules(const TakeoverParams& p, bool ipv6);

/// The whole firewall script; picks nft (fw4) or iptables when it runs and
/// does nothing when neither is there.
std::string build_firewall_script(const TakeoverParams& p);

}  // namespace zarn::proxy
