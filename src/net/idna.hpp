// Internationalised host names in their ASCII form ("面板.example" as
// "xn--msvw97h.example"), made here rather than by libcurl: the router's
// libcurl is usually built without an IDN library and would send the UTF-8
// bytes to the resolver as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::net {

/// The longest host name text domain_to_ascii reads (bytes, before mapping).
constexpr std::size_t kMaxHostNameBytes = 1024;

/// Whether no URL host name may hold `c`: the URL Standard's forbidden
/// domain code points (the C0 controls, space, DEL and "#%/:<>?@[\]^|").
bool forbidden_in_host(char32_t c);

/// RFC 3492 Punycode of one label's code points (no "xn--"); fails only on
/// an overflow, which no label of a host name reaches. Its time grows with
/// the square of the label's length: callers bound the label first.
Result<std::string> punycode_encode(std::u32string_view label);

/// The ASCII form of a host name after UTS #46 (non-transitional, as
/// browsers and the URL Standard use it: hyphens unchecked, DNS lengths
/// not verified), for the characters of a table (net/idna_table.inc) for
/// which one lookup per character gives exactly the standard's answer:
/// letters and digits that need no normalisation and carry no
/// right-to-left direction, the characters mapped to them (capitals,
/// fullwidth and compatibility forms, the ideographic full stops as "."),
/// and the ignored ones (soft hyphen, zero-width space, variation
/// selectors). Every other character beyond ASCII is refused, and so are
/// the ASCII characters no URL host may hold; other ASCII letters are
/// lower-cased. Each label with a character beyond ASCII becomes "xn--"
/// and its Punycode; ASCII labels, "xn--" ones included, stay as written.
/// Lengths come first: a text over kMaxHostNameBytes, or a label that can't
/// fit 63 octets, is refused before any conversion. Fails with the reason,
/// in the system's words, for invalid UTF-8, a refused character (named
/// "U+XXXX"), a label that begins with a combining mark, a non-ASCII label
/// that begins with "xn--", and a label over 63 octets once converted.
Result<std::string> domain_to_ascii(std::string_view host);

}  // namespace zarn::net
