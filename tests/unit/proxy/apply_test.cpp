#include "proxy/apply.hpp"

#include <gtest/gtest.h>

namespace zarn::proxy {
namespace {

TEST(ApplyTest, GlobalTarget) {
  const struct {
    GroupSelections saved;
    const char* proxies;  // the controller's "proxies" object; nullptr: no reply
    std::string target;
  } cases[] = {
      {{}, R"({"GLOBAL": {"all": ["DIRECT", "REJECT", "Proxy", "HK"]}})", "Proxy"},
      {{}, R"({"GLOBAL": {"all": ["DIRECT", "__helper_probe__", "HK"]}})", "HK"},
      {{{"GLOBAL", "JP"}}, R"({"GLOBAL": {"all": ["DIRECT", "HK"]}})", "JP"},
      {{{"GLOBAL", "JP"}}, nullptr, "JP"},
      {{}, R"({"GLOBAL": {"all": ["DIRECT", "REJECT"]}})", ""},
      {{}, R"({"GLOBAL": {"type": "Selector"}})", ""},
      {{}, R"({"Proxy": {"all": ["HK"]}})", ""},
      {{}, nullptr, ""},
      {{}, R"({"GLOBAL": {"all": [1, "HK"]}})", "HK"},
  };
  for (const auto& c : cases) {
    if (c.proxies == nullptr) {
      EXPECT_EQ(global_target(c.saved, nullptr), c.target);
      continue;
    }
    const auto table = read_proxy_table(std::string(R"({"proxies": )") + c.proxies + "}", 100, 1000);
    ASSERT_TRUE(table.ok()) << c.proxies;
    EXPECT_EQ(global_target(c.saved, &*table), c.target) << c.proxies;
  }
}

}  // namespace
}  // namespace zarn::proxy
