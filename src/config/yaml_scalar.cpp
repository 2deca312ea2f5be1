/*
 * Reads and writes single-line YAML scalars for the configuration reader without building a YAML
 * tree. read_quoted_scalar picks the single- or double-quoted reader from the first character. The
 * double-quoted reader decodes escapes through simple_escape and read_hex and re-encodes each code
 * point as UTF-8. For writing, is_plain_safe decides whether append_scalar may emit text bare or
 * must pass it to yaml::quote, while plain_reads_as_string judges plain values already present.
 * scan_line carries open quotes, flow depth and block-scalar parents from one line to the next,
 * and read_mapping_key uses skip_node_properties and read_quoted_scalar to find a key and where
 * its value begins.
 */
#include "config/yaml_scalar.hpp"

#include <array>

#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::config {
namespace {

using text::hex_digit_value;

// Only space and tab count as blanks here; any other white space is left for text::trim to judge.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks_start(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// The code point of `digits` hexadecimal digits at s[i], or nullopt.
std::optional<char32_t> read_hex(std::string_view s, std::size_t i, std::size_t digits) {
  if (i + digits > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hex_digit_value(s[i + k]);
    if (d < 0) return std::nullopt;
    // Digits accumulate most significant first: for "00e9" v goes 0, 0, 14, then 14*16+9 = 0xE9.
    // Eight digits at most fit in char32_t, so v cannot wrap before the range check.
    v = v * 16 + static_cast<char32_t>(d);
  }
  // Values beyond U+10FFFF and UTF-16 surrogate halves are refused, so append_utf8 only receives
  // Unicode scalar values.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

// Characters a double-quoted "\c" escape stands for (besides \x, \u, \U).
std::optional<char32_t> simple_escape(char c) {
  switch (c) {
    case '0': return 0x00;
    case 'a': return 0x07;
    case 'b': return 0x08;
    case 't':
    case '\t': return 0x09;
    case 'n': return 0x0A;
    case 'v': return 0x0B;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case 'e': return 0x1B;
    case ' ': return 0x20;
    case '"': return 0x22;
    case '/': return 0x2F;
    case '\\': return 0x5C;
    case 'N': return 0x85;
    case '_': return 0xA0;
    case 'L': return 0x2028;
    case 'P': return 0x2029;
    default: return std::nullopt;
  }
}

// Starts at index 1 because read_quoted_scalar has checked that s[0] is the quote. A doubled quote
// is the only escape. For 'it''s' the reader appends i and t, turns the pair at 3 and 4 into one
// quote, appends s, and the lone quote at 6 sets end to 7. Without a closing quote the result is
// nullopt.
std::optional<QuotedScalar> read_single_quoted(std::string_view s) {
  QuotedScalar out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      out.value += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\'') {
      out.value += '\'';
      ++i;
      continue;
    }
    out.end = i + 1;
    return out;
  }
  return std::nullopt;
}

// Bytes other than a backslash and the closing quote are copied unchanged, so UTF-8 in the source
// passes through. It fails when the text ends inside an escape, the escape letter is unknown, the
// hex digits are short or invalid, or no closing quote follows.
std::optional<QuotedScalar> read_double_quoted(std::string_view s) {
  QuotedScalar out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      out.end = i + 1;
      return out;
    }
    if (c != '\\') {
      out.value += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    std::optional<char32_t> cp;
    std::size_t digits = 0;
    switch (s[i]) {
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: cp = simple_escape(s[i]);
    }
    if (digits != 0) {
      cp = read_hex(s, i + 1, digits);
      // Take "\x41B" quoted: the backslash is at 1 and x at 2. read_hex reads indices 3 and 4
      // (0x41), i becomes 4, and the loop's ++i resumes at the B.
      i += digits;
    }
    if (!cp) return std::nullopt;
    text::append_utf8(out.value, *cp);
  }
  return std::nullopt;
}

// Plain words YAML (1.2 core, and 1.1 for the booleans) does not read as a
// string.
constexpr std::array<std::string_view, 10> kNonStringWords = {
    "null", "true", "false", "yes", "no", "on", "off", "y", "n", "~"};

// A code point that may stand in a scalar as it is (plain or quoted).
bool is_printable(char32_t c) {
  // C0 controls, including tab and line breaks, are refused, as is DEL. A value holding a tab or
  // newline is therefore never written plain and never judged a plain string.
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls, NEL
  if (c == 0x2028 || c == 0x2029) return false;  // line breaks to the core
  // The byte-order mark and the two noncharacters at the end of the BMP are refused as well.
  if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

}  // namespace

