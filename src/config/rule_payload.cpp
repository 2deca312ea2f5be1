#include "config/rule_payload.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "text/utf8.hpp"

namespace zarn::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four fields of 0-255, no leading zeros, nothing else.
bool is_ipv4(std::string_view s) {
  int fields = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++digits) {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return false;
    }
    if (digits == 0) return false;
    if (++fields == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Hex groups of at most four digits separated by colons, at most one "::"
// standing for at least one group of zeros, optionally ending in an IPv4
// address in place of the last two groups. No zone.
bool is_ipv6(std::string_view s) {
  int groups = 0;  // 16-bit groups read
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (groups < 8) {
    std::size_t digits = 0;
    while (digits < s.size() && hex_value(s[digits]) >= 0) {
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    if (digits < s.size() && s[digits] == '.') {
      // The embedded IPv4 address re-reads the digits as decimal.
      if ((!ellipsis && groups != 6) || groups + 2 > 8) return false;
      if (!is_ipv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    ++groups;
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s.front() != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s.front() == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  return groups < 8 ? ellipsis : !ellipsis;
}

// A decimal number as strconv.ParseUint(s, 10, 64) reads it.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_brackets(std::string_view s) {
  const auto cut = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// The core's number ranges ("443", "8000-9000", "80/443/8000-9000"):
// at most 28 items split at "/" (and ","), empty items skipped, each one
// number or two joined by "-". Numbers are read as 64-bit values and then
// cut to `bits` bits as the core stores them (70000 as a port is 4464).
struct RangeList {
  std::size_t count = 0;
  std::uint64_t highest = 0;  // the largest end of a range, as stored
};
constexpr std::size_t kMaxRanges = 28;

std::optional<RangeList> read_ranges(std::string_view text, unsigned bits) {
  text = text::trim(text);
  RangeList out;
  if (text.empty() || text == "*") return out;  // "any": no ranges
  const std::size_t items = 1 + static_cast<std::size_t>(std::count_if(
                                    text.begin(), text.end(), [](char c) { return c == '/' || c == ','; }));
  if (items > kMaxRanges) return std::nullopt;
  const std::uint64_t mask = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  while (true) {
    const std::size_t cut = text.find_first_of("/,");
    const std::string_view item = text.substr(0, cut);
    if (!item.empty()) {
      // One number, or two joined by one "-".
      const std::size_t dash = item.find('-');
      const std::string_view first = item.substr(0, dash);
      const std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
      if (last.find('-') != std::string_view::npos) return std::nullopt;
      for (std::string_view end : {first, last}) {
        const auto value = parse_u64(trim_brackets(end));
        if (!value) return std::nullopt;
        out.highest = std::max(out.highest, *value & mask);
      }
      ++out.count;
    }
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_upper_ascii(a) == text::to_upper_ascii(b);
}

}  // namespace

int ip_prefix_family(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), is_digit)) return 0;
  if (bits.size() > 1 && bits.front() == '0') return 0;
  int length = 0;
  for (char c : bits) length = length * 10 + (c - '0');
  // The first dot or colon decides which kind of address it is.
  const std::size_t mark = addr.find_first_of(".:%");
  if (mark == std::string_view::npos || addr[mark] == '%') return 0;
  if (addr[mark] == '.') return is_ipv4(addr) && length <= 32 ? 4 : 0;
  return is_ipv6(addr) && length <= 128 ? 6 : 0;
}

bool is_ip_prefix(std::string_view text) { return ip_prefix_family(text) != 0; }

std::optional<std::vector<std::string_view>> logic_conditions(std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return std::nullopt;
  // The brackets must pair. The first "(" closes where the depth first
  // comes back to 0: at the very end, that pair spans the whole payload.
  int depth = 0;
  std::size_t first_close = std::string_view::npos;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      ++depth;
    } else if (payload[i] == ')') {
      if (--depth < 0) return std::nullopt;
      if (depth == 0 && first_close == std::string_view::npos) first_close = i;
    }
  }
  if (depth != 0) return std::nullopt;
  const int level = first_close + 1 == payload.size() ? 1 : 0;
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      if (depth++ == level) start = i + 1;
    } else if (payload[i] == ')') {
      if (--depth == level) out.push_back(payload.substr(start, i - start));
    }
  }
  return out;
}

std::string payload_refusal(std::string_view type, std::string_view payload) {
  const std::string shown(payload);
  if (is_one_of(type, {"IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX"})) {
    if (is_ip_prefix(payload)) return {};
    return "地址段 " + shown + " 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）";
  }
  if (is_one_of(type, {"SRC-PORT", "DST-PORT", "IN-PORT"})) {
    const auto ranges = read_ranges(payload, 16);
    if (ranges && ranges->count > 0) return {};
    return "端口 " + shown + " 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）";
  }
  if (type == "UID") {
    const auto ranges = read_ranges(payload, 32);
    if (ranges && ranges->count > 0) return {};
    return "UID " + shown + " 无效（应为数字或范围，如 1000 或 1000-2000，多个用 / 分隔，最多 28 段）";
  }
  if (type == "DSCP") {
    const auto ranges = read_ranges(payload, 8);
    if (ranges && ranges->highest <= 63) return {};
    return "DSCP 值 " + shown + " 无效（应为 0-63 的数字或范围，如 46 或 10-20，多个用 / 分隔，最多 28 段）";
  }
  if (type == "NETWORK") {
    if (equals_ascii_nocase(payload, "tcp") || equals_ascii_nocase(payload, "udp")) return {};
    return "NETWORK 规则的内容只能是 tcp 或 udp，不能是 " + shown;
  }
  return {};
}

}  // namespace zarn::config
