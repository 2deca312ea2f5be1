// Which sockets serve a port, read from the kernel's socket tables, the
// socket descriptors of a process, and what a test bind finds.
#include "sys/sockets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/files.hpp"

namespace zarn::sys {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One table row: local and remote "ADDR:PORT" in hex, the state, the inode.
std::string socket_row(const char* local, const char* remote, const char* state, const char* inode) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortServers, ReadsTheRowsThatServeThePort) {
  struct Case {
    const char* name;
    std::string row;
    bool udp;
    std::vector<std::uint64_t> want;  // for port 0x1ED5 (7893)
  } cases[] = {
      {"tcp listener on all addresses", socket_row("00000000:1ED5", "00000000:0000", "0A", "101"),
       false, {101}},
      {"tcp listener on loopback", socket_row("0100007F:1ED5", "00000000:0000", "0A", "102"), false,
       {102}},
      {"tcp6 listener",
       socket_row("00000000000000000000000000000000:1ED5", "00000000000000000000000000000000:0000",
                  "0A", "103"),
       false, {103}},
      {"tcp connection from the port", socket_row("0100007F:1ED5", "0100007F:D431", "01", "104"),
       false, {}},
      {"tcp time-wait (no inode)", socket_row("0100007F:1ED5", "0100007F:D431", "06", "0"), false,
       {}},
      {"tcp listener on another port", socket_row("00000000:1ED6", "00000000:0000", "0A", "105"),
       false, {}},
      {"port written in lower case hex", socket_row("00000000:1ed5", "00000000:0000", "0A", "106"),
       false, {106}},
      {"udp bound, no peer", socket_row("00000000:1ED5", "00000000:0000", "07", "107"), true, {107}},
      {"udp connected", socket_row("0100007F:1ED5", "0100007F:0035", "01", "108"), true, {}},
      {"udp row read as tcp", socket_row("00000000:1ED5", "00000000:0000", "07", "109"), false, {}},
      {"tcp listener read as udp", socket_row("00000000:1ED5", "00000000:0000", "0A", "110"), true,
       {}},
      {"header line", kTcpHeader, false, {}},
      {"short row", "   0: 00000000:1ED5 00000000:0000 0A\n", false, {}},
      {"no colon after the slot", "   0 00000000:1ED5 00000000:0000 0A 0:0 0:0 0 0 0 111\n", false,
       {}},
      {"port not hex", socket_row("00000000:1EZ5", "00000000:0000", "0A", "112"), false, {}},
      {"inode not a number", socket_row("00000000:1ED5", "00000000:0000", "0A", "11x"), false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_servers_in_table(c.row, 7893, c.udp), c.want) << c.name;
  }
  // Several rows, with and without a final line feed.
  std::string table = kTcpHeader + socket_row("00000000:1ED5", "00000000:0000", "0A", "7") +
                      socket_row("0100007F:0050", "00000000:0000", "0A", "8") +
                      socket_row("0100007F:1ED5", "00000000:0000", "0A", "9");
  table.pop_back();
  EXPECT_EQ(port_servers_in_table(table, 7893, false), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(port_servers_in_table(table, 80, false), std::vector<std::uint64_t>{8});
}

class PortServersFiles : public TempDirTest {};

TEST_F(PortServersFiles, ReadsTheFourTablesAndSkipsMissingOnes) {
  put(dir_ / "tcp", kTcpHeader + socket_row("00000000:0050", "00000000:0000", "0A", "1"));
  put(dir_ / "udp", kTcpHeader + socket_row("00000000:0050", "00000000:0000", "07", "2") +
                        socket_row("00000000:0050", "0100007F:0035", "01", "3"));
  // No tcp6 or udp6: a kernel without IPv6.
  EXPECT_EQ(port_servers(80, dir_.string()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(port_servers(81, dir_.string()).empty());

  // A table of many connections is read in pieces; rows across a piece's
  // end are read whole.
  std::string big = kTcpHeader;
  for (int i = 0; i < 2000; ++i) big += socket_row("0100007F:1F90", "0100007F:D431", "01", "5");
  big += socket_row("00000000:0050", "00000000:0000", "0A", "4");
  put(dir_ / "tcp6", big);
  EXPECT_EQ(port_servers(80, dir_.string()), (std::vector<std::uint64_t>{1, 4, 2}));
}

// A line far longer than any row is no row, wherever the pieces it is read
// in begin and end: neither its start nor its end is read as one, alone or
// joined. Its neighbours are read as usual.
TEST_F(PortServersFiles, AnOverlongLineIsSkippedToItsEnd) {
  std::string overlong = socket_row("00000000:0050", "00000000:0000", "0A", "3");
  overlong.pop_back();
  overlong += std::string(20000, ' ') + socket_row("00000000:0050", "00000000:0000", "0A", "6");
  // The line starting at each row's place through the first pieces.
  for (int filler = 0; filler <= 120; ++filler) {
    std::string table = kTcpHeader + socket_row("00000000:0050", "00000000:0000", "0A", "1");
    for (int i = 0; i < filler; ++i) table += socket_row("0100007F:1F90", "0100007F:D431", "01", "5");
    table += overlong + socket_row("00000000:0050", "00000000:0000", "0A", "4");
    put(dir_ / "tcp", table);
    EXPECT_EQ(port_servers(80, dir_.string()), (std::vector<std::uint64_t>{1, 4})) << filler;
  }
}

TEST(SocketInodes, FindsThisProcessListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  const std::vector<std::uint64_t> servers = port_servers(port);
  ASSERT_EQ(servers.size(), 1u);
  const std::vector<std::uint64_t> mine = socket_inodes("/proc/self/fd");
  EXPECT_NE(std::find(mine.begin(), mine.end(), servers[0]), mine.end());
  ::close(fd);
  EXPECT_TRUE(port_servers(port).empty());
  EXPECT_TRUE(socket_inodes("/nonexistent/fd").empty());
}

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
int bound_socket(bool reuse, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Connects a new socket to 127.0.0.1:`port`; -1 on failure.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(TcpPortInUse, CountsWhatRefusesAReuseAddrBind) {
  std::uint16_t port = 0;

  // Bound, never listening: absent from the tables, yet the port is held.
  int fd = bound_socket(false, port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(port_servers(port).empty());
  EXPECT_TRUE(tcp_port_in_use(port)) << "bound, not listening";
  ::close(fd);
  EXPECT_FALSE(tcp_port_in_use(port)) << "closed";

  // The same with SO_REUSEADDR: a reuse bind shares it.
  fd = bound_socket(true, port);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(tcp_port_in_use(port)) << "bound with SO_REUSEADDR";
  ::close(fd);

  // A listener, then a connection that keeps the port as its own.
  int listener = bound_socket(false, port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_TRUE(tcp_port_in_use(port)) << "listening";
  std::uint16_t client_port = 0;
  const int client = bound_socket(false, client_port);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(tcp_port_in_use(client_port)) << "a connection's local port";
  ::close(client);
  ::close(listener);
}

TEST(TcpPortInUse, TimeWaitOfAReuseAddrListenerDoesNotCount) {
  std::uint16_t port = 0;
  const int listener = bound_socket(true, port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  // The server side closes first, so the TIME_WAIT holds the port.
  ::close(served);
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  ::close(listener);
  // The last FIN crosses loopback in the kernel's own time: wait for it.
  const auto in_time_wait = [port] {
    std::istringstream table(testing_support::slurp("/proc/net/tcp"));
    for (std::string slot, local, remote, state, rest; table >> slot >> local >> remote >> state;) {
      if (local == fmt::format("0100007F:{:04X}", port) && state == "06") return true;
      std::getline(table, rest);
    }
    return false;
  };
  bool time_wait = in_time_wait();
  for (int i = 0; i < 3000 && !time_wait; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    time_wait = in_time_wait();
  }
  ASSERT_TRUE(time_wait) << "the port is in TIME_WAIT";
  EXPECT_FALSE(tcp_port_in_use(port));
}

}  // namespace
}  // namespace zarn::sys
