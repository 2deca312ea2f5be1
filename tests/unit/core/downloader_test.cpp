/*
 * Checks the core downloader's progress reporting and the early refusals of install_core: a second
 * concurrent install and a mirror outside the whitelist both fail before any progress is touched.
 */
#include "core/downloader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/files.hpp"

namespace zarn::core {
namespace {

TEST(DownloadProgress, PercentsAndMessages) {
  constexpr std::uint64_t MiB = 1 << 20;
  // With a known total, the percent runs from 20 at nothing to 80 at the total, rounded down, and
  // a zero total shows 50. Without a total, it climbs two points per whole MiB received from 20
  // and stops at 75, so 27 MiB gives 74 and 28 MiB gives 75.
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    int percent;
    std::string message;
  } cases[] = {
      {0, 0, 50, "正在下载: 0.0MB / 0.0MB (50%)"},
      {5 * MiB, 0, 50, "正在下载: 5.0MB / 0.0MB (50%)"},
      {0, 10 * MiB, 20, "正在下载: 0.0MB / 10.0MB (20%)"},
      {5 * MiB, 10 * MiB, 50, "正在下载: 5.0MB / 10.0MB (50%)"},
      {10 * MiB - 1, 10 * MiB, 79, "正在下载: 10.0MB / 10.0MB (79%)"},
      {10 * MiB, 10 * MiB, 80, "正在下载: 10.0MB / 10.0MB (80%)"},
      {10 * MiB, std::nullopt, 40, "正在下载: 10.0MB"},
      {MiB - 1, std::nullopt, 20, "正在下载: 1.0MB"},
      {40 * MiB, std::nullopt, 75, "正在下载: 40.0MB"},
      {27 * MiB, std::nullopt, 74, "正在下载: 27.0MB"},
      {28 * MiB, std::nullopt, 75, "正在下载: 28.0MB"},
  };
  for (const auto& c : cases) {
    const auto shown = download_progress(c.received, c.total);
    EXPECT_EQ(shown.percent, c.percent) << c.message;
    EXPECT_EQ(shown.message, c.message);
  }
}

TEST(ProgressRecord, StartsIdleAndIsSharedByCopies) {
  CoreDownloader core;
  EXPECT_EQ(json::dump_compact(progress_json(progress_snapshot(core))),
            R"({"status":"idle","message":"No ongoing task","percent":0})");
  // Copies share one progress record, so a change made through a copy is seen by the original.
  CoreDownloader copy = core;
  set_progress(copy, "downloading", "x", 42);
  EXPECT_EQ(progress_snapshot(core).percent, 42);
}

TEST(InstallCore, SecondInstallIsRefusedAtOnceTouchingNothing) {
  CoreDownloader core;
  core.core_path = "/nonexistent/zarn/mihomo";
  set_progress(core, "installed", "previous", 100);
  // Holding the shared install guard through a temporary copy makes the original look busy; the
  // refusal must leave the earlier progress message as it was.
  std::unique_lock<std::mutex> running(*CoreDownloader(core).install_guard);
  auto r = install_core(core, std::nullopt, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已有核心安装任务正在进行，请稍后再试");
  EXPECT_EQ(progress_snapshot(core).message, "previous");
}

TEST(InstallCore, MirrorOutsideTheWhitelistIsRefusedBeforeAnyWork) {
  CoreDownloader core;
  core.core_path = "/nonexistent/zarn/mihomo";
  for (const char* mirror : {"directx", "Auto", "https://ghfast.top/extra", "direct.evil.example"}) {
    auto r = install_core(core, std::string(mirror), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "拒绝使用未在安全白名单内的核心加速源") << mirror;
  }
  EXPECT_EQ(progress_snapshot(core).status, "idle");
  // The guard is free again afterwards.
  EXPECT_TRUE(core.install_guard->try_lock());
  core.install_guard->unlock();
}

}  // namespace
}  // namespace zarn::core
