#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "text/utf8.hpp"

namespace zarn::net {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// One component, or "" when curl has none for it.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("out of memory");
  // curl reads a C string: an embedded NUL would silently cut the URL.
  if (url.find('\0') != std::string_view::npos) return fail("Malformed input to a URL function");
  const std::string text(url);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = text::to_lower_ascii(part(u.get(), CURLUPART_SCHEME));
  parts.user = part(u.get(), CURLUPART_USER);
  parts.password = part(u.get(), CURLUPART_PASSWORD);
  parts.host = text::to_lower_ascii(part(u.get(), CURLUPART_HOST));
  parts.port = part(u.get(), CURLUPART_PORT);
  parts.path = part(u.get(), CURLUPART_PATH);
  parts.query = part(u.get(), CURLUPART_QUERY);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string mask_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

std::string decode_query_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::lossy_utf8(out);
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(decode_query_component(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string()
                                                      : decode_query_component(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace zarn::net
