#include "proxy/core_start.hpp"

#include <gtest/gtest.h>

namespace zarn::proxy {
namespace {

TEST(CoreStartTest, ProbeGroupAndListenerAreAddedOnce) {
  const std::string config = "mixed-port: 7893\nproxy-groups:\n  - name: Proxy\n    type: select\n";
  const std::string out = add_probe_group(config, 7893);
  EXPECT_NE(out.find("proxy-groups:\n  - name: __helper_probe__\n    type: select\n"
                     "    hidden: true\n    include-all: true\n    proxies:\n      - DIRECT\n"
                     "  - name: Proxy"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("listeners:\n  - name: helper-probe\n    type: mixed\n    port: 7896\n"
                     "    listen: 127.0.0.1\n    udp: false\n    proxy: __helper_probe__"),
            std::string::npos)
      << out;
  EXPECT_EQ(add_probe_group(out, 7893), out);
}

TEST(CoreStartTest, ProbeGroupIsLeftOutWhenItCannotBeAdded) {
  const std::string flow = "proxy-groups: [{name: Proxy, type: select, proxies: [DIRECT]}]\n";
  EXPECT_EQ(add_probe_group(flow, 7893), flow);
  const std::string block = "proxy-groups:\n  - name: Proxy\n";
  EXPECT_EQ(add_probe_group(block, kProbePort), block);
}

TEST(CoreStartTest, LastErrorLineOfTheLog) {
  const struct {
    std::string log;
    std::size_t lines;
    std::string want;
  } cases[] = {
      {"a\nlevel=error one\nb\nlevel=fatal two\r\nc\n", 15, "level=fatal two"},
      {"level=fatal old\nx\ny\nz\n", 3, ""},
      {"level=fatal old\nx\ny\nz\n", 4, "level=fatal old"},
      {"level=info fine\n", 15, ""},
      {"", 15, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_core_error_line(c.log, c.lines), c.want) << c.log;
}

}  // namespace
}  // namespace zarn::proxy
