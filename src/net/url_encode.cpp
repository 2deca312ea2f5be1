/*
 * Percent-encodes bytes in two ways that share one escape routine. percent_encode keeps the
 * unreserved set including '~'. form_urlencode runs each name and value through form_part, which
 * keeps '*' instead of '~' and writes a blank as '+'.
 */
#include "net/url_encode.hpp"

namespace zarn::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Writes the byte's high nibble, then its low nibble, as upper-case hex: 0xE4 gives "%E4", and a
// blank (0x20) gives "%20".
void escape(unsigned char c, std::string& out) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

void form_part(std::string_view s, std::string& out) {
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      escape(c, out);
    }
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      escape(c, out);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_part(name, out);
    out.push_back('=');
    form_part(value, out);
  }
  return out;
}

}  // namespace zarn::net
