// The kernel's network state read over netlink, without starting a
// program: policy-routing rules and nftables chains (iptables-nft's tables
// included). Cheap enough for a check every few seconds on a router.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/result.hpp"

namespace zarn::sys {

/// One policy-routing rule: the table it looks up, its firewall mark (0
/// without one) and its priority.
struct PolicyRule {
  std::uint32_t table = 0;
  std::uint32_t fwmark = 0;
  std::uint32_t priority = 0;
};

/// Every policy-routing rule of `family` (AF_INET or AF_INET6). Fails with
/// the system's text.
Result<std::vector<PolicyRule>> list_policy_rules(int family);

/// Families of nftables tables (the kernel's NFPROTO_ numbers): inet, ip
/// (iptables-nft's tables) and ip6 (ip6tables-nft's).
inline constexpr std::uint8_t kNftInet = 1;
inline constexpr std::uint8_t kNftIpv4 = 2;
inline constexpr std::uint8_t kNftIpv6 = 10;

/// One nftables chain: its table's family, the table and the chain's name.
struct NftChain {
  std::uint8_t family = 0;
  std::string table;
  std::string name;
};

/// Every chain of every nftables table. Fails with the system's text. A
/// kernel that answers it has no nftables is not asked again for the life
/// of the process (each question would make it try to load the module); the
/// list is then empty.
Result<std::vector<NftChain>> list_nft_chains();

}  // namespace zarn::sys
