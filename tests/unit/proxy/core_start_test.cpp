#include "proxy/core_start.hpp"

#include <gtest/gtest.h>

namespace zarn::proxy {
namespace {

// The new group goes ahead of the first existing group. Running the edit again on its own output
// returns that output unchanged, so repeated starts add no second group and no second listener.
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

// A flow-style groups list comes back as given. So does a block config whose mixed port is
// kProbePort.
TEST(CoreStartTest, ProbeGroupIsLeftOutWhenItCannotBeAdded) {
  const std::string flow = "proxy-groups: [{name: Proxy, type: select, proxies: [DIRECT]}]\n";
  EXPECT_EQ(add_probe_group(flow, 7893), flow);
  const std::string block = "proxy-groups:\n  - name: Proxy\n";
  EXPECT_EQ(add_probe_group(block, kProbePort), block);
}

// Whether the probe group is there is read from the names the core reads:
// the same text inside another name, a value or a comment is no group.
TEST(CoreStartTest, ProbeGroupIsLookedUpByName) {
  const struct {
    const char* config;
    bool added;
  } cases[] = {
      {"proxies:\n  - {name: \"x name: __helper_probe__\", type: ss}\n"
       "proxy-groups:\n  - {name: P, type: select, proxies: [\"x name: __helper_probe__\"]}\n", true},
      {"proxy-groups:\n  - name: P # name: __helper_probe__\n    type: select\n    proxies: [DIRECT]\n", true},
      {"x: 'name: __helper_probe__'\nproxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\n", true},
      {"proxy-groups:\n  - {name: __helper_probe__ 2, type: select, proxies: [DIRECT]}\n", true},
      // The subscription brings the group itself.
      {"proxy-groups:\n  - name: __helper_probe__\n    type: select\n    proxies: [DIRECT]\n", false},
      {"proxy-groups:\n  - {\"name\": '__helper_probe__', type: select, proxies: [DIRECT]}\n", false},
      {"proxy-groups:\n  - {name: \"\\x5f_helper\\u005fprobe__\", type: select, proxies: [DIRECT]}\n", false},
      {"a: &n __helper_probe__\nproxy-groups:\n  - {name: *n, type: select, proxies: [DIRECT]}\n", false},
      // A node of that name: a group beside it would make the core refuse
      // the whole file.
      {"proxies:\n  - {name: __helper_probe__, type: ss}\n"
       "proxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\n",
       false},
  };
  for (const auto& c : cases) {
    const std::string out = add_probe_group(c.config, 7893);
    // A case counts as added exactly when the output differs from the input.
    EXPECT_EQ(out != c.config, c.added) << c.config << "\n" << out;
    if (c.added) {
      EXPECT_NE(out.find("\n  - name: __helper_probe__\n    type: select\n"), std::string::npos) << out;
      EXPECT_NE(out.find("listeners:\n  - name: helper-probe\n"), std::string::npos) << out;
    }
  }
}

// The lines argument bounds how far back from the end the search reaches. With 3, the fatal line
// four lines up is out of reach; with 4, it is found. The later of an error and a fatal line wins,
// a trailing CR is dropped, and info-only or empty logs give an empty string.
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
