#include "text/utf8.hpp"

#include <cstdint>

namespace zarn::text {
namespace {

// One decoding step: either a code point or an invalid run of `len` bytes
// (the maximal subpart, at least 1). `incomplete` means the input ended
// inside an otherwise valid sequence.
struct Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
  bool incomplete = false;
};

Step decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};

  std::size_t need;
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
    if (i + len >= s.size()) return {0, len, false, true};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return {0, len, false, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true, false};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v,
                       bool two_digits) {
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

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

DecodedCodePoint decode_code_point(std::string_view s, std::size_t i) {
  const Step st = decode(s, i);
  return {st.cp, st.len, st.valid};
}

std::string_view trim(std::string_view s) {
  // An ASCII byte is always a code point of its own, so ASCII white space at
  // either end goes byte by byte, and text with ASCII ends needs no decoding
  // (the common case: configuration lines, header values).
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (s.empty() || (ascii(s.front()) && ascii(s.back()))) return s;

  std::size_t begin = 0;
  while (begin < s.size()) {
    const Step st = decode(s, begin);
    if (!st.valid || !is_white_space(st.cp)) break;
    begin += st.len;
  }
  // Scan forward so the end is found on the same code point boundaries a
  // reader would see; remember where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Step st = decode(s, i);
    i += st.len;
    if (!st.valid || !is_white_space(st.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) out += c;
      ++i;
      continue;
    }
    const Step st = decode(s, i);
    if (!st.valid || !is_white_space(st.cp)) out.append(s.substr(i, st.len));
    i += st.len;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    const std::size_t stop = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;  // start of the current word
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    if (st.valid && is_white_space(st.cp)) {
      if (word != std::string_view::npos) out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += st.len;
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

bool is_valid_utf8(std::string_view s) { return !utf8_error(s).has_value(); }

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII runs: the common case
      ++i;
      continue;
    }
    const Step st = decode(s, i);
    if (!st.valid) {
      if (st.incomplete) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(st.len) +
             " bytes from index " + std::to_string(i);
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += st.len;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    if (!st.valid) {
      for (std::size_t k = 0; k < st.len; ++k) {
        append_hex_escape(out, "\\x{", static_cast<std::uint8_t>(s[i + k]),
                          true);
      }
      i += st.len;
      continue;
    }
    const char32_t c = st.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(c), false);
        } else {
          append_utf8(out, c);
        }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    if (!st.valid) {
      for (std::size_t k = 0; k < st.len; ++k) {
        append_hex_escape(out, "\\x{", static_cast<std::uint8_t>(s[i + k]), true);
      }
    } else if (st.cp < 0x20 || st.cp == 0x7f || (st.cp >= 0x80 && st.cp < 0xa0)) {
      append_hex_escape(out, "\\u{", st.cp, false);
    } else {
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace zarn::text
