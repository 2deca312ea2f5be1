// Web addresses: a parser and serialiser for http and https addresses
// following the URL Standard (host lower-cased, IPv4 and IPv6 forms, default
// port dropped, dot segments, percent-encoding), relative resolution for
// redirects, and the address helpers of the panel code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::net {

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
/// and https are accepted; a non-ASCII host is refused (nullopt).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

/// The default port of a scheme (80, 443).
std::uint16_t default_port(std::string_view scheme);

/// `s` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view s);

/// "scheme://host[:port]/***": an address safe to log (no path, query or
/// credentials); the text "***" when it does not parse.
std::string redact_url(std::string_view url);

}  // namespace zarn::net
