#include "net/socket_addr.hpp"

#include <gtest/gtest.h>

namespace zarn::net {
namespace {

TEST(SocketAddr, AcceptsAddressesAndPorts) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"0.0.0.0:19090", "0.0.0.0:19090"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:19090", "[::]:19090"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
  };
  for (const Case& c : cases) {
    auto r = parse_socket_addr(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(socket_addr_text(*r), c.text);
  }
}

TEST(SocketAddr, RefusesHostNamesAndBadSyntax) {
  for (const char* in : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                         "127.0.0.1:+80", "127.0.0.1:-1", "1.2.3:80", "01.2.3.4:80",
                         "::1:80", "[::1]", "[::1]80", "[::1]:", "[localhost]:80",
                         "[fe80::1%eth0]:80", " 127.0.0.1:80", "127.0.0.1:80 ", ""}) {
    auto r = parse_socket_addr(in);
    EXPECT_FALSE(r.ok()) << in;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid socket address syntax");
    }
  }
}

}  // namespace
}  // namespace zarn::net
