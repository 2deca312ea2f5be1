/*
 * Converts listen addresses between text and asio TCP endpoints. parse_socket_addr splits the host
 * from the port, checks both, and hands the host to asio's v4 or v6 parser. socket_addr_text
 * writes an endpoint back in the same syntax.
 */
#include "net/socket_addr.hpp"


namespace zarn::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kSyntax = "invalid socket address syntax";

// Accepts at most five digits with no sign or spaces, up to 65535; "0" and leading zeros such as
// "08080" pass.
bool parse_port(std::string_view s, unsigned short& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

Result<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host, port_text;
  bool v6 = false;
  // A bracketed host must be followed directly by ':' and a port, so "[::1]" alone is refused.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(kSyntax);
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Without brackets the last ':' splits host from port. The digits-and-dots test below then
    // refuses any host that still holds a ':', or any host name.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(kSyntax);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned short port = 0;
  if (!parse_port(port_text, port)) return fail(kSyntax);

  boost::system::error_code ec;
  asio::ip::address addr;
  if (v6) {
    // A zone must be numeric; interface names are not addresses.
    const auto pct = host.find('%');
    if (pct != std::string_view::npos) {
      const auto zone = host.substr(pct + 1);
      if (zone.empty() || zone.size() > 9 ||
          zone.find_first_not_of("0123456789") != std::string_view::npos)
        return fail(kSyntax);
    }
    addr = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    if (host.find_first_not_of("0123456789.") != std::string_view::npos) return fail(kSyntax);
    addr = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return fail(kSyntax);
  return asio::ip::tcp::endpoint(addr, port);
}

std::string socket_addr_text(const asio::ip::tcp::endpoint& ep) {
  const auto port = std::to_string(ep.port());
  if (ep.address().is_v4()) return ep.address().to_v4().to_string() + ":" + port;
  // The zone is written as its number, never as an interface name.
  auto v6 = ep.address().to_v6();
  const auto zone = v6.scope_id();
  // The scope is cleared before to_string, so the zone appears only once, written as a number by
  // the line below.
  v6.scope_id(0);
  std::string out = "[" + v6.to_string();
  if (zone != 0) out += "%" + std::to_string(zone);
  return out + "]:" + port;
}

}  // namespace zarn::net
