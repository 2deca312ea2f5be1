/*
 * Checks that default_core_path appends core/mihomo to a directory, adding a separator only when
 * the directory lacks a trailing slash, and that an empty directory gives a relative path.
 */
#include "proxy/manager.hpp"

#include <gtest/gtest.h>

namespace zarn::proxy {
namespace {

TEST(ManagerTest, DefaultCorePath) {
  const struct {
    const char* dir;
    const char* path;
  } cases[] = {
      {"/etc/mihomo", "/etc/mihomo/core/mihomo"},
      {"/etc/mihomo/", "/etc/mihomo/core/mihomo"},
      {"", "core/mihomo"},
      {"rel", "rel/core/mihomo"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_core_path(c.dir), c.path) << c.dir;
}

}  // namespace
}  // namespace zarn::proxy
