#include "sys/log.hpp"

#include <gtest/gtest.h>

namespace zarn::log {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(Log, LineLayoutWithoutColour) {
  // 2026-12-14T05:00:00.123456Z
  const system_clock::time_point t{microseconds(1797224400123456LL)};
  EXPECT_EQ(format_line(t, Level::kInfo, "正在启动", false),
            "2026-12-14T05:00:00.123456Z  INFO 正在启动");
  EXPECT_EQ(format_line(t, Level::kWarn, "w", false),
            "2026-12-14T05:00:00.123456Z  WARN w");
  EXPECT_EQ(format_line(t, Level::kError, "e", false),
            "2026-12-14T05:00:00.123456Z ERROR e");
}

TEST(Log, TimeStampsPast2038AndBefore1970) {
  const system_clock::time_point after{microseconds(4102444800000001LL)};  // 2100-01-01
  EXPECT_EQ(format_line(after, Level::kInfo, "x", false),
            "2100-01-01T00:00:00.000001Z  INFO x");
  const system_clock::time_point before{microseconds(-1)};
  EXPECT_EQ(format_line(before, Level::kInfo, "x", false),
            "1969-12-31T23:59:59.999999Z  INFO x");
}

TEST(Log, ColourCodesAroundTimeAndLevel) {
  const system_clock::time_point t{microseconds(0)};
  const std::string line = format_line(t, Level::kInfo, "m", true);
  EXPECT_EQ(line, "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m m");
}

TEST(Log, NoColorOnlyWhenSetAndNotEmpty) {
  EXPECT_TRUE(colours_wanted(nullptr));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_FALSE(colours_wanted("1"));
  EXPECT_TRUE(colours_wanted("\xff")) << "a value that is not valid text counts as unset";
  EXPECT_FALSE(colours_wanted("é"));
}

}  // namespace
}  // namespace zarn::log
