// UTF-8 text helpers: validation, lossy decoding, Unicode-aware trimming,
// line splitting and a quoted "debug form" for logging untrusted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::text {

/// Strips leading and trailing Unicode White_Space; an invalid byte is not
/// white space and stops the trim on that side.
std::string_view trim(std::string_view s);

/// `s` without any Unicode White_Space code point, wherever it stands;
/// invalid bytes are kept.
std::string remove_white_space(std::string_view s);

/// Splits at LF and drops one trailing CR per line; a final LF adds no
/// empty last line ("" gives no lines, "\n" gives one empty line).
std::vector<std::string_view> lines(std::string_view s);

/// The words of `s` between runs of Unicode White_Space (no empty words);
/// invalid bytes belong to words.
std::vector<std::string_view> split_white_space(std::string_view s);

/// True when `s` is strict UTF-8 (no overlongs, surrogates or values past
/// U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// Describes the first UTF-8 error in `s`, or nullopt when it is valid:
/// "invalid utf-8 sequence of N bytes from index I" or
/// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view s);

/// Decodes `bytes`, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// Double-quotes `s` with escapes for quotes, backslashes and control
/// characters (\t \r \n \0, others as \u{1b}); invalid bytes as \x{ff}.
std::string debug_quote(std::string_view s);

/// How much of an outside text (a host name, an address) a message quotes.
constexpr std::size_t kQuotedChars = 200;

/// `s` cut to at most `max_chars` characters, the last of them "…" when
/// anything was cut: for outside text quoted in a message or a reply. An
/// invalid byte counts as one character and is kept as it is.
std::string clip(std::string_view s, std::size_t max_chars = kQuotedChars);

/// One step of UTF-8 decoding at byte `i` (< s.size()): the code point and
/// its length, or an invalid run of `len` bytes (valid false).
struct DecodedCodePoint {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
DecodedCodePoint decode_code_point(std::string_view s, std::size_t i);

/// Appends the UTF-8 encoding of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

/// Lower-cases ASCII letters only; all other bytes are copied unchanged.
std::string to_lower_ascii(std::string_view s);

/// Upper-cases ASCII letters only; all other bytes are copied unchanged.
std::string to_upper_ascii(std::string_view s);

/// Compares two strings ignoring ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);

/// The value of an ASCII hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zarn::text
