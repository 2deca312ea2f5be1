// One step of strict UTF-8 decoding: the ground both the text helpers and
// the log writer (which sits below them) stand on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::sys {

/// What `utf8_step` found at one byte: a code point and its length, or an
/// invalid run of `len` bytes (the maximal subpart, at least 1), with
/// `incomplete` when the text ends inside an otherwise valid sequence.
/// Overlongs, surrogates and values past U+10FFFF are invalid.
struct Utf8Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
  bool incomplete = false;
};

/// Decodes the sequence that starts at byte `i` (< s.size()) of `s`.
Utf8Step utf8_step(std::string_view s, std::size_t i);

/// The escapes that show what text can't: "\u{1b}" for a code point (hex
/// digits as needed), "\x{ff}" for a byte that is no UTF-8.
void append_code_escape(std::string& out, char32_t cp);
void append_byte_escape(std::string& out, unsigned char byte);

}  // namespace zarn::sys
