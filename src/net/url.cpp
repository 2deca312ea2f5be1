/*
 * Parses and rewrites URLs in two ways. parse_url, mask_userinfo, with_ascii_host and the query
 * decoders work on any scheme, through libcurl's URL API or a plain split of the authority text.
 * with_ascii_host converts a non-ASCII host with domain_to_ascii and has curl re-read the result
 * to confirm nothing else moved. parse_http_url is a separate http/https parser after the URL
 * Standard: it cleans the input, cuts off fragment and query, and normalises the host through
 * parse_host. It then resolves the path against an optional base, and parse_fetch_url and
 * redact_url build on it.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/idna.hpp"
#include "text/utf8.hpp"

namespace zarn::net {
namespace {

using text::hex_digit_value;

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
  // The returned std::string is constructed from raw before owned goes out of scope and calls
  // curl_free, so the copy is made first.
  std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

// Why a host name has no ASCII form, quoting at most the name's start.
std::string host_refusal(std::string_view name, std::string_view cause) {
  return "主机名 " + text::debug_quote(text::clip(name)) + " 无法转换为 ASCII 形式: " + std::string(cause);
}

// The parts of a "scheme://" authority as the text has them: the host
// starts after the last "@" of the authority, when it has one.
struct AuthorityText {
  std::size_t begin = 0;  // just after "://"
  std::size_t host_begin = 0;
  std::size_t host_end = 0;
  std::string_view user, password, port;
};

std::optional<AuthorityText> split_authority(std::string_view url) {
  const std::size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::nullopt;
  AuthorityText a;
  a.begin = slashes + 3;
  // The authority ends at the first '/', '?' or '#' after "://". npos exceeds any size, so min
  // gives the text's end when none follows.
  const std::size_t end = std::min(url.find_first_of("/?#", a.begin), url.size());
  a.host_begin = a.begin;
  // The last '@' wins, so "u@x@h" has user "u@x" and host "h". The user ends at the first ':' of
  // the user info.
  if (const std::size_t at = url.substr(a.begin, end - a.begin).rfind('@'); at != std::string_view::npos) {
    const std::string_view info = url.substr(a.begin, at);
    const std::size_t colon = info.find(':');
    a.user = info.substr(0, colon);
    if (colon != std::string_view::npos) a.password = info.substr(colon + 1);
    a.host_begin = a.begin + at + 1;
  }
  // The host ends at the first ':' after it. with_ascii_host checks for a '[' host before relying
  // on this split.
  a.host_end = std::min(url.find(':', a.host_begin), end);
  if (a.host_end < end) a.port = url.substr(a.host_end + 1, end - a.host_end - 1);
  return a;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("out of memory");
  // curl reads a C string: an embedded NUL would silently cut the URL.
  if (url.find('\0') != std::string_view::npos) return fail("Malformed input to a URL function");
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it has no protocol for, and CURLU_PATH_AS_IS
  // keeps dot segments as written.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlParts parts;
  // Scheme and host are lower-cased, which with_ascii_host's host comparison relies on.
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
  const auto a = split_authority(url);
  if (!a || a->host_begin == a->begin) return std::string(url);
  // Everything from the "@" on stays.
  return std::string(url.substr(0, a->begin)) + "***" + std::string(url.substr(a->host_begin - 1));
}

std::string decode_query_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // '+' stands for a space in form encoding.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
               hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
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
  // Runs once more at start == size so the piece after the last '&' is read. Empty pieces are
  // skipped. Example: "a=1&&b&=x" gives (a, 1), (b, "") and ("", x).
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

// ---- http/https addresses after the URL Standard ----

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool in_set(char c, std::string_view extra) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x7f up cover DEL and every byte of a multi-byte UTF-8 character, so non-ASCII text
  // is encoded byte by byte.
  return u < 0x20 || u >= 0x7f || extra.find(c) != std::string_view::npos;
}

// Percent-encode sets of the URL Standard beyond C0 controls and non-ASCII.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";  // special-query set
constexpr std::string_view kPathSet = " \"#<>`?{}";
constexpr std::string_view kUserinfoSet = " \"#<>`?{}/:;=@[\\]^|";

// Appends to out, so callers can fill a Url field directly. Example: a space becomes "%20", and
// the bytes of "é" become "%C3%A9".
void percent_encode(std::string& out, std::string_view s, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (in_set(c, set)) {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

// Unlike decode_query_component, this leaves '+' as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0 octal; nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // A bare "0x" prefix reads as 0, and a leading '0' followed by more digits switches to octal. So
  // "010" is 8 and "08" fails.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Clamps to a value above every limit parse_ipv4 accepts, so a long digit string can't wrap
    // round to a small number.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // already too large; keep bounded
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    // Splits at every dot, so there is always at least one part: "" gives one empty part, and
    // "a.b." ends with an empty one.
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits counts as a number even when too large. Otherwise the last label must read in one
  // of ipv4_number's forms, so "example.com" doesn't count but "a.0x1f" does.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The IPv4 parser; nullopt is failure (the host is then invalid).
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // A trailing empty part is dropped, as in ends_in_number; any other empty part makes ipv4_number
  // fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    // Every number but the last must fit one byte.
    if (nums[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave, so with n numbers it must stay below 2^(8·(5
  // − n)). Example: "192.168.1" has a limit of 2^16 and gives 192.168.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// The IPv6 parser and serialiser (zero run compressed, lower-case hex).
std::optional<std::string> parse_ipv6(std::string_view in) {
  // Pieces fill a from the front. compress records where "::" stood, and pieces written after it
  // are moved to the end once the input is read.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  // A leading ':' must be "::", which starts compression at the first piece.
  if (!in.empty() && in[0] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    i = 2;
    compress = piece = 1;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && hex_digit_value(in[i]) >= 0) {
      value = value * 16 + hex_digit_value(in[i]);
      ++i;
      ++length;
    }
    // A '.' means this piece began an embedded dotted IPv4 tail. Its digits are re-read in
    // decimal, and the tail needs room for two pieces.
    if (i < in.size() && in[i] == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      int seen = 0;
      while (i < in.size()) {
        int ipv4 = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= in.size() || in[i] < '0' || in[i] > '9') return std::nullopt;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
          const int n = in[i] - '0';
          if (ipv4 == -1) {
            ipv4 = n;
          } else if (ipv4 == 0) {
            // A leading zero followed by more digits, as in "01", refuses the dotted part.
            return std::nullopt;
          } else {
            ipv4 = ipv4 * 10 + n;
          }
          if (ipv4 > 255) return std::nullopt;
          ++i;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4);
        ++seen;
        // Each pair of bytes fills one 16-bit piece.
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces written after compress to the end, last first. Example: "1::2" leaves a[0]
    // = 1, compress 2 and a[2] = 2. One swap puts 2 in a[7], giving 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && a[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (best == k) {
      // The ':' after the previous piece is already written, so a run in the middle needs only one
      // more to make "::".
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Writes lower-case hex without leading zeros, so 0x0DB8 becomes "db8".
    auto r = std::to_chars(buf, buf + sizeof buf, a[k], 16);
    out.append(buf, r.ptr);
    if (k != 7) out += ':';
  }
  return out + "]";
}

// The host of an address; nullopt when it is invalid, with the reason in
// `why` (when given) when it is a name that can't take its ASCII form.
std::optional<std::string> parse_host(std::string_view input, std::string* why) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Percent-decoding comes first, so "%41" is read as "a", and an encoded forbidden character such
  // as "%2F" is still caught below.
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (char& c : domain) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only a name with bytes beyond ASCII goes through domain_to_ascii; ASCII letters were already
  // lower-cased in the loop above.
  if (!ascii) {
    auto converted = domain_to_ascii(domain);
    if (!converted.ok()) {
      if (why != nullptr) *why = host_refusal(domain, converted.error());
      return std::nullopt;
    }
    domain = std::move(converted).value();
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain) {
    if (forbidden_in_host(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A name whose last label is numeric must be a valid IPv4 address, written as four decimals.
  // Otherwise the whole host is invalid.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // Two characters can only be ".."; longer forms compare case-insensitively, so ".%2E" counts.
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Applies a (slash-normalised) path text to `segments`.
void apply_path(std::vector<std::string>& segments, std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string_view seg = path.substr(start, i - start);
    const bool last = i == path.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode(enc, seg, kPathSet);
      segments.push_back(std::move(enc));
    }
    start = i + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  // Example: "/a/b" gives a and b, while "/" gives one empty segment.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Every scheme but "https" gets 80; only http and https reach the parser.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string Url::origin() const {
  // port holds only a non-default port, so the default one never appears here.
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "");
}

std::string Url::href() const {
  std::string out = scheme + "://";
  // User and password are written as stored, already percent-encoded by parse_authority.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// Splits "text?query" into the text and the encoded query.
std::pair<std::string_view, std::optional<std::string>> cut_query(std::string_view r) {
  // The first '?' splits, so "x?" keeps an empty query, which href writes back as "?".
  const auto qi = r.find('?');
  if (qi == std::string_view::npos) return {r, std::nullopt};
  std::string enc;
  percent_encode(enc, r.substr(qi + 1), kQuerySet);
  return {r.substr(0, qi), std::move(enc)};
}

// "user:pass@host:port/path?query" after the scheme's slashes.
std::optional<Url> parse_authority(Url url, std::string_view rest, std::string* why) {
  // The query is cut off first, so a '/' or '@' inside it can't move the host.
  auto [r, query] = cut_query(rest);
  const std::size_t slash = r.find('/');
  std::string_view auth = r.substr(0, slash);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = auth.substr(0, at);
    const auto c = info.find(':');
    percent_encode(url.username, info.substr(0, c), kUserinfoSet);
    if (c != std::string_view::npos) percent_encode(url.password, info.substr(c + 1), kUserinfoSet);
    auth.remove_prefix(at + 1);
  }
  std::string_view host_text = auth;
  std::string_view port_text;
  // A ':' followed later by ']' belongs to an IPv6 literal, so "[::1]" has no port while
  // "[::1]:8080" does.
  if (auto pc = auth.rfind(':'); pc != std::string_view::npos &&
                                 auth.find(']', pc) == std::string_view::npos) {
    host_text = auth.substr(0, pc);
    port_text = auth.substr(pc + 1);
  }
  auto host = parse_host(host_text, why);
  if (!host) return std::nullopt;
  url.host = *host;
  if (!port_text.empty()) {
    // Only digits are accepted, and the running check refuses anything over 65535 before p can
    // overflow.
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t p = 0;
    for (char c : port_text) {
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      if (p > 65535) return std::nullopt;
    }
    if (p != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(p);
  }
  std::vector<std::string> segments;
  // With no '/' after the authority, join_path gives the root "/".
  if (slash != std::string_view::npos) apply_path(segments, r.substr(slash + 1));
  url.path = join_path(segments);
  url.query = std::move(query);
  return url;
}

// A path (and query) relative to `base`.
Url parse_relative(const Url& base, std::string_view rest) {
  // Starts from the base with its fragment dropped; parse_http_url sets the new fragment
  // afterwards.
  Url url = base;
  url.fragment.reset();
  auto [r, query] = cut_query(rest);
  // An empty reference keeps the base path, and the base query too unless it brings its own.
  if (r.empty()) {
    if (query) url.query = std::move(query);
    return url;
  }
  std::vector<std::string> segments;
  if (r.starts_with('/')) {
    r.remove_prefix(1);
  } else {
    // A relative path replaces the base path's last segment. Example: base "/a/b" with "c" gives
    // "/a/c".
    segments = split_path(base.path);
    if (!segments.empty()) segments.pop_back();
  }
  apply_path(segments, r);
  url.path = join_path(segments);
  url.query = std::move(query);
  return url;
}

bool is_scheme_text(std::string_view s) {
  // Accepts a letter first, then letters, digits, '+', '-' or '.'. isalpha is given an unsigned
  // char value.
  return !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) &&
         s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
             std::string_view::npos;
}

}  // namespace

// Trims and cleans the input, then cuts off and encodes the fragment. It then takes one of three
// forms: an absolute URL, a scheme-relative "//host" one, or a path relative to base. A scheme
// other than http or https gives nullopt, and so does text with no scheme when there is no base.
std::optional<Url> parse_http_url(std::string_view input, const Url* base, std::string* why) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Tabs and line breaks are dropped anywhere; "\\" counts as "/" in http(s).
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c == '\\' ? '/' : c;
  }
  std::optional<std::string> fragment;
  // The fragment is cut at the first '#' before the query is looked for, so a '?' after it belongs
  // to the fragment.
  if (auto h = s.find('#'); h != std::string::npos) {
    std::string f;
    percent_encode(f, std::string_view(s).substr(h + 1), kFragmentSet);
    fragment = std::move(f);
    s.resize(h);
  }
  std::string_view rest = s;
  std::optional<Url> url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && is_scheme_text(rest.substr(0, colon))) {
    std::string scheme(rest.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);
    // A scheme equal to the base's with no slash after it, as in "http:page", is read relative to
    // base. Otherwise any number of slashes, or none, come before the authority.
    if (base && base->scheme == scheme && !rest.starts_with('/')) {
      url = parse_relative(*base, rest);
    } else {
      while (rest.starts_with('/')) rest.remove_prefix(1);
      Url fresh;
      fresh.scheme = scheme;
      url = parse_authority(std::move(fresh), rest, why);
    }
  } else if (!base) {
    return std::nullopt;
  } else if (rest.starts_with("//")) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    Url fresh;
    fresh.scheme = base->scheme;
    url = parse_authority(std::move(fresh), rest, why);
  } else {
    url = parse_relative(*base, rest);
  }
  if (url) url->fragment = std::move(fragment);
  return url;
}

Result<Url> parse_fetch_url(std::string_view url) {
  std::string why;
  auto parsed = parse_http_url(url, nullptr, &why);
  // why is only set when a host's ASCII form can't be made; every other failure reports
  // kNotFetchable.
  if (!parsed) return fail(why.empty() ? std::string(kNotFetchable) : why);
  return std::move(*parsed);
}

namespace {

// A port as curl writes it back: no leading zeros ("" for none).
std::string_view port_digits(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Example: "0080" gives "80", while "0" and "" stay as they are.
  return port;
}

}  // namespace

Result<std::string> with_ascii_host(std::string_view url) {
  const auto a = split_authority(url);
  // Text without "://", or with a bracketed host, is returned unchanged.
  if (!a || (a->host_begin < url.size() && url[a->host_begin] == '[')) return std::string(url);  // IPv6
  const std::string_view host = url.substr(a->host_begin, a->host_end - a->host_begin);
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(url);
  }
  auto ascii = domain_to_ascii(host);
  if (!ascii.ok()) return fail(host_refusal(host, ascii.error()));
  // Only the host's bytes are replaced; scheme, user info, port, path and the rest are copied as
  // they are.
  std::string sent = std::string(url.substr(0, a->host_begin)) + *ascii + std::string(url.substr(a->host_end));
  // curl reads the new text as the split above read the old one, or the
  // request doesn't go.
  auto read = parse_url(sent);
  if (!read.ok()) return fail("主机名换为 ASCII 形式后地址无法解析: " + read.error());
  if (read->host != *ascii || read->user != a->user || read->password != a->password ||
      port_digits(read->port) != port_digits(a->port)) {
    return fail("主机名换为 ASCII 形式后，地址的用户、主机或端口与原来不同");
  }
  return sent;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string redact_url(std::string_view text) {
  // Parsed without a base, so only absolute http or https text keeps its origin. User info, path,
  // query and fragment never reach the result.
  auto u = parse_http_url(text);
  if (!u) return "***";
  return u->origin() + "/***";
}

}  // namespace zarn::net
