/*
 * Tests decide_boot_proxy_switch and apply_boot_proxy_switch. The first turns three inputs into a
 * decision: whether the core is installed, whether autostart is on, and the stored proxy flag. The
 * decision holds the flag to use at boot, whether to save it, and an info line. The second applies
 * that decision to a settings record and to the settings file in a folder.
 */
#include "app/boot_switch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zarn {
namespace {

TEST(BootSwitch, FollowsAutostartAndInstalledCore) {
  const std::string no_core = "核心未安装，保持开机代理开关为关闭状态（Web 控制台正常就绪）";
  const std::string no_autostart = "未开启自启动，保持开机代理开关为关闭状态";
  // In every row the proxy stays on only when the core is installed and autostart is on. Save is
  // set exactly when that result differs from the stored flag. A missing core takes the info line
  // over autostart, as the last row shows. An empty line means info_line is null.
  struct Case {
    bool installed, autostart, enabled;
    bool want_enabled, want_save;
    std::string line;
  } cases[] = {
      {true, true, true, true, false, ""},
      {true, true, false, true, true, ""},
      {false, true, false, false, false, no_core},
      {false, true, true, false, true, no_core},
      {true, false, true, false, true, no_autostart},
      {true, false, false, false, false, no_autostart},
      {false, false, false, false, false, no_core},
  };
  for (const Case& c : cases) {
    const auto d = decide_boot_proxy_switch(c.installed, c.autostart, c.enabled);
    // Streams the three booleans as digits, such as 101, so a failure names its row.
    SCOPED_TRACE(testing::Message() << c.installed << c.autostart << c.enabled);
    EXPECT_EQ(d.proxy_enabled, c.want_enabled);
    EXPECT_EQ(d.save, c.want_save);
    EXPECT_EQ(d.info_line ? std::string(d.info_line) : std::string(), c.line);
  }
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

TEST(BootSwitch, ApplySavesOnlyWhenTheFlagChanges) {
  namespace fs = std::filesystem;
  // The folder is named per process and removed first, so the first call finds no settings file
  // and must create the folder to save one.
  const fs::path dir = fs::temp_directory_path() / ("zarn-boot-" + std::to_string(::getpid()));
  fs::remove_all(dir);

  config::HelperSettings s = config::default_helper_settings();
  s.autostart = true;
  testing::internal::CaptureStdout();
  // With autostart on and the core installed, the default-off flag turns on.
  apply_boot_proxy_switch(s, /*core_installed=*/true, dir.string());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.proxy_enabled);
  ASSERT_TRUE(fs::exists(dir / "helper_settings.json")) << "off -> on is saved";
  EXPECT_TRUE(config::load_helper_settings(dir.string()).proxy_enabled);

  // The folder is removed so that any write would show; the flag is already on, so this call must
  // not save.
  fs::remove_all(dir);
  apply_boot_proxy_switch(s, /*core_installed=*/true, dir.string());
  EXPECT_FALSE(fs::exists(dir / "helper_settings.json")) << "already on: nothing is saved";

  testing::internal::CaptureStdout();
  // Without the core the flag goes off, the no_core line is printed, and the change is saved.
  apply_boot_proxy_switch(s, /*core_installed=*/false, dir.string());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.proxy_enabled);
  EXPECT_NE(out.find("核心未安装，保持开机代理开关为关闭状态（Web 控制台正常就绪）"), std::string::npos);
  EXPECT_FALSE(config::load_helper_settings(dir.string()).proxy_enabled) << "on -> off is saved";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarn
