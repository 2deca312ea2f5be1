// Listen addresses: an IPv4 address and a port, or an IPv6 address in
// square brackets and a port. Host names are not accepted.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::net {

/// Parses "a.b.c.d:port" or "[v6]:port"; the error is the reason only.
Result<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

/// The standard text form: "127.0.0.1:19090", "[::1]:19090".
std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace zarn::net
