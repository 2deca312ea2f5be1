#include "app/core_ops.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zarn {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

class CommitSettingsTest : public TempDirTest {
 protected:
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
  ASSERT_TRUE(commit_settings(s, next).ok());
  EXPECT_EQ(s->read()->settings, next);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), next);

  commit_proxy_off(s);
  EXPECT_FALSE(s->read()->settings.proxy_enabled);
  EXPECT_EQ(s->read()->settings.lan_port, 7000);
  EXPECT_EQ(config::load_helper_settings(dir_.string()), s->read()->settings);
}

TEST_F(CommitSettingsTest, AFailedSaveLeavesTheLiveRecordAlone) {
  put(dir_ / "file", "");  // the config folder would have to be inside a file
  auto s = state((dir_ / "file/sub").string());
  const config::HelperSettings before = s->read()->settings;
  config::HelperSettings next = before;
  next.proxy_enabled = true;
  auto r = commit_settings(s, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s->read()->settings, before);

  s->write()->settings.proxy_enabled = true;
  commit_proxy_off(s);  // nothing retries a start: off in memory even so
  EXPECT_FALSE(s->read()->settings.proxy_enabled);
}

}  // namespace
}  // namespace zarn
