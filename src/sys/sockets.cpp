/*
 * Finds which sockets serve a local port by reading the kernel's /proc/net socket tables line by
 * line, lists the socket inodes behind a process's descriptor links, and probes a TCP port with a
 * test bind. Rows come from for_each_file_line or port_servers_in_table, pass through add_serving
 * into serving_inode, which splits off ten fields and keeps a row's inode only when its local port
 * and state match. Both port_servers and socket_inodes yield decimal inode numbers, so their
 * results can be compared directly.
 */
#include "sys/sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

namespace zarn::sys {
namespace {

// Kernel socket states as the tables write them.
constexpr unsigned kTcpListen = 0x0A;
// UDP has no listen state, so serving_inode counts a UDP socket as serving only when it is in this
// state and its remote port is 0.
constexpr unsigned kUdpUnconnected = 0x07;  // TCP_CLOSE: bound, no peer

// The next field of `line` between spaces, taken off its front.
std::string_view next_field(std::string_view& line) {
  // Leading spaces are skipped first; when nothing is left, `line` is emptied and an empty field
  // comes back, which serving_inode takes as a short row.
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  // When no space follows, the whole rest is consumed, so the next call returns empty.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, so "1F90" in base 16 gives 8080 but "1F90x" or "" gives
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The port of an "ADDRESS:PORT" field (both in hex).
std::optional<unsigned> field_port(std::string_view field) {
  // The last colon is used, and the port is the hex after it: in "0100007F:1F90" that is 1F90,
  // which is 8080.
  const std::size_t colon = field.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_number<unsigned>(field.substr(colon + 1), 16);
}

// The inode of a table row that serves `port`, else nullopt. A row reads
// "sl: local remote state tx:rx tr:when retransmits uid timeout inode …".
std::optional<std::uint64_t> serving_inode(std::string_view row, std::uint16_t port, bool udp) {
  // The inode is the tenth field, so a line with fewer than ten fields yields nullopt.
  std::array<std::string_view, 10> fields;
  for (auto& field : fields) {
    field = next_field(row);
    if (field.empty()) return std::nullopt;
  }
  // The header's first field is "sl", while data rows begin with "0:", "1:" and so on.
  if (!fields[0].ends_with(':')) return std::nullopt;  // the header line
  const auto local = field_port(fields[1]);
  const auto remote = field_port(fields[2]);
  const auto state = parse_number<unsigned>(fields[3], 16);
  const auto inode = parse_number<std::uint64_t>(fields[9], 10);
  // An inode of 0, any field that fails to parse, or another port all reject the row.
  if (!local || !remote || !state || !inode || *local != port || *inode == 0) return std::nullopt;
  // For example, a tcp row in state 0A on local port 1F90 serves 8080 whatever its remote is,
  // while a udp row also needs remote port 0.
  const bool serves = udp ? *state == kUdpUnconnected && *remote == 0 : *state == kTcpListen;
  return serves ? inode : std::nullopt;
}

void add_serving(std::vector<std::uint64_t>& out, std::string_view row, std::uint16_t port,
                 bool udp) {
  if (const auto inode = serving_inode(row, port, udp)) out.push_back(*inode);
}

// Feeds each line of the file at `path` to f; false when it can't be opened.
template <class F>
bool for_each_file_line(const std::string& path, F&& f) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 8192> buf;
  std::string partial;
  bool overlong = false;  // in a line past the cap: skipped to its end
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried. Any other error or end of file stops reading, and the lines
    // already delivered stand.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    // Each complete line in the chunk goes to f: straight from the buffer when nothing is pending,
    // otherwise joined to the start carried over from the previous read.
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      // The newline that ends an overlong line only stops the skipping, and that line is never
      // passed to f.
      if (overlong) {
        overlong = false;
      } else if (partial.empty()) {
        f(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        f(std::string_view(partial));
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // A row is about 150 bytes; anything far longer is no row.
    if (overlong) continue;
    // An unterminated tail is carried to the next read while the line stays within 4096 bytes.
    // Past that, the tail is dropped and the rest of the line is skipped.
    if (partial.size() + chunk.size() <= 4096) {
      partial.append(chunk);
    } else {
      partial.clear();
      overlong = true;
    }
  }
  // A last line without a final newline is still delivered.
  if (!partial.empty()) f(std::string_view(partial));
  ::close(fd);
  return true;
}

}  // namespace

std::vector<std::uint64_t> port_servers_in_table(std::string_view table, std::uint16_t port,
                                                 bool udp) {
  std::vector<std::uint64_t> out;
  // Splits on '\n', and a final line without a newline is taken too; an empty table gives an empty
  // vector.
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    add_serving(out, table.substr(0, nl), port, udp);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
  }
  return out;
}

std::vector<std::uint64_t> port_servers(std::uint16_t port, const std::string& proc_net) {
  std::vector<std::uint64_t> out;
  // Results follow table order: tcp, tcp6, udp, udp6. A table that fails to open is skipped
  // without an error.
  for (const auto& [name, udp] : {std::pair{"tcp", false}, std::pair{"tcp6", false},
                                  std::pair{"udp", true}, std::pair{"udp6", true}}) {
    (void)for_each_file_line(proc_net + "/" + name,
                             [&, udp = udp](std::string_view row) { add_serving(out, row, port, udp); });
  }
  return out;
}

bool tcp_port_in_use(std::uint16_t port) {
  const int one = 1;
  const int zero = 0;
  // Dual stack where the system can (as Go decides for a wildcard listen).
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If no IPv6 socket can be made, or IPV6_V6ONLY can't be cleared, the IPv4 wildcard is probed
  // instead.
  if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    ::close(fd);
    fd = -1;
  }
  sockaddr_in6 addr6{};
  sockaddr_in addr4{};
  const sockaddr* addr = nullptr;
  socklen_t len = 0;
  if (fd >= 0) {
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_any;
    addr6.sin6_port = htons(port);
    addr = reinterpret_cast<const sockaddr*>(&addr6);
    len = sizeof addr6;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If no socket can be made at all, the answer is false.
    if (fd < 0) return false;
    addr4.sin_family = AF_INET;
    addr4.sin_addr.s_addr = htonl(INADDR_ANY);
    addr4.sin_port = htons(port);
    addr = reinterpret_cast<const sockaddr*>(&addr4);
    len = sizeof addr4;
  }
  bool in_use = false;
  // If SO_REUSEADDR can't be set, the probe would not bind the way the server does, so the answer
  // stays false.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
    // errno is read right after the failed bind, before close can change it.
    in_use = ::bind(fd, addr, len) != 0 && errno == EADDRINUSE;
  }
  ::close(fd);
  return in_use;
}

std::vector<std::uint64_t> socket_inodes(const std::string& fd_dir) {
  std::vector<std::uint64_t> out;
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return out;
  constexpr std::string_view kPrefix = "socket:[";
  std::array<char, 64> target;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink does not terminate its text, and a result that fills the whole buffer may be cut
    // off. Such a link is skipped, like one that can't be read (for example, a descriptor closed
    // in the meantime).
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    // "socket:[4321]" is 13 bytes; dropping the 8-byte prefix and the final ']' leaves "4321".
    const auto inode =
        parse_number<std::uint64_t>(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), 10);
    if (inode) out.push_back(*inode);
  }
  ::closedir(dir);
  return out;
}

}  // namespace zarn::sys
