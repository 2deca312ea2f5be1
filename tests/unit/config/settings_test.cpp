/*
 * Checks the helper settings JSON and its file. decode_helper_settings returns either settings or
 * an error text: every missing field takes its default, unknown keys are skipped, and ill-typed
 * values, duplicate fields and trailing text are refused. The file tests work in a temporary
 * folder. save_helper_settings writes helper_settings.json in a fixed layout, creating the folder,
 * and reports the failing step. load_helper_settings reads that file back, prints to stdout, and
 * falls back to the defaults whenever the file is missing or cannot be used.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"

namespace zarn::config {
namespace {

namespace fs = std::filesystem;

TEST(Settings, EmptyObjectGivesDefaults) {
  // With every field missing, each one takes its default. The checks after the equality pin a few
  // default values, so a changed default is noticed here.
  auto s = decode_helper_settings("{}");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, default_helper_settings());
  EXPECT_EQ(s->lan_port, 7893);
  EXPECT_EQ(s->dnsmasq_upstream_port, 54);
  EXPECT_TRUE(s->dns_takeover_53 && s->fake_ip_bypass_china && s->block_quic && s->block_dot);
  EXPECT_FALSE(s->proxy_enabled || s->autostart || s->enable_ipv6);
  EXPECT_EQ(s->append_rules, (std::vector<std::string>{"GEOIP,CN,DIRECT", "MATCH,Proxy"}));
  EXPECT_EQ(s->prepend_rules.size(), 5u);
  EXPECT_EQ(s->node_select_mode, "auto");
  EXPECT_EQ(s->selected_node, "");
}

TEST(Settings, DecodesValuesAndAliases) {
  // dns_driven and compatibility both decode to TunMode::kTun, and the unknown key is skipped
  // however deeply its value nests.
  auto s = decode_helper_settings(R"({"tun_mode":"dns_driven","tun_stack":"gvisor","routing_mode":"global",
      "lan_port":65535,"prepend_rules":[],"unknown":{"deep":[1,[2,{"x":null}]]},"selected_node":"香港 01",
      "proxy_enabled":true})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->tun_mode, TunMode::kTun);
  EXPECT_EQ(s->tun_stack, TunStack::kGvisor);
  EXPECT_EQ(s->routing_mode, RoutingMode::kGlobal);
  EXPECT_EQ(s->lan_port, 65535);
  EXPECT_TRUE(s->prepend_rules.empty()) << "an empty list stays empty";
  EXPECT_EQ(s->selected_node, "香港 01");
  EXPECT_TRUE(s->proxy_enabled);
  EXPECT_EQ(decode_helper_settings(R"({"tun_mode":"compatibility"})")->tun_mode, TunMode::kTun);
}

// Values are never converted: a string, a float or a negative number is refused for the u16 port,
// and null is refused for a bool. A variant name must match in exact case. Rows with an empty
// error_part only check that decoding fails, since find("") is 0 for any error text.
TEST(Settings, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"lan_port":70000})", "u16"},
      {R"({"lan_port":"7893"})", "u16"},
      {R"({"lan_port":7893.0})", "floating point"},
      {R"({"lan_port":-1})", "u16"},
      {R"({"block_quic":null})", "null"},
      {R"({"tun_mode":"Enhanced"})",
       "unknown variant `Enhanced`, expected one of `enhanced`, `compatibility`, `dns_driven`, `tun`, `mixed`"},
      {R"({"routing_mode":5})", "expected value"},
      {R"({"autostart":true,"autostart":false})", "duplicate field `autostart`"},
      {R"({"prepend_rules":["a",1]})", "string"},
      {R"([])", "struct HelperSettings"},
      {R"("x")", "struct HelperSettings"},
      {R"({} {})", ""},
      {R"({)", ""},
  };
  for (const Case& c : cases) {
    auto s = decode_helper_settings(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.text << " -> " << s.error();
  }
}

// helper_settings_field_key maps an exact field name to its index: proxy_enabled is 0, lan_port 5,
// selected_node 15. Anything else, including other casings and variant names, maps to kSkipField.
TEST(Settings, FieldKeysAreExact) {
  EXPECT_EQ(helper_settings_field_key("proxy_enabled"), 0);
  EXPECT_EQ(helper_settings_field_key("lan_port"), 5);
  EXPECT_EQ(helper_settings_field_key("selected_node"), 15);
  EXPECT_EQ(helper_settings_field_key("Proxy_enabled"), kSkipField);
  EXPECT_EQ(helper_settings_field_key("compatibility"), kSkipField);
}

class SettingsFileTest : public testing_support::TempDirTest {
 protected:
  // Puts the text at dir_/helper_settings.json, the name that save and load use inside the folder
  // they are given.
  void write(const std::string& text) { testing_support::put(dir_ / "helper_settings.json", text); }
};

// The layout is fixed: two-space indentation, fields starting with proxy_enabled, autostart and
// tun_mode, an empty list as [], list items one per line at four spaces, and no newline after the
// closing brace. The text must also decode back to the same settings.
TEST_F(SettingsFileTest, SavedFileLayout) {
  HelperSettings s = default_helper_settings();
  s.tun_mode = TunMode::kTun;
  s.append_rules.clear();
  ASSERT_TRUE(save_helper_settings(s, (dir_ / "nested").string()).ok()) << "a missing folder is created";
  const std::string text = testing_support::slurp(dir_ / "nested" / "helper_settings.json");
  EXPECT_EQ(text.rfind("{\n  \"proxy_enabled\": false,\n  \"autostart\": false,\n  \"tun_mode\": \"tun\",", 0), 0u)
      << text;
  EXPECT_NE(text.find("  \"append_rules\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("  \"prepend_rules\": [\n    \"DOMAIN-SUFFIX,steamcontent.com,DIRECT\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"selected_node\": \"\"\n}")) << "no trailing newline: " << text;
  auto back = decode_helper_settings(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

// Every case clears the folder first, so no file from an earlier row is read. A missing file and
// the bytes \xff\xfe{} give the defaults silently. A syntax error or an out-of-range port gives a
// warning and the defaults for every field, the valid autostart included.
TEST_F(SettingsFileTest, LoadFallsBackToDefaults) {
  struct Case {
    const char* content;  // null: no file
    bool warns;
  } cases[] = {{nullptr, false}, {"{", true}, {"{\"lan_port\":70000,\"autostart\":true}", true},
               {"\xff\xfe{}", false}};
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    if (c.content) write(c.content);
    testing::internal::CaptureStdout();
    const HelperSettings s = load_helper_settings(dir_.string());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, default_helper_settings()) << (c.content ? c.content : "(none)");
    EXPECT_EQ(out.find("设置文件解析失败，使用默认值: " + (dir_ / "helper_settings.json").string() + " (") !=
                  std::string::npos,
              c.warns)
        << out;
    if (!c.warns) {
      EXPECT_EQ(out, "");
    }
  }
}

// A valid file is used as read, and its path appears in the log line.
TEST_F(SettingsFileTest, LoadLogsAndReturnsTheFile) {
  write(R"({"autostart":true})");
  testing::internal::CaptureStdout();
  const HelperSettings s = load_helper_settings(dir_.string());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.autostart);
  EXPECT_NE(out.find("已加载持久化设置: " + (dir_ / "helper_settings.json").string()), std::string::npos);
}

// The error names the failing step and ends with the OS message and error number. A regular file
// in the folder path fails the folder step with ENOTDIR (20); a folder where the file should go
// fails the write step with EISDIR (21).
TEST_F(SettingsFileTest, SaveFailureNamesTheStep) {
  fs::create_directories(dir_);
  testing_support::put(dir_ / "file", "x");
  auto r = save_helper_settings(default_helper_settings(), (dir_ / "file" / "sub").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "创建配置目录失败: Not a directory (os error 20)");
  // A folder where the file should be: the write step fails.
  fs::create_directories(dir_ / "helper_settings.json");
  r = save_helper_settings(default_helper_settings(), dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入设置失败: Is a directory (os error 21)");
}

// Opening a FIFO for reading blocks until a writer appears. Here load must return the defaults and
// print nothing rather than hang the test.
TEST_F(SettingsFileTest, FifoInPlaceOfTheFileGivesDefaultsWithoutWaiting) {
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo((dir_ / "helper_settings.json").c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  const HelperSettings s = load_helper_settings(dir_.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(s, default_helper_settings());
}

}  // namespace
}  // namespace zarn::config
