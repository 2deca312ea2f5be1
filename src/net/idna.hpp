// Internationalised host names in their ASCII form ("面板.example" as
// "xn--6rtu87f.example"), made here rather than by libcurl: the router's
// libcurl is usually built without an IDN library and would send the UTF-8
// bytes to the resolver as they are.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::net {

/// RFC 3492 Punycode of one label's code points (no "xn--"); fails only on
/// an overflow, which no label of a host name reaches.
Result<std::string> punycode_encode(std::u32string_view label);

/// The ASCII form of a host name, after UTS #46 as far as a small table
/// goes: ASCII letters lower-cased, and the basic capitals of Latin-1,
/// Greek and Cyrillic too; fullwidth ASCII as ASCII; the ideographic full
/// stops (U+3002, U+FF0E, U+FF61) as "."; each label with a non-ASCII
/// character as "xn--" and its Punycode. Fails with the reason, in the
/// system's words, for invalid UTF-8, a character no host name may hold
/// (controls, spaces, U+FFFD, private use, noncharacters), a non-ASCII
/// label that starts with "xn--", and a label longer than 63 octets once
/// converted. ASCII names come back with only their letters lower-cased.
Result<std::string> domain_to_ascii(std::string_view host);

/// `url` with the host name of its authority in the ASCII form; the text
/// itself when that host is ASCII already (or is an IPv6 literal, or there
/// is no "scheme://" authority). Fails like domain_to_ascii.
Result<std::string> with_ascii_host(std::string_view url);

}  // namespace zarn::net
