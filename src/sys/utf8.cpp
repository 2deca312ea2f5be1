/*
 * Decodes one UTF-8 sequence at a time under strict rules and writes escapes for what can't be
 * shown as text. Both escape forms go through append_hex_escape, which writes a prefix, lower-case
 * hex digits and a closing brace.
 */
#include "sys/utf8.hpp"

#include <cstdint>

namespace zarn::sys {
namespace {

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v, bool two_digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  if (two_digits && n < 2) buf[n++] = '0';
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};

  std::size_t need;
  // Only the first continuation byte gets a narrowed range, which rules out overlongs, surrogates
  // and values above U+10FFFF in one comparison; for example, "E0 80" fails here with len 1.
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    if (b0 == 0xED) hi = 0x9F;        // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    if (b0 == 0xF4) hi = 0x8F;        // past U+10FFFF
  } else {
    return {};  // stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // Text that ends mid-sequence reports the bytes read so far as incomplete, so "E2 82" at the
    // end gives len 2.
    if (i + len >= s.size()) return {0, len, false, true};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return {0, len, false, false};
    // Each byte adds six payload bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true, false};
}

void append_code_escape(std::string& out, char32_t cp) {
  append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(cp), false);
}

void append_byte_escape(std::string& out, unsigned char byte) { append_hex_escape(out, "\\x{", byte, true); }

}  // namespace zarn::sys
