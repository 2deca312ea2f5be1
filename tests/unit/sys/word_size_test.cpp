// What the 32-bit router build must keep: 64-bit time_t and off_t (the
// build passes -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64), so time stamps past
// 2038 and files past 2 GiB work on mipsel as they do on x86_64.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace zarn {
namespace {

constexpr std::int64_t kFiveBillion = 5'000'000'000;
constexpr std::int64_t kYear2100 = 4'102'444'800;  // 2100-01-01T00:00:00Z

TEST(WordSize, TimeAndOffsetAre64Bit) {
  EXPECT_EQ(sizeof(std::time_t), 8u);
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(sizeof(timespec{}.tv_sec), 8u);
  EXPECT_EQ(sizeof(stat::st_size), 8u);
}

TEST(WordSize, CalendarRoundTripAcross2038) {
  struct Case {
    std::int64_t seconds;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {2'147'483'647, 2038, 1, 19, 3, 14, 7},  // last second of 32-bit time_t
      {2'147'483'648, 2038, 1, 19, 3, 14, 8},  // first second past it
      {kYear2100, 2100, 1, 1, 0, 0, 0},
      {kFiveBillion, 2128, 6, 11, 8, 53, 20},
      {-86'400, 1969, 12, 31, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::time_t t = static_cast<std::time_t>(c.seconds);
    ASSERT_EQ(static_cast<std::int64_t>(t), c.seconds);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, c.year);
    EXPECT_EQ(tm.tm_mon + 1, c.month);
    EXPECT_EQ(tm.tm_mday, c.day);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.minute);
    EXPECT_EQ(tm.tm_sec, c.second);
    EXPECT_EQ(static_cast<std::int64_t>(timegm(&tm)), c.seconds);
  }
}

// The kernel interface, not only the types: a sparse file larger than
// 4 GiB and a modification time past 2038 must come back from fstat.
TEST(WordSize, FileSizeAndTimeStampPast32Bits) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file.get());

  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFiveBillion)), 0);
  ASSERT_EQ(lseek(fd, static_cast<off_t>(kFiveBillion - 1), SEEK_SET),
            static_cast<off_t>(kFiveBillion - 1));

  const timespec times[2] = {{static_cast<std::time_t>(kYear2100), 0},
                             {static_cast<std::time_t>(kYear2100), 0}};
  ASSERT_EQ(futimens(fd, times), 0);

  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<std::int64_t>(st.st_size), kFiveBillion);
  EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec), kYear2100);
}

TEST(WordSize, FiveBillionSurvivesInt64AndClock) {
  const std::int64_t v = kFiveBillion;
  EXPECT_EQ(std::to_string(v), "5000000000");
  EXPECT_EQ(std::stoll("5000000000"), v);
  EXPECT_EQ(v * 1000 / 1000, v);

  using std::chrono::system_clock;
  const auto tp = system_clock::from_time_t(static_cast<std::time_t>(v));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(), v);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count(),
            v * 1000);
  EXPECT_EQ(static_cast<std::int64_t>(system_clock::to_time_t(tp)), v);
}

}  // namespace
}  // namespace zarn
