#include "proxy/selections.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

using SelectionsTest = TempDirTest;

TEST_F(SelectionsTest, PrimaryFileThenTheCopy) {
  const std::string copy = (dir_ / "copy.json").string();
  put(dir_ / "copy.json", R"({"Proxy": "JP"})");
  const struct {
    const char* primary;  // nullptr: missing
    GroupSelections want;
  } cases[] = {
      {R"({"Proxy":"HK","Stream":"US"})", {{"Proxy", "HK"}, {"Stream", "US"}}},
      {" {\"Proxy\":\"HK\"}\n", {{"Proxy", "HK"}}},
      {R"({"Proxy":"HK","Proxy":"SG"})", {{"Proxy", "SG"}}},
      {R"({"Proxy": 1})", {{"Proxy", "JP"}}},
      {"{}", {{"Proxy", "JP"}}},
      {R"({"Proxy":"HK"} x)", {{"Proxy", "JP"}}},
      {"[\"Proxy\"]", {{"Proxy", "JP"}}},
      {nullptr, {{"Proxy", "JP"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / kSelectionsFile);
    if (c.primary != nullptr) put(dir_ / kSelectionsFile, c.primary);
    EXPECT_EQ(load_group_selections(dir_.string(), copy), c.want)
        << (c.primary ? c.primary : "(missing)");
  }
  put(dir_ / "copy.json", "not json");
  std::filesystem::remove(dir_ / kSelectionsFile);
  EXPECT_TRUE(load_group_selections(dir_.string(), copy).empty());
}

}  // namespace
}  // namespace zarn::proxy
