// Base64 with the standard alphabet (RFC 4648), padded.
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

}  // namespace zarn::text
