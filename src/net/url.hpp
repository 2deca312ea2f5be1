// URL helpers: curl's own URL parser (so a check sees an address exactly as
// the client will fetch it), user-info masking and query-string decoding;
// and http/https addresses after the URL Standard (host lower-cased, IPv4
// and IPv6 forms, default port dropped, dot segments, percent-encoding),
// relative resolution for redirects, and the redacted form for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.hpp"

namespace zarn::net {

/// An absolute URL split by curl's parser. Scheme and host are lower-cased;
/// the path is kept as written (no percent-decoding, dot segments kept).
struct UrlParts {
  std::string scheme;
  std::string user;      // empty when absent
  std::string password;  // empty when absent
  std::string host;      // IPv6 in brackets
  std::string port;      // the explicit port, empty when absent
  std::string path;      // "/" at least
  std::string query;     // without '?'
};

/// Parses an absolute URL (a scheme is required, any scheme is accepted).
/// Fails with curl's own text for the problem ("Bad IPv6 address", ...).
Result<UrlParts> parse_url(std::string_view url);

/// The URL with any "user:password@" shown as "***@"; other text unchanged.
std::string mask_userinfo(std::string_view url);

/// Decodes one query component the way browsers and form decoders do:
/// "%XX" escapes and '+' as a blank; a '%' without two hex digits stays as
/// it is; bytes that are not UTF-8 become U+FFFD.
std::string decode_query_component(std::string_view s);

/// Splits a raw query ("a=1&b=%20") into decoded pairs in order; empty
/// pieces are skipped, a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

/// A parsed http or https address.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                   // serialised host ("[::1]" for IPv6)
  std::optional<std::uint16_t> port;  // none when the scheme's default
  std::string path;                   // starts with "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  /// The URL Standard serialisation.
  std::string href() const;
  /// "scheme://host[:port]": what two addresses share when same-origin.
  std::string origin() const;
};

/// Parses `input` (absolute, or relative to `base` when given). Only http
/// and https are accepted; a non-ASCII host name takes its ASCII form
/// (net/idna). nullopt when the address is invalid; when the reason is a
/// host name that can't be converted, `why` (when given) gets
/// "主机名 \"…\" 无法转换为 ASCII 形式: <cause>", the name cut to
/// text::kQuotedChars characters.
std::optional<Url> parse_http_url(std::string_view input, const Url* base = nullptr,
                                  std::string* why = nullptr);

/// Why parse_fetch_url refuses an address when its host name is not the
/// reason.
inline constexpr std::string_view kNotFetchable = "地址无效或不是 http/https";

/// An address about to be fetched (a panel's, a subscription line's), read
/// by parse_http_url. Fails with the host name's reason, or with
/// kNotFetchable.
Result<Url> parse_fetch_url(std::string_view url);

/// `url` as curl gets it: the host name of its "scheme://" authority in
/// its ASCII form (domain_to_ascii); the text itself when that host is
/// ASCII already or an IPv6 literal, or when there is no such authority.
/// The rewritten address is read again by curl's parser, and refused when
/// its user, password or port differ from those around the name before, or
/// its host from the name's ASCII form: a character that maps to a
/// separator can't move the request to another host. Fails with
/// "主机名 \"…\" 无法转换为 ASCII 形式: <cause>" or the text of that check.
Result<std::string> with_ascii_host(std::string_view url);

/// The default port of a scheme (80, 443).
std::uint16_t default_port(std::string_view scheme);

/// `s` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view s);

/// "scheme://host[:port]/***": an address safe to log (no path, query or
/// credentials); the text "***" when it does not parse.
std::string redact_url(std::string_view url);

}  // namespace zarn::net
