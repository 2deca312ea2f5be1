#include "net/idna.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "sys/utf8.hpp"

namespace zarn::net {
namespace {

// RFC 3492, section 5.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::size_t kMaxLabelOctets = 63;

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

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

// The code point a host name holds in place of `c` (UTS #46 mapping, the
// part a small table covers), or 0 when `c` may not stand in a host name.
char32_t mapped(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c <= 0x20 || c == 0x7f) return 0;  // controls and the space
  if (c < 0x80) return c;                // the URL parser judges the rest of ASCII
  if (c < 0xa0 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
      c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfffd) {
    return 0;  // C1 controls, spaces, the replacement character
  }
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return 0;           // private use
  if ((c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe) return 0;  // noncharacters
  if (c == 0x3002 || c == 0xff0e || c == 0xff61) return '.';             // ideographic full stops
  if (c >= 0xff01 && c <= 0xff5e) return mapped(c - 0xfee0);             // fullwidth ASCII
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) ||
      (c >= 0x410 && c <= 0x42f)) {
    return c + 0x20;  // Latin-1, Greek and Cyrillic capitals
  }
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;  // Cyrillic capitals with marks
  return c;
}

std::string hex_code(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (auto v = static_cast<std::uint32_t>(c); v != 0 || digits.size() < 4; v >>= 4) {
    digits.insert(digits.begin(), kHex[v & 0xf]);
  }
  return "U+" + digits;
}

// One label's ASCII form.
Result<std::string> label_to_ascii(const std::u32string& label, std::size_t number) {
  std::string ascii;
  bool plain = true;
  for (char32_t c : label) {
    if (c >= 0x80) {
      plain = false;
      break;
    }
    ascii += static_cast<char>(c);
  }
  if (plain) return ascii;
  const std::string where = "第 " + std::to_string(number) + " 段";
  if (label.size() >= 4 && label.compare(0, 4, U"xn--") == 0) {
    return fail(where + "以 xn-- 开头，却含有非 ASCII 字符");
  }
  auto encoded = punycode_encode(label);
  if (!encoded.ok()) return fail(where + encoded.error());
  std::string out = "xn--" + *encoded;
  if (out.size() > kMaxLabelOctets) {
    return fail(where + "转换后为 " + std::to_string(out.size()) + " 个字符，超过 63 个");
  }
  return out;
}

}  // namespace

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
    if (m - n > (kMax - delta) / (handled + 1)) return fail("转换溢出");
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return fail("转换溢出");
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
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
  std::vector<std::u32string> labels(1);
  for (std::size_t i = 0; i < host.size();) {
    const sys::Utf8Step step = sys::utf8_step(host, i);
    if (!step.valid) return fail("不是有效的 UTF-8 文本");
    const char32_t c = mapped(step.cp);
    if (c == 0) return fail("含有不能用于主机名的字符 " + hex_code(step.cp));
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
    i += step.len;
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

Result<std::string> with_ascii_host(std::string_view url) {
  const std::size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::string(url);
  const std::size_t begin = slashes + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  std::size_t host_begin = begin;
  if (const std::size_t at = url.substr(begin, end - begin).rfind('@'); at != std::string_view::npos) {
    host_begin = begin + at + 1;
  }
  if (host_begin < end && url[host_begin] == '[') return std::string(url);  // IPv6
  std::size_t host_end = url.find(':', host_begin);
  if (host_end == std::string_view::npos || host_end > end) host_end = end;
  const std::string_view host = url.substr(host_begin, host_end - host_begin);
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(url);
  auto converted = domain_to_ascii(host);
  if (!converted.ok()) return Error{converted.error()};
  return std::string(url.substr(0, host_begin)) + *converted + std::string(url.substr(host_end));
}

}  // namespace zarn::net