// Only the first character decides the style. Leading blanks are not skipped, so callers pass text
// that starts at the quote.
std::optional<QuotedScalar> read_quoted_scalar(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '\'') return read_single_quoted(s);
  if (s.front() == '"') return read_double_quoted(s);
  return std::nullopt;
}

bool is_plain_safe(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  // Any byte from 0x80 up is accepted as a start. Whether it begins valid, printable UTF-8 is
  // decided by the decoding loop below.
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
                      first == '_' || static_cast<unsigned char>(first) >= 0x80;
  if (!letter) return false;
  // A trailing colon would read as a mapping key, and a reader would drop trailing blanks, so
  // either one forces quoting.
  if (text.back() == ':' || is_blank(text.back())) return false;
  // An inner ": " would split the text into key and value, and " #" would turn the rest into a
  // comment.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  for (std::string_view word : kNonStringWords) {
    // The match ignores ASCII case, so "Yes" and "NULL" are quoted; only whole-word equality
    // counts.
    if (text::iequals_ascii(text, word)) return false;
  }
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedCodePoint cp = text::decode_code_point(text, i);
    // Steps by each decoded length, so a multi-byte character is judged as one code point; invalid
    // UTF-8 forces the quoted form.
    if (!cp.valid || !is_printable(cp.cp)) return false;
    i += cp.len;
  }
  // Non-ASCII white space at the start would survive YAML but not our trim.
  return text::trim(text).size() == text.size();
}

bool plain_reads_as_string(std::string_view plain) {
  // The first character rules out numbers (digit, sign, dot), "~", and every indicator that
  // changes how a plain scalar reads. An empty plain scalar reads as null, not as a string.
  if (plain.empty() || std::string_view("0123456789+-.~*&!|>[]{}@`%#'\",?:").find(plain.front()) != std::string_view::npos) {
    return false;
  }
  for (std::string_view word : {"null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                                "FALSE"}) {
    // Only these exact spellings count. Here "yes" or "nULL" stay strings, unlike in
    // is_plain_safe, which ignores case and also rejects the 1.1 booleans.
    if (plain == word) return false;
  }
  for (std::size_t i = 0; i < plain.size();) {
    const text::DecodedCodePoint cp = text::decode_code_point(plain, i);
    if (!cp.valid || !is_printable(cp.cp)) return false;
    i += cp.len;
  }
  return true;
}

void append_scalar(std::string& out, std::string_view text) {
  if (is_plain_safe(text)) {
    out += text;
    return;
  }
  out += yaml::quote(text);
}

// A '#' counts as a comment only after a space or tab, so "a#b" is kept whole. For "x # note" the
// '#' at index 2 follows a blank, the cut leaves "x ", and trimming gives "x".
std::string_view strip_plain_comment(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && is_blank(s[i - 1])) {
      s = s.substr(0, i);
      break;
    }
  }
  return trim_blanks_end(s);
}

bool is_blank_or_comment(std::string_view s) {
  s = trim_blanks_start(s);
  return s.empty() || s.front() == '#';
}

