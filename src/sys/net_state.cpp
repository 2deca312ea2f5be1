#include "sys/net_state.hpp"

#include <linux/fib_rules.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "sys/files.hpp"

namespace zarn::sys {

namespace {

// Longest the kernel may take to answer one read of a dump.
constexpr time_t kReplySeconds = 5;

// Whole messages of one netlink read; the kernel sends at most a page or
// two (32 KiB) per message batch of a dump.
constexpr std::size_t kReadBuffer = 64 * 1024;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Calls `on_attr(type, payload)` for each attribute in [data, data+len).
void for_each_attr(const char* data, std::size_t len,
                   const std::function<void(unsigned, std::string_view)>& on_attr) {
  while (len >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, data, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > len) return;
    on_attr(a.nla_type & NLA_TYPE_MASK,
            std::string_view(data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    const std::size_t step = NLA_ALIGN(a.nla_len);
    if (step >= len) return;
    data += step;
    len -= step;
  }
}

std::uint32_t u32_of(std::string_view payload) {
  std::uint32_t v = 0;
  if (payload.size() >= sizeof v) std::memcpy(&v, payload.data(), sizeof v);
  return v;
}

// A NUL-terminated attribute text, without the NUL.
std::string text_of(std::string_view payload) {
  return std::string(payload.substr(0, payload.find('\0')));
}

// Reads the fixed header at the front of a reply's payload into `head`, then
// hands each attribute behind it to `on_attr`; false when the payload is too
// short for the header.
template <class Head>
bool read_reply(std::string_view payload, Head& head,
                const std::function<void(unsigned, std::string_view)>& on_attr) {
  if (payload.size() < sizeof head) return false;
  std::memcpy(&head, payload.data(), sizeof head);
  const std::size_t attrs = NLMSG_ALIGN(sizeof head);
  if (payload.size() > attrs) for_each_attr(payload.data() + attrs, payload.size() - attrs, on_attr);
  return true;
}

// Sends one dump request (`head` after the message header) on a socket of
// `protocol` and hands the payload of every reply message to `on_message`
// until the dump is done. 0, or the errno of the failure.
int dump(int protocol, std::uint16_t type, const void* head, std::size_t head_len,
         const std::function<void(std::string_view)>& on_message) {
  Socket sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (sock.fd() < 0) return errno;
  const timeval limit{kReplySeconds, 0};
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  std::string request(NLMSG_SPACE(head_len), '\0');
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(head_len));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = 1;
  std::memcpy(request.data(), &h, sizeof h);
  std::memcpy(request.data() + NLMSG_HDRLEN, head, head_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }

  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    const ssize_t got = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EPIPE;  // no more replies: the dump was cut short
    std::size_t left = static_cast<std::size_t>(got);
    const char* at = buffer.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr m;
      std::memcpy(&m, at, sizeof m);
      if (m.nlmsg_len < sizeof(nlmsghdr) || m.nlmsg_len > left) break;
      const std::string_view payload(at + NLMSG_HDRLEN, m.nlmsg_len - NLMSG_HDRLEN);
      if (m.nlmsg_seq == h.nlmsg_seq) {
        if (m.nlmsg_type == NLMSG_DONE) return 0;
        if (m.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e{};
          if (payload.size() >= sizeof e) std::memcpy(&e, payload.data(), sizeof e);
          if (e.error != 0) return -e.error;
        } else {
          on_message(payload);
        }
      }
      const std::size_t step = NLMSG_ALIGN(m.nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
}

}  // namespace

Result<std::vector<PolicyRule>> list_policy_rules(int family) {
  fib_rule_hdr head{};
  head.family = static_cast<std::uint8_t>(family);
  std::vector<PolicyRule> out;
  const int err = dump(NETLINK_ROUTE, RTM_GETRULE, &head, sizeof head, [&](std::string_view payload) {
    fib_rule_hdr rule{};
    PolicyRule p;
    std::optional<std::uint32_t> table;  // the attribute holds tables past 255
    if (!read_reply(payload, rule, [&](unsigned t, std::string_view v) {
          if (t == FRA_TABLE) table = u32_of(v);
          if (t == FRA_FWMARK) p.fwmark = u32_of(v);
          if (t == FRA_PRIORITY) p.priority = u32_of(v);
        })) {
      return;
    }
    p.table = table.value_or(rule.table);
    out.push_back(p);
  });
  if (err != 0) return fail(os_error(err));
  return out;
}

Result<std::vector<NftChain>> list_nft_chains() {
  // Set once the kernel said it has no nftables (no nfnetlink at all, or no
  // nf_tables behind it).
  static std::atomic<bool> absent{false};
  std::vector<NftChain> out;
  if (absent) return out;
  nfgenmsg head{};
  head.nfgen_family = 0;  // every family
  head.version = NFNETLINK_V0;
  const auto type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETCHAIN);
  const int err = dump(NETLINK_NETFILTER, type, &head, sizeof head, [&](std::string_view payload) {
    nfgenmsg gen{};
    NftChain c;
    if (!read_reply(payload, gen, [&](unsigned t, std::string_view v) {
          if (t == NFTA_CHAIN_TABLE) c.table = text_of(v);
          if (t == NFTA_CHAIN_NAME) c.name = text_of(v);
        })) {
      return;
    }
    c.family = gen.nfgen_family;
    out.push_back(std::move(c));
  });
  if (err == EPROTONOSUPPORT || err == EINVAL) {
    absent = true;
    return std::vector<NftChain>();
  }
  if (err != 0) return fail(os_error(err));
  return out;
}

}  // namespace zarn::sys
