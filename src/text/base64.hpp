// Base64 (RFC 4648): the strict padded codec and a lenient decoder for
// texts from outside (line breaks, lost padding, URL-safe alphabet).
#pragma once

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::text {

/// Encodes with the standard alphabet and "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

/// Decodes strictly: standard alphabet, correct padding, no white space,
/// unused trailing bits zero. The error names the offending offset.
Result<std::string> base64_decode_strict(std::string_view text);

/// Lenient decoding of outside text: every Unicode white-space character is
/// dropped, "=" is appended up to a multiple of 4, then the standard
/// alphabet (padded, then unpadded) and the URL-safe one (padded, then
/// unpadded) are tried; the first that yields at least one byte wins.
/// Fails (with a bare "not base64") when none does.
Result<std::string> decode_base64_text(std::string_view text);

}  // namespace zarn::text
