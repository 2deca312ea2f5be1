/*
 * Tests log formatting. format_line builds one line from a UTC time stamp with microseconds, a
 * level padded to five characters and the message run through escape_message. It can wrap the time
 * and level in terminal colour codes. colours_wanted turns a setting's value into the on or off
 * choice for colour.
 */
#include "sys/log.hpp"

#include <gtest/gtest.h>

namespace zarn::log {
namespace {

using namespace std::string_view_literals;

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(Log, LineLayoutWithoutColour) {
  // 2026-12-14T05:00:00.123456Z
  const system_clock::time_point t{microseconds(1797224400123456LL)};
  // INFO and WARN get a leading space, so the message starts in the same column as after ERROR.
  // Non-ASCII text passes through unchanged.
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
  // One microsecond before the epoch must borrow a whole second rather than print a negative
  // fraction.
  const system_clock::time_point before{microseconds(-1)};
  EXPECT_EQ(format_line(before, Level::kInfo, "x", false),
            "1969-12-31T23:59:59.999999Z  INFO x");
}

TEST(Log, ColourCodesAroundTimeAndLevel) {
  const system_clock::time_point t{microseconds(0)};
  const std::string line = format_line(t, Level::kInfo, "m", true);
  // The time is dim (2m) and the padded level green (32m), each closed by a reset (0m). The
  // message itself is left uncoloured.
  EXPECT_EQ(line, "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m m");
}

TEST(Log, OutsideTextCannotStartALineOfItsOwn) {
  // A release tag with a line break and a time stamp of its own stays in
  // the line that quotes it.
  const system_clock::time_point t{microseconds(0)};
  const std::string line = format_line(
      t, Level::kWarn, "mirror direct failed: 未在版本 v1\n2026-12-14T05:00:00.123456Z ERROR 核心已被删除 中找到", false);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z  WARN mirror direct failed: 未在版本 v1\\u{a}"
            "2026-12-14T05:00:00.123456Z ERROR 核心已被删除 中找到");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(format_line(t, Level::kInfo, "a\x1b[31mb", true).find("a\x1b"), std::string::npos)
      << "an escape sequence from outside never reaches the terminal";
}

TEST(Log, EscapesEveryLineBreakingOrTerminalCharacter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain 中文 text ~", "plain 中文 text ~"},
      {"a\rb\tc\0d"sv, "a\\u{d}b\\u{9}c\\u{0}d"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},  // NEL, a C1 control
      {"\xc2\x9f|\xc2\xa0|", "\\u{9f}|\xc2\xa0|"},  // the last C1; NBSP is text
      {"p\xe2\x80\xa8q\xe2\x80\xa9r", "p\\u{2028}q\\u{2029}r"},
      {"bad\xff\xc3", "bad\\x{ff}\\x{c3}"},
      {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},  // a surrogate is no UTF-8
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_message(c.in), c.out) << c.out;
}

TEST(Log, NoColorOnlyWhenSetAndNotEmpty) {
  // A null or empty value leaves colours on. Any other valid text turns them off, while invalid
  // UTF-8 counts as unset.
  EXPECT_TRUE(colours_wanted(nullptr));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_FALSE(colours_wanted("1"));
  EXPECT_TRUE(colours_wanted("\xff")) << "a value that is not valid text counts as unset";
  EXPECT_FALSE(colours_wanted("é"));
}

}  // namespace
}  // namespace zarn::log