namespace {

// Index just after the quote closing a `quote` scalar whose text starts at
// `i`, or npos when it is not closed on this line.
std::size_t close_quote(std::string_view line, std::size_t i, char quote) {
  // Inside double quotes a backslash skips itself and the next character, so \" does not close the
  // scalar. Inside single quotes a doubled quote is skipped as one escaped quote. A step of two
  // may pass the end, which the loop treats as unclosed.
  while (i < line.size()) {
    const char c = line[i];
    if (quote == '"' && c == '\\') {
      i += 2;
    } else if (c == quote && quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
      i += 2;
    } else if (c == quote) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

LineScan scan_line(std::string_view line, LineScan at_start) {
  // Most lines hold none of the characters that can leave something open.
  static constexpr std::array<bool, 256> kOpeners = [] {
    std::array<bool, 256> t{};
    t['\''] = t['"'] = t['|'] = t['>'] = t['['] = t['{'] = true;
    return t;
  }();
  const char open = at_start.open_quote;
  if (!at_start.open()) {
    bool any = false;
    // Any opener byte, even one inside a comment or a plain word, sends the line to the full scan.
    // Only a line with none returns the default state.
    for (char c : line) any = any || kOpeners[static_cast<unsigned char>(c)];
    if (!any) return {};
  }
  std::size_t i = 0;
  // A quote left open by earlier lines is closed first, from column 0. If this line does not close
  // it either, the quote and the flow depth carry over unchanged.
  if (open != 0) {
    i = close_quote(line, 0, open);
    if (i == std::string_view::npos) return {open, at_start.flow, -1};
  }
  int flow = at_start.flow;
  bool scalar_may_start = open == 0;  // at the line's start, or in a flow
  int node_col = -1;                  // where the current key began
  int item_col = -1;                  // where the current "- " item began
  while (i < line.size()) {
    const char c = line[i];
    const int col = static_cast<int>(i);
    if (is_blank(c)) {
      ++i;
      continue;
    }
    // The comment ends the line, but an open flow depth still carries over to the next line.
    if (c == '#' && (i == 0 || is_blank(line[i - 1]))) return {0, flow, -1};
    // Outside flow, '|' or '>' where a value may begin starts a block scalar. Its parent column is
    // the key's column, else the item's, else the indicator's own. For "  key: |" node_col is 2,
    // so lines indented past column 2 are its content.
    if (scalar_may_start && flow == 0 && (c == '|' || c == '>')) {
      return {0, 0, node_col >= 0 ? node_col : item_col >= 0 ? item_col : col};
    }
    // A quote opens a scalar only where one may begin, so the apostrophe in "it's: x" is plain
    // text.
    if ((c == '\'' || c == '"') && scalar_may_start) {
      if (node_col < 0) node_col = col;
      const std::size_t end = close_quote(line, i + 1, c);
      if (end == std::string_view::npos) return {c, flow, -1};
      i = end;
      scalar_may_start = false;
      continue;
    }
    const bool next_blank = i + 1 >= line.size() || is_blank(line[i + 1]);
    // After "- " a node may still begin; the key column is reset so a key inside the item is
    // measured from its own column.
    if (c == '-' && next_blank && flow == 0 && scalar_may_start) {
      item_col = col;
      node_col = -1;
    } else if ((c == ':' || c == '?') && next_blank) {
      scalar_may_start = true;
    } else if ((c == '[' || c == '{') && (scalar_may_start || flow > 0)) {
      ++flow;
      scalar_may_start = true;
    } else if (flow > 0 && (c == ',' || c == ']' || c == '}')) {
      // Either closer lowers the depth by one. After it no new scalar may begin until a separator.
      if (c != ',') --flow;
      scalar_may_start = c == ',';
    } else if (flow > 0 && c == ':') {
      scalar_may_start = true;
    } else {
      if (scalar_may_start && node_col < 0) node_col = col;
      scalar_may_start = false;
    }
    ++i;
  }
  // No quote is left open, but the flow depth is returned so the next call continues inside the
  // collection.
  return {0, flow, -1};
}

// Each property runs to the next blank: "&a !t value" loses "&a", then "!t", leaving "value". A
// property with nothing after it leaves an empty view.
std::string_view skip_node_properties(std::string_view s) {
  s = trim_blanks_start(s);
  while (!s.empty() && (s.front() == '&' || s.front() == '!')) {
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    s = trim_blanks_start(s.substr(end));
  }
  return s;
}

std::optional<MappingKey> read_mapping_key(std::string_view line) {
  const std::string_view s = skip_node_properties(line);
  // This is the offset of s within line, so value_at indexes the caller's line, not s.
  const std::size_t start = line.size() - s.size();
  if (s.empty()) return std::nullopt;
  if (s.front() == '\'' || s.front() == '"') {
    auto quoted = read_quoted_scalar(s);
    if (!quoted) return std::nullopt;
    std::size_t i = quoted->end;
    while (i < s.size() && is_blank(s[i])) ++i;
    // A quoted key needs a colon after optional blanks, and no blank after the colon. For "'a b' :
    // 1" the quote ends at 5, the blank is skipped to 6, and value_at is start + 7.
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    return MappingKey{std::move(quoted->value), start + i + 1};
  }
  // Flow, alias, block-scalar, directive, reserved and comment indicators cannot begin a plain
  // key.
  if (std::string_view("#{[?*|>%@`,]}").find(s.front()) != std::string_view::npos) {
    return std::nullopt;
  }
  if (s.front() == '-' && (s.size() == 1 || is_blank(s[1]))) return std::nullopt;  // an item
  // A plain key ends at the first ':' followed by white space or the end.
  std::size_t colon = s.find(':');
  while (colon != std::string_view::npos && colon + 1 < s.size() && !is_blank(s[colon + 1])) {
    colon = s.find(':', colon + 1);
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim_blanks_end(s.substr(0, colon));
  // ": x" gives a colon at 0 and an empty key, so it is not a key line.
  if (key.empty()) return std::nullopt;
  return MappingKey{std::string(key), start + colon + 1};
}

}  // namespace zarn::config
