/*
 * Tests commit_settings and commit_proxy_off on shared state whose config folder is a temporary
 * directory. The settings file is saved before the in-memory record changes, so a failed save
 * leaves the record alone. Each stored change moves a revision. A caller can pass back a revision
 * it read, and the commit then stores only if that revision is still current.
 */
#include "app/core_ops.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zarn {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

class CommitSettingsTest : public TempDirTest {
 protected:
  // Builds fresh state holding only the given config folder, with every other field at its
  // default.
  SharedState state(const std::string& config_dir) {
    AppState app;
    app.config_dir = config_dir;
    return std::make_shared<StateLock<AppState>>(std::move(app));
  }
};

TEST_F(CommitSettingsTest, FileFirstThenTheLiveRecord) {
  auto s = state(dir_.string());
  config::HelperSettings next = config::default_helper_settings();
  next.proxy_enabled = true;
  next.lan_port = 7000;
  // After a successful commit, the live record and the saved file both equal what was given.
  ASSERT_TRUE(commit_settings(s, next).ok());
  EXPECT_EQ(s->read()->settings, next);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), next);

  // Turning the proxy off keeps the other fields, here the LAN port, and is saved as well.
  commit_proxy_off(s);
  EXPECT_FALSE(s->read()->settings.proxy_enabled);
  EXPECT_EQ(s->read()->settings.lan_port, 7000);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), s->read()->settings);
}

TEST_F(CommitSettingsTest, AFailedSaveLeavesTheLiveRecordAlone) {
  put(dir_ / "file", "");  // the config folder would have to be inside a file
  // This folder path runs through a regular file, so creating it fails and the save fails with it.
  auto s = state((dir_ / "file/sub").string());
  const config::HelperSettings before = s->read()->settings;
  config::HelperSettings next = before;
  next.proxy_enabled = true;
  auto r = commit_settings(s, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s->read()->settings, before);

  // The flag is forced on directly to show that commit_proxy_off clears it in memory although its
  // save fails here.
  s->write()->settings.proxy_enabled = true;
  commit_proxy_off(s);  // nothing retries a start: off in memory even so
  EXPECT_FALSE(s->read()->settings.proxy_enabled);
}

TEST_F(CommitSettingsTest, EveryChangeMovesTheRecordsRevision) {
  auto s = state(dir_.string());
  config::HelperSettings next = config::default_helper_settings();
  next.lan_port = 7001;
  auto first = commit_settings(s, next);
  ASSERT_TRUE(first.ok());
  // Without an expected revision the commit is not stale, and the revision it returns is the one
  // now held.
  EXPECT_FALSE(first->stale);
  EXPECT_EQ(first->revision, s->read()->settings_revision);
  const std::uint64_t off = commit_proxy_off(s);
  // commit_proxy_off returns the new revision, which is above the previous commit's and equals
  // what read_settings reports.
  EXPECT_GT(off, first->revision);
  EXPECT_EQ(read_settings(s).revision, off);
}

TEST_F(CommitSettingsTest, AnExpectedRevisionStoresOnlyOverThatOne) {
  auto s = state(dir_.string());
  config::HelperSettings seen = config::default_helper_settings();
  seen.lan_port = 7002;
  auto first = commit_settings(s, seen);
  ASSERT_TRUE(first.ok());

  // Another writer moves the record on after the page read it.
  config::HelperSettings other = seen;
  other.lan_port = 7003;
  ASSERT_TRUE(commit_settings(s, other).ok());
  const std::uint64_t current = read_settings(s).revision;

  config::HelperSettings mine = seen;
  mine.autostart = !seen.autostart;
  // The revision read before the other writer's commit is now old. The call still succeeds, but
  // with stale set and the current revision, and it changes neither memory nor file.
  auto late = commit_settings(s, mine, first->revision);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->stale);
  EXPECT_EQ(late->revision, current);
  EXPECT_EQ(s->read()->settings, other);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), other) << "nothing stored";
  EXPECT_EQ(read_settings(s).revision, current);

  // Retried with the current revision, the same change is stored and moves the revision past it.
  auto fresh = commit_settings(s, mine, current);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->stale);
  EXPECT_GT(fresh->revision, current);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), mine);
}

}  // namespace
}  // namespace zarn
