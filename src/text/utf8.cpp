/*
 * Text helpers built on one UTF-8 decoding step, sys::utf8_step, reached through decode() and
 * decode_code_point(). Each scanner walks the string step by step: it advances by the step's
 * length, tests the decoded code point against the White_Space set, and copies, drops, replaces or
 * escapes the bytes it covers. Invalid runs count as content, never as white space, so they stop a
 * trim and stay inside words. Many loops take ASCII bytes directly and decode only the rest. No
 * state is shared between calls.
 */
#include "text/utf8.hpp"

#include <cstdint>

#include "sys/utf8.hpp"

namespace zarn::text {
namespace {

using Step = sys::Utf8Step;

Step decode(std::string_view s, std::size_t i) { return sys::utf8_step(s, i); }

// The Unicode White_Space set; its only ASCII members are 0x09 through 0x0D and 0x20, which is
// what the ASCII shortcuts below test for.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Picks the encoded length from the range of c; for example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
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

  // An invalid step ends the leading scan, so the invalid bytes are kept.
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
    // For example, "a" followed by U+3000: the step for 'a' sets end to 1, and the three-byte
    // space leaves it there, giving "a".
    if (!st.valid || !is_white_space(st.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // ASCII bytes are tested directly; only lead bytes of multibyte sequences go through decode.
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
    // Only one CR is dropped, so "a\r\r\nb" gives "a\r" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means the scan is not inside a word; the first non-space step sets it.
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
  // A word that runs to the end of s has no white space after it to close it.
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
      // The step tells a sequence cut off by the end of s apart from bytes that can never form
      // one.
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
    // Each invalid run of st.len bytes becomes a single U+FFFD, which is why the input is walked
    // by decoding steps and not byte by byte.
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

std::string clip(std::string_view s, std::size_t max_chars) {
  if (s.size() <= max_chars) return std::string(s);  // fewer bytes than the limit: fewer characters too
  std::size_t chars = 0;
  std::size_t kept = 0;  // bytes of the first max_chars - 1 characters
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) {
    // kept records where character number max_chars starts. For example, max_chars 3 and "abcd":
    // kept becomes 2 at 'c', the fourth character triggers the return, and the result is "ab…",
    // three characters.
    if (++chars == max_chars) kept = i;
    // With max_chars 0, any non-empty s reaches this point on its first character and yields an
    // empty string, with no "…".
    if (chars > max_chars) return max_chars == 0 ? std::string() : std::string(s.substr(0, kept)) + "…";
  }
  return std::string(s);
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Step st = decode(s, i);
    // Each byte of an invalid run is escaped on its own.
    if (!st.valid) {
      for (std::size_t k = 0; k < st.len; ++k) {
        sys::append_byte_escape(out, static_cast<unsigned char>(s[i + k]));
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
        // Other C0 controls, DEL and the C1 range are escaped as code points; every other valid
        // code point is re-encoded unchanged.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          sys::append_code_escape(out, c);
        } else {
          append_utf8(out, c);
        }
    }
    i += st.len;
  }
  out += '"';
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
  // Comparison is byte by byte, so strings of different byte lengths never match; non-ASCII bytes
  // must be equal exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace zarn::text
