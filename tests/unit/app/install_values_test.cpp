/*
 * Tests read_install_values, which loads a JSON file of six install keys into optional fields and
 * a list of warnings. A missing file, a missing key, or a value that breaks its length or alphabet
 * rule only drops that value and adds one warning. Malformed JSON, a wrong type or a duplicated
 * key fails the whole read with a prefixed error. The read helper writes the test text to a
 * temporary file before each call. require_install_value turns an absent value into the same
 * missing-key message.
 */
#include "app/install_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"

namespace zarn::app {
namespace {

using testing_support::has;
using testing_support::put;
using Strings = std::vector<std::string>;

// Well-formed values of every key.
const std::string kSecret = "0123456789abcdef0123456789ABCDEF";
// Sixteen characters, the length bootstrap_key must have; kIv has the same length, and kSecret has
// 32.
const std::string kKey = "k123456789abcdef";
const std::string kIv = "i123456789abcdef";
// Thirty-two Base64 characters including + and /. The malformed cases cut one character, or cut
// one and end it with -, which is not in the Base64 alphabet.
const std::string kToken = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1+/09";
// 27 Base64url characters, a dot, then 43 more, 71 in all. The bad cases cut it to 70, shift the
// dot one place left (26 before, 44 after), or end the 70 characters with +.
const std::string kDisney =
    "ZGlzbmV5LWJyb3dzZXItY2xpZW5" "." "0LWtleS1leGFtcGxlLXZhbHVlLWZvci10ZXN0aW5n_-";

class InstallValuesTest : public testing_support::TempDirTest {
 protected:
  // Each call overwrites the same install.json in the temporary folder, so cases run in one loop
  // never see an earlier case's text.
  Result<InstallValues> read(const std::string& text) {
    put(dir_ / "install.json", text);
    return read_install_values((dir_ / "install.json").string());
  }
};

// The extra comment key must be ignored without a warning. bootstrap_sources is kept verbatim as
// one string, commas and spaces included.
TEST_F(InstallValuesTest, ReadsEveryValue) {
  auto v = read(R"({
  "envelope_secret": ")" + kSecret + R"(",
  "bootstrap_key": ")" + kKey + R"(",
  "bootstrap_iv": ")" + kIv + R"(",
  "bootstrap_sources": "https://a.example/c.json, b.example",
  "netflix_speedtest_token": ")" + kToken + R"(",
  "disney_client_key": ")" + kDisney + R"(",
  "comment": "unknown keys are ignored"
})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->envelope_secret, kSecret);
  EXPECT_EQ(v->bootstrap_key, kKey);
  EXPECT_EQ(v->bootstrap_iv, kIv);
  EXPECT_EQ(v->bootstrap_sources, "https://a.example/c.json, b.example");
  EXPECT_EQ(v->netflix_speedtest_token, kToken);
  EXPECT_EQ(v->disney_client_key, kDisney);
  EXPECT_EQ(v->warnings, Strings{});
}

// A missing file is not an error. The result is ok with every value unset and seven warnings:
// first the path, then one per key.
TEST_F(InstallValuesTest, MissingFileLeavesEveryValueOut) {
  const std::string path = (dir_ / "absent.json").string();
  auto v = read_install_values(path);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(v->envelope_secret || v->bootstrap_key || v->bootstrap_iv ||
               v->bootstrap_sources || v->netflix_speedtest_token || v->disney_client_key);
  const Strings want = {
      "安装配置文件 " + path + " 不存在",
      "安装配置缺少 envelope_secret，加密订阅解密不可用",
      "安装配置缺少 bootstrap_key，加密引导记录解密不可用",
      "安装配置缺少 bootstrap_iv，加密引导记录解密不可用",
      "安装配置缺少 bootstrap_sources，内置引导源探测不可用",
      "安装配置缺少 netflix_speedtest_token，Netflix 测速接口检测不可用",
      "安装配置缺少 disney_client_key，Disney+ 检测不可用",
  };
  EXPECT_EQ(v->warnings, want);
}

