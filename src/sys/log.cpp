#include "sys/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "text/utf8.hpp"

namespace zarn::log {

namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

std::atomic<bool> g_colour{false};
std::mutex g_write_mu;

const char* level_text(Level level) {
  switch (level) {
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
  }
  return "ERROR";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
  }
  return "\x1b[31m";
}

}  // namespace

bool colours_wanted(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !text::is_valid_utf8(no_color);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const std::int64_t total = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = total / 1000000;
  std::int64_t micros = total % 1000000;
  if (micros < 0) {  // before 1970: floor, not truncate
    micros += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros));
  std::string out;
  out.reserve(message.size() + 48);
  if (colour) {
    out.append(kDim).append(stamp).append(kReset).append(" ");
    out.append(level_colour(level)).append(level_text(level)).append(kReset);
  } else {
    out.append(stamp).append(" ").append(level_text(level));
  }
  out.append(" ").append(message);
  return out;
}

void install_log_output() { g_colour = colours_wanted(std::getenv("NO_COLOR")); }

void write(Level level, std::string_view message) {
  std::string line = format_line(std::chrono::system_clock::now(), level, message, g_colour);
  line.push_back('\n');
  std::lock_guard<std::mutex> g(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zarn::log
