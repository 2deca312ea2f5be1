/*
 * Tests for how an update verdict is worded, the key order of CoreUpdateInfo as JSON, and
 * check_core_update failing without recording anything. Each failure test seeds latest_version
 * with "1.0.0" and confirms it is unchanged after an invalid proxy or a raised cancel flag.
 */
#include "core/update.hpp"

#include <gtest/gtest.h>

#include "core/release.hpp"
#include "sys/cancel.hpp"

namespace zarn::core {
namespace {

// Any difference counts as an update, even when local is newer (1.19.33 against 1.19.32). An empty
// remote never offers one. Not installed with a known remote offers the download.
TEST(UpdateVerdict, Table) {
  struct Case {
    bool installed;
    std::string local, remote;
    bool update;
    std::string message;
  } cases[] = {
      {false, "", "", false, "尚未安装核心，可下载最新版 v"},
      {false, "1.0.0", "1.19.32", true, "尚未安装核心，可下载最新版 v1.19.32"},
      {true, "1.19.32", "", false, "无法解析远端版本号"},
      {true, "", "1.19.32", true, "发现新版本：本地 v → 最新 v1.19.32"},
      {true, "1.19.32", "1.19.32", false, "已是最新版本 v1.19.32"},
      {true, "1.19.33", "1.19.32", true, "发现新版本：本地 v1.19.33 → 最新 v1.19.32"},
  };
  for (const auto& c : cases) {
    const auto v = update_verdict(c.installed, c.local, c.remote);
    EXPECT_EQ(v.update_available, c.update) << c.message;
    EXPECT_EQ(v.message, c.message);
  }
}

TEST(CoreUpdateInfoJson, KeysInDeclaredOrder) {
  CoreUpdateInfo info;
  info.local_version = "未安装";
  // Compact output keeps the declared field order with no spaces; default fields dump as empty or
  // false.
  const std::string text = json::dump_compact(core_update_info_json(info));
  EXPECT_EQ(text,
            R"({"installed":false,"local_version":"未安装","local_version_normalized":"",)"
            R"("remote_version":"","remote_version_normalized":"","remote_tag":"",)"
            R"("update_available":false,"arch":"","arch_display":"","message":""})");
}

TEST(CheckCoreUpdate, InvalidProxyFailsBeforeAnyChange) {
  CoreDownloader core;
  core.core_path = "/nonexistent/zarn/mihomo";
  core.http_proxy = "http://[::1";
  *core.latest_version->write() = "1.0.0";
  auto r = check_core_update(core, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Invalid proxy URL http://[::1: ", 0), 0u) << r.error();
  EXPECT_EQ(*core.latest_version->read(), std::optional<std::string>("1.0.0"));
}

TEST(CheckCoreUpdate, ACallerThatLeftGetsNoAnswerAndNothingIsRecorded) {
  CoreDownloader core;
  core.core_path = "/nonexistent/zarn/mihomo";
  *core.latest_version->write() = "1.0.0";
  sys::CancelFlag gone;
  gone.raise();
  // The scope makes the raised flag apply to calls on this thread until it ends.
  const sys::CancelScope scope(&gone);
  // Nothing is sent once the flag is up, and the built-in fallback release
  // must not pass for the lookup's answer.
  const auto release = fetch_latest_release(core, std::nullopt);
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error(), "查询最新版本失败: 已取消");
  const auto r = check_core_update(core, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "查询最新版本失败: 已取消");
  EXPECT_EQ(*core.latest_version->read(), std::optional<std::string>("1.0.0"));
}

}  // namespace
}  // namespace zarn::core
