// Which sockets hold a local port: the kernel's socket tables in /proc/net
// and the socket descriptors of a process (read as text, line by line, so a
// router with many connections costs time, not memory), and a test bind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sys {

/// The inodes of the sockets in one /proc/net table (tcp, tcp6, udp, udp6;
/// `udp` says which kind) that serve local `port`: TCP sockets listening
/// on it, UDP sockets bound to it without a peer. Lines that don't read as
/// table rows are skipped.
std::vector<std::uint64_t> port_servers_in_table(std::string_view table, std::uint16_t port,
                                                 bool udp);

/// port_servers_in_table over the four tables under `proc_net`; a table
/// that can't be read (no IPv6) adds nothing.
std::vector<std::uint64_t> port_servers(std::uint16_t port,
                                        const std::string& proc_net = "/proc/net");

/// Whether a TCP listener bound to `port` the way Go servers bind one
/// (SO_REUSEADDR, the wildcard address, IPv6 with IPv4 mapped where the
/// system has IPv6, else IPv4) is refused the port: EADDRINUSE, from a
/// socket bound there without serving it, a connection using it, or a
/// listener. TIME_WAIT left by a socket that had SO_REUSEADDR does not
/// refuse it. The test socket never listens and is closed at once; a
/// failure other than EADDRINUSE answers false.
bool tcp_port_in_use(std::uint16_t port);

/// The socket inodes among the descriptors in `fd_dir` (a /proc/PID/fd
/// folder): the links that read "socket:[N]". Empty when it can't be read.
std::vector<std::uint64_t> socket_inodes(const std::string& fd_dir);

}  // namespace zarn::sys
