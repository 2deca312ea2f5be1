// The payload forms the core's rule parser refuses when it loads a
// configuration: address prefixes, port, DSCP and UID ranges, network
// types, and the bracketed conditions of logic rules. Each check follows
// the core's own reading, so a payload the core takes is never refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::config {

/// Empty when the core's parser takes `payload` (trimmed of spaces, as the
/// core splits a rule) for a rule of `type` (upper-cased); else why not,
/// in the console's words. Only the types named in the header comment are
/// looked at; the others pass, an empty payload included (the caller
/// decides about that).
std::string payload_refusal(std::string_view type, std::string_view payload);

/// True when `text` reads as an address prefix as the core reads one
/// ("192.168.1.0/24", "2001:db8::/32"): an IPv4 or IPv6 address without a
/// zone, a slash, and a prefix length in decimal without leading zeros, at
/// most 32 or 128.
bool is_ip_prefix(std::string_view text);

/// The family of the address prefix `text` as is_ip_prefix reads it: 4 or
/// 6 ("::ffff:1.2.3.4/120" is 6, as the core counts it), 0 for no prefix.
int ip_prefix_family(std::string_view text);

/// The conditions of a logic rule's payload, as the core finds them: the
/// payload must open with "(" and close with ")" and its brackets must
/// pair; the conditions are the bracketed groups directly inside the one
/// pair that spans the whole payload (or, without such a pair, the
/// outermost groups), each without its brackets. Text between groups is
/// ignored. nullopt when the brackets refuse.
std::optional<std::vector<std::string_view>> logic_conditions(std::string_view payload);

}  // namespace zarn::config
