#include "app/install_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"

namespace zarn::app {
namespace {

using testing_support::has;
using testing_support::put;

class InstallValuesTest : public testing_support::TempDirTest {
 protected:
  Result<InstallValues> read(const std::string& text) {
    put(dir_ / "install.json", text);
    return read_install_values((dir_ / "install.json").string());
  }
};

TEST_F(InstallValuesTest, ReadsEveryValue) {
  auto v = read(R"({
  "envelope_secret": "0123456789abcdef0123456789abcdef",
  "bootstrap_key": "k123456789abcdef",
  "bootstrap_iv": "i123456789abcdef",
  "bootstrap_sources": "https://a.example/c.json, b.example",
  "netflix_speedtest_token": "tok",
  "disney_client_key": "aaa.bbb",
  "comment": "unknown keys are ignored"
})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->envelope_secret, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v->bootstrap_key, "k123456789abcdef");
  EXPECT_EQ(v->bootstrap_iv, "i123456789abcdef");
  EXPECT_EQ(v->bootstrap_sources, "https://a.example/c.json, b.example");
  EXPECT_EQ(v->netflix_speedtest_token, "tok");
  EXPECT_EQ(v->disney_client_key, "aaa.bbb");
}

TEST_F(InstallValuesTest, MissingValuesStayAbsent) {
  // A missing file, and missing, null or empty values, leave only gaps.
  auto none = read_install_values((dir_ / "absent.json").string());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->envelope_secret || none->bootstrap_key || none->bootstrap_iv ||
               none->bootstrap_sources || none->netflix_speedtest_token ||
               none->disney_client_key);

  auto some = read(R"({"envelope_secret":"","bootstrap_key":null,"disney_client_key":"d"})");
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(some->envelope_secret, std::nullopt);
  EXPECT_EQ(some->bootstrap_key, std::nullopt);
  EXPECT_EQ(some->netflix_speedtest_token, std::nullopt);
  EXPECT_EQ(some->disney_client_key, "d");
}

TEST_F(InstallValuesTest, RefusesABadFileWithItsReason) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", "读取安装配置失败: "},
      {"{\"envelope_secret\":\"x\"} trailing", "读取安装配置失败: "},
      {"[]", "读取安装配置失败: invalid type: sequence, expected struct InstallValues"},
      {R"({"envelope_secret":5})", "envelope_secret"},
      {R"({"bootstrap_sources":["a"]})", "bootstrap_sources"},
      {R"({"netflix_speedtest_token":"a","netflix_speedtest_token":"b"})",
       "duplicate field `netflix_speedtest_token`"},
      {R"({"bootstrap_key":"short"})",
       "读取安装配置失败: bootstrap_key 须为 16 字节，实为 5 字节"},
      {R"({"bootstrap_iv":"0123456789abcdefX"})",
       "读取安装配置失败: bootstrap_iv 须为 16 字节，实为 17 字节"},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_TRUE(v.error().starts_with("读取安装配置失败: ")) << v.error();
    EXPECT_TRUE(has(v.error(), c.want)) << c.text << " -> " << v.error();
  }
}

TEST_F(InstallValuesTest, UnreadableFileIsAnError) {
  auto v = read_install_values(dir_.string());  // a folder
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().starts_with("读取安装配置失败: 读取文件失败 " + dir_.string()))
      << v.error();
}

TEST(RequireInstallValue, NamesTheKeyAndTheFeature) {
  auto present = require_install_value(std::string("s"), "envelope_secret", "加密订阅解密");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, "s");
  auto missing = require_install_value(std::nullopt, "envelope_secret", "加密订阅解密");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "安装配置缺少 envelope_secret，加密订阅解密不可用");
}

}  // namespace
}  // namespace zarn::app
