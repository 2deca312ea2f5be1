// Builds the Mihomo core's configuration from a subscription text and the
// user's settings: a fixed header the daemon owns, the rules block, then
// the subscription's remaining lines. Pure text work; never fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule_check.hpp"
#include "config/settings.hpp"

namespace zarn::config {

// Default geo-data download addresses (also the UCI section's defaults).
inline constexpr std::string_view kGeoipDatUrl =
    "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geoip.dat";
inline constexpr std::string_view kGeositeDatUrl =
    "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geosite.dat";
inline constexpr std::string_view kCountryMmdbUrl =
    "https://testingcf.jsdelivr.net/gh/alecthw/mmdb_china_ip_list@release/lite/Country.mmdb";
inline constexpr std::string_view kGeoAsnMmdbUrl =
    "https://testingcf.jsdelivr.net/gh/P3TERX/GeoLite.mmdb@download/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kChinaIpv4ListUrl = "https://ispip.clang.cn/all_cn.txt";
inline constexpr std::string_view kChinaIpv6ListUrl = "https://ispip.clang.cn/all_cn_ipv6.txt";

/// The header's HTTP proxy port. The LAN's mixed port may be this one: the
/// core opens its HTTP listener there first and logs that the mixed one
/// could not bind, so the LAN finds an HTTP proxy on that port.
inline constexpr std::uint16_t kCoreHttpPort = 7890;
/// Ports the header gives the core's other listeners (SOCKS, redirect,
/// TPROXY, DNS, controller); the LAN's mixed port must be none of them.
inline constexpr std::array<std::uint16_t, 5> kCoreOwnPorts = {7891, 7892, 7895, 1053, 9097};

// DNS-over-HTTPS resolvers used by the core for names and proxy servers.
inline constexpr std::string_view kDohResolverA = "https://doh.pub/dns-query";
inline constexpr std::string_view kDohResolverB = "https://dns.alidns.com/dns-query";

/// The complete core configuration for `subscription` (Clash-style YAML,
/// possibly an earlier output of this function) under `settings`. Output
/// uses LF line ends; regenerating from an output is stable.
/// `controller_secret` (hex digits; empty: none) protects the controller.
/// A prepend or append rule the core would refuse is left out
/// (drop_refused_rules): one whose type, form or payload it does not take,
/// or whose target, rule set or sub-rule this configuration does not
/// define. So the output loads whatever the subscription dropped and
/// whatever rules an older check let through; what was left out goes to
/// `left_out` when given. The settings keep such a rule: one refused for a
/// name is written again once its target is back.
std::string generate_mihomo_config(std::string_view subscription, const HelperSettings& settings,
                                   std::string_view controller_secret = {},
                                   std::vector<LeftOutRule>* left_out = nullptr);

}  // namespace zarn::config