TEST_F(InstallValuesTest, MissingOrMalformedValueTurnsOffOnlyItsOwn) {
  // Each case spoils one key; that key is dropped with one warning and the
  // others are read as usual.
  struct Case {
    std::string key, value, warning;
  };
  // An empty string and null count as missing and give the same warning as an absent key. A value
  // of the wrong length or alphabet gets a format warning instead.
  const Case cases[] = {
      {"envelope_secret", "\"\"", "安装配置缺少 envelope_secret，加密订阅解密不可用"},
      {"envelope_secret", "null", "安装配置缺少 envelope_secret，加密订阅解密不可用"},
      {"envelope_secret", "\"" + kSecret + "0\"",
       "安装配置 envelope_secret 格式不符（须为 32 字节），已忽略，加密订阅解密不可用"},
      {"bootstrap_key", "\"short\"",
       "安装配置 bootstrap_key 格式不符（须为 16 字节），已忽略，加密引导记录解密不可用"},
      {"bootstrap_iv", "\"" + kIv + "X\"",
       "安装配置 bootstrap_iv 格式不符（须为 16 字节），已忽略，加密引导记录解密不可用"},
      {"bootstrap_sources", "\"\"", "安装配置缺少 bootstrap_sources，内置引导源探测不可用"},
      {"netflix_speedtest_token", "\"" + kToken.substr(1) + "\"",
       "安装配置 netflix_speedtest_token 格式不符（须为 32 个 Base64 字符），已忽略，"
       "Netflix 测速接口检测不可用"},
      {"netflix_speedtest_token", "\"" + kToken.substr(1) + "-\"",
       "安装配置 netflix_speedtest_token 格式不符（须为 32 个 Base64 字符），已忽略，"
       "Netflix 测速接口检测不可用"},
      {"disney_client_key", "\"" + kDisney.substr(0, 70) + "\"",
       "安装配置 disney_client_key 格式不符（须为 27 与 43 个 Base64url 字符以 . 相连），"
       "已忽略，Disney+ 检测不可用"},
      {"disney_client_key", "\"" + kDisney.substr(1) + "x\"",  // dot moved
       "安装配置 disney_client_key 格式不符（须为 27 与 43 个 Base64url 字符以 . 相连），"
       "已忽略，Disney+ 检测不可用"},
      {"disney_client_key", "\"" + kDisney.substr(0, 70) + "+\"",
       "安装配置 disney_client_key 格式不符（须为 27 与 43 个 Base64url 字符以 . 相连），"
       "已忽略，Disney+ 检测不可用"},
  };
  // The order here must match the fields array below, since the check pairs good[i] with fields[i]
  // by index.
  const std::pair<std::string, std::string> good[] = {
      {"envelope_secret", kSecret},      {"bootstrap_key", kKey},
      {"bootstrap_iv", kIv},             {"bootstrap_sources", "a.example"},
      {"netflix_speedtest_token", kToken}, {"disney_client_key", kDisney},
  };
  for (const auto& c : cases) {
    // Builds one JSON object with all six keys. The size test adds a comma before every pair but
    // the first. The spoiled key gets c.value raw, so null stays unquoted.
    std::string text = "{";
    for (const auto& [key, value] : good) {
      if (text.size() > 1) text += ",";
      text += "\"" + key + "\":" + (key == c.key ? c.value : "\"" + value + "\"");
    }
    auto v = read(text + "}");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->warnings, Strings{c.warning}) << c.key << " = " << c.value;
    const std::optional<std::string>* fields[] = {
        &v->envelope_secret,         &v->bootstrap_key,    &v->bootstrap_iv,
        &v->bootstrap_sources,       &v->netflix_speedtest_token,
        &v->disney_client_key};
    for (std::size_t i = 0; i < std::size(good); ++i) {
      if (good[i].first == c.key) {
        EXPECT_EQ(*fields[i], std::nullopt) << c.key;
      } else {
        EXPECT_EQ(*fields[i], good[i].second) << c.key << " spoilt " << good[i].first;
      }
    }
    // A dropped secret never reaches a message.
    if (c.value.size() > 8) {
      // substr(1, 8) skips the opening quote, so for the 33-character secret it looks for
      // 01234567. Shorter values such as null and "short" are not checked.
      for (const auto& w : v->warnings) EXPECT_FALSE(has(w, c.value.substr(1, 8))) << w;
    }
  }
}

TEST_F(InstallValuesTest, RefusesABadFileWithItsReason) {
  struct Case {
    std::string text, want;
  };
  // Every failure carries one prefix. The empty and trailing-text cases only pin that prefix. The
  // others also require the parser's reason or the offending key's name, and a duplicated key
  // refuses the whole file rather than one value.
  const Case cases[] = {
      {"", "读取安装配置失败: "},
      {"{\"envelope_secret\":\"x\"} trailing", "读取安装配置失败: "},
      {"[]", "读取安装配置失败: invalid type: sequence, expected struct InstallValues"},
      {R"({"envelope_secret":5})", "envelope_secret"},
      {R"({"bootstrap_sources":["a"]})", "bootstrap_sources"},
      {R"({"netflix_speedtest_token":"a","netflix_speedtest_token":"b"})",
       "duplicate field `netflix_speedtest_token`"},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_TRUE(v.error().starts_with("读取安装配置失败: ")) << v.error();
    EXPECT_TRUE(has(v.error(), c.want)) << c.text << " -> " << v.error();
  }
  // A folder at the path is a read failure that names the path, unlike an absent file, which only
  // warns.
  auto folder = read_install_values(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().starts_with("读取安装配置失败: 读取文件失败 " + dir_.string()))
      << folder.error();
}

TEST(RequireInstallValue, NamesTheKeyAndTheFeature) {
  // A present value is passed through; an absent one becomes the same missing-key message the
  // reader adds as a warning.
  auto present = require_install_value(std::string("s"), "envelope_secret", "加密订阅解密");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, "s");
  auto missing = require_install_value(std::nullopt, "envelope_secret", "加密订阅解密");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "安装配置缺少 envelope_secret，加密订阅解密不可用");
}

}  // namespace
}  // namespace zarn::app
