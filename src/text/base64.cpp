#include "text/base64.hpp"

#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace zarn::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kTable = make_table(kAlphabet);
constexpr Table kUrlTable = make_table(kUrlAlphabet);

Error invalid_symbol(unsigned char c, std::size_t offset) {
  return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Padded decoding with one alphabet; unused trailing bits must be zero.
Result<std::string> decode_padded(std::string_view text, const Table& table) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || k < 2) return fail("Invalid padding");
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad > 0) return invalid_symbol(c, i + k);
      const std::int8_t v = table[c];
      if (v < 0) return invalid_symbol(c, i + k);
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits that padding leaves unused must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      const std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[at])) +
                  ", offset " + std::to_string(at) + ".");
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text) { return decode_padded(text, kTable); }

Result<std::string> decode_base64_text(std::string_view text) {
  std::string t = remove_white_space(text);
  while (t.size() % 4 != 0) t += '=';
  // The unpadded variants can only succeed on a text without "=" whose
  // length is already a multiple of 4, where they agree with the padded
  // ones; so one padded pass per alphabet covers all four.
  for (const Table* table : {&kTable, &kUrlTable}) {
    auto r = decode_padded(t, *table);
    if (r.ok() && !r->empty()) return r;
  }
  return fail("not base64");
}

}  // namespace zarn::text
