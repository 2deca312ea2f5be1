#include "text/base64.hpp"

#include <algorithm>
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
  out.resize(bytes.size() / 3 * 4);
  std::size_t i = 0;
  char* o = out.data();
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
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
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t o = 0;
  std::size_t i = 0;
  // Every group but the last has no padding: four lookups, one check.
  for (; i + 4 < text.size(); i += 4) {
    const auto* g = reinterpret_cast<const unsigned char*>(text.data() + i);
    const std::int8_t a = table[g[0]], b = table[g[1]], c = table[g[2]], d = table[g[3]];
    if ((a | b | c | d) < 0) break;  // the careful loop below names the fault
    const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[o] = static_cast<char>(n >> 16);
    out[o + 1] = static_cast<char>((n >> 8) & 0xff);
    out[o + 2] = static_cast<char>(n & 0xff);
    o += 3;
  }
  for (; i < text.size(); i += 4) {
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
    out[o++] = static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out[o++] = static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out[o++] = static_cast<char>(n & 0xff);
  }
  out.resize(o);
  return out;
}

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text) { return decode_padded(text, kTable); }

Result<std::string> decode_base64_text(std::string_view text) {
  // One look at every byte: a character outside both alphabets, "=" and
  // white space can never decode (refused at once, nothing copied); a text
  // without white space and of a length that needs no padding is decoded
  // where it lies.
  bool clean = text.size() % 4 == 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (kTable[u] >= 0 || kUrlTable[u] >= 0 || c == '=') continue;
    if (u < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return fail("not base64");
    clean = false;  // white space, or a byte that may start Unicode white space
  }
  std::string cleaned;
  if (!clean) {
    cleaned = remove_white_space(text);
    while (cleaned.size() % 4 != 0) cleaned += '=';
  }
  // The unpadded variants can only succeed on a text without "=" whose
  // length is already a multiple of 4, where they agree with the padded
  // ones; so one padded pass per alphabet covers all four.
  for (const Table* table : {&kTable, &kUrlTable}) {
    auto r = decode_padded(clean ? text : std::string_view(cleaned), *table);
    if (r.ok() && !r->empty()) return r;
  }
  return fail("not base64");
}

}  // namespace zarn::text
