/*
 * Turns a host name into its ASCII form. domain_to_ascii decodes the UTF-8 text one code point at
 * a time, lower-cases ASCII letters, refuses forbidden ASCII, and sends each code point beyond
 * ASCII through look_up, which searches the generated tables in a fixed order. Mapped code points
 * are appended to the current label, and a '.' closes it, whether it was typed or came from a
 * mapping. Once the whole text is mapped, label_to_ascii checks each label in turn. A label
 * holding a character beyond ASCII becomes "xn--" followed by punycode_encode's output, which in
 * turn relies on adapt and digit.
 */
#include "net/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "sys/utf8.hpp"

namespace zarn::net {
namespace {

namespace table {
#include "net/idna_table.inc"
}  // namespace table

// RFC 3492, section 5.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;

constexpr std::size_t kMaxLabelOctets = 63;
// A label with a character beyond ASCII takes "xn--" and at least one
// octet per character: past this many characters it can't fit.
constexpr std::size_t kMaxLabelChars = kMaxLabelOctets - 4;

// The low 21 bits of each table entry hold a code point; the bits above carry flags and counts, as
// look_up reads them.
constexpr std::uint32_t kCodeBits = 0x1fffff;

// Maps a Punycode digit value to its character: 0 gives 'a', 25 gives 'z', 26 gives '0' and 35
// gives '9'. punycode_encode only passes values from 0 to 35.
char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The first delta is damped by kDamp and later ones are halved, then delta grows by delta/points.
// Each loop pass divides by 35 and adds 36 to k until delta is at most 455. Example: delta 700,
// points 1, first gives 1, then 2, the loop is skipped, and the result is 36*2/40 = 1.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The last run of `firsts` (sorted by their low 21 bits) that starts at or
// before `c`, or -1.
template <std::size_t N>
std::ptrdiff_t run_before(const std::uint32_t (&firsts)[N], char32_t c) {
  // The comparison uses only each entry's code point, so flag bits don't disturb the order. The
  // entry just before the first larger start is the last run starting at or before c; below every
  // start this gives -1.
  const auto* it = std::upper_bound(std::begin(firsts), std::end(firsts), static_cast<std::uint32_t>(c),
                                    [](std::uint32_t v, std::uint32_t e) { return v < (e & kCodeBits); });
  return (it - std::begin(firsts)) - 1;
}

// Whether `c` lies on a run that starts at `first`, takes every `step`th
// code point and has `count` of them.
bool on_run(char32_t c, std::uint32_t first, std::uint32_t step, std::uint32_t count) {
  // run_before guarantees first <= c, so the unsigned subtraction doesn't wrap. Example: first
  // 0x100, step 2, count 3 accepts 0x100, 0x102 and 0x104, but not 0x101 or 0x106.
  const std::uint32_t off = static_cast<std::uint32_t>(c) - first;
  return off % step == 0 && off / step < count;
}

// What the table says of one code point beyond ASCII.
struct Lookup {
  enum class Kind { kRefused, kValid, kMark, kIgnored, kMapped } kind = Kind::kRefused;
  char32_t to = 0;             // kMapped to one character
  std::string_view sequence;   // kMapped to several (UTF-8), when `to` is 0
};

// Tries the tables in a fixed order and returns the first match: valid runs, shifted runs, exact
// sequence keys, then ignored ranges. A code point in none of them gets the default Lookup, which
// is kRefused.
Lookup look_up(char32_t c) {
  using Kind = Lookup::Kind;
  if (const auto i = run_before(table::kValidFirst, c); i >= 0) {
    const std::uint32_t v = table::kValidFirst[i];
    // Bit 30 selects a step of 2, and each count is stored minus one. Bit 31 marks combining
    // marks, which are kept like valid characters but may not begin a label.
    if (on_run(c, v & kCodeBits, (v & 0x40000000) ? 2 : 1, table::kValidCount[i] + 1u)) {
      return {(v & 0x80000000) ? Kind::kMark : Kind::kValid, c, {}};
    }
  }
  if (const auto i = run_before(table::kShiftFirst, c); i >= 0) {
    const std::uint32_t v = table::kShiftFirst[i];
    // Here the step flag is bit 31, and the count minus one sits in bits 21 to 30. kShiftBy[i] is
    // a signed offset added to the code point.
    if (on_run(c, v & kCodeBits, (v & 0x80000000) ? 2 : 1, ((v >> 21) & 0x3ff) + 1)) {
      return {Kind::kMapped, static_cast<char32_t>(static_cast<std::int32_t>(c) + table::kShiftBy[i]), {}};
    }
  }
  if (const auto i = run_before(table::kSequenceKey, c); i >= 0) {
    const std::uint32_t v = table::kSequenceKey[i];
    // Sequence keys are single code points, so only an exact match counts. The byte length sits
    // from bit 21 up, and kSequenceAt gives the start in kSequenceText.
    if ((v & kCodeBits) == c) {
      return {Kind::kMapped, 0, std::string_view(table::kSequenceText + table::kSequenceAt[i], v >> 21)};
    }
  }
  for (std::size_t i = 0; i < std::size(table::kIgnored); i += 2) {
    if (c >= table::kIgnored[i] && c <= table::kIgnored[i + 1]) return {Kind::kIgnored, 0, {}};
  }
  return {};
}

std::string hex_code(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (auto v = static_cast<std::uint32_t>(c); v != 0 || digits.size() < 4; v >>= 4) {
    digits.insert(digits.begin(), kHex[v & 0xf]);
  }
  return "U+" + digits;
}

Error refused(char32_t c) { return Error{"含有不能用于主机名的字符 " + hex_code(c)}; }

// One label's ASCII form, from its code points after mapping.
Result<std::string> label_to_ascii(const std::u32string& points, std::size_t number) {
  // An all-ASCII label, including the empty one, is returned as written. So front() below only
  // ever sees a non-empty label.
  if (std::all_of(points.begin(), points.end(), [](char32_t c) { return c < 0x80; })) {
    return std::string(points.begin(), points.end());
  }
  const std::string where = "第 " + std::to_string(number) + " 段";
  if (points.size() >= 4 && points.compare(0, 4, U"xn--") == 0) {
    return fail(where + "以 xn-- 开头，却含有非 ASCII 字符");
  }
  // look_up is only meant for code points beyond ASCII, hence the first test.
  if (points.front() >= 0x80 && look_up(points.front()).kind == Lookup::Kind::kMark) {
    return fail(where + "以组合符号 " + hex_code(points.front()) + " 开头");
  }
  if (points.size() > kMaxLabelChars) {
    return fail(where + "有 " + std::to_string(points.size()) + " 个字符，转换后超过 63 个");
  }
  auto encoded = punycode_encode(points);
  if (!encoded.ok()) return fail(where + encoded.error());
  std::string out = "xn--" + *encoded;
  // The character bound above only rules out hopeless labels; the real limit is checked on the
  // encoded length.
  if (out.size() > kMaxLabelOctets) {
    return fail(where + "转换后为 " + std::to_string(out.size()) + " 个字符，超过 63 个");
  }
  return out;
}

}  // namespace

bool forbidden_in_host(char32_t c) {
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7f || (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos);
}

// Copies the basic code points first, followed by '-' when there are any. Each pass finds the
// smallest unhandled code point m and adds (m - n) times (handled + 1) to delta. It then walks the
// label: each smaller code point adds one, and each copy of m emits delta as a variable-length
// number. After each emitted code point the bias adapts and delta restarts.
Result<std::string> punycode_encode(std::u32string_view label) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t m = kMax;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // The product must fit below the uint32 maximum; checking it by division avoids computing an
    // overflowing product.
    if (m - n > (kMax - delta) / (handled + 1)) return fail("转换溢出");
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // Incrementing past the maximum wraps delta to 0, which is how this overflow is caught.
      if (c < n && ++delta == 0) return fail("转换溢出");
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // t is 1 while k <= bias and 26 once k >= bias + 26. With the initial bias of 72, k = 36
        // and k = 72 give 1, and k = 108 gives 26.
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view host) {
  if (host.size() > kMaxHostNameBytes) {
    return fail("长 " + std::to_string(host.size()) + " 字节，超过 " + std::to_string(kMaxHostNameBytes) + " 字节");
  }
  // Starts with one empty label, so an empty host gives an empty result. "a." gives the labels "a"
  // and "", and the output keeps the trailing dot.
  std::vector<std::u32string> labels(1);
  // Adds one mapped code point (ASCII, or a valid or mark character).
  auto add = [&labels](char32_t c) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  };
  for (std::size_t i = 0; i < host.size();) {
    const sys::Utf8Step step = sys::utf8_step(host, i);
    if (!step.valid) return fail("不是有效的 UTF-8 文本");
    i += step.len;
    const char32_t c = step.cp;
    if (c < 0x80) {
      if (forbidden_in_host(c)) return refused(c);
      add(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      continue;
    }
    const Lookup found = look_up(c);
    switch (found.kind) {
      case Lookup::Kind::kRefused:
        return refused(c);
      case Lookup::Kind::kIgnored:
        break;
      case Lookup::Kind::kValid:
      case Lookup::Kind::kMark:
        add(c);
        break;
      case Lookup::Kind::kMapped:
        if (found.to != 0) {
          add(found.to);
          break;
        }
        // A multi-character mapping is decoded again and fed through add. Its characters join the
        // current label, or split it wherever a '.' appears.
        for (std::size_t j = 0; j < found.sequence.size();) {
          const sys::Utf8Step part = sys::utf8_step(found.sequence, j);
          j += part.len;
          add(part.cp);
        }
        break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto label = label_to_ascii(labels[i], i + 1);
    if (!label.ok()) return Error{label.error()};
    if (i > 0) out += '.';
    out += *label;
  }
  return out;
}

}  // namespace zarn::net
