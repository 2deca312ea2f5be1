/*
 * Turns each event into one timestamped, escaped line and writes it to standard output. write
 * builds the line through format_line, which puts together a UTC stamp with microseconds, the
 * level (coloured while g_colour is set) and escape_message's output. escape_message walks the
 * text one UTF-8 step at a time. install_log_output sets g_colour once from NO_COLOR, and a mutex
 * keeps lines written from concurrent threads whole.
 */
#include "sys/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sys/utf8.hpp"

namespace zarn::log {

using sys::append_byte_escape;
using sys::append_code_escape;
using sys::utf8_step;
using sys::Utf8Step;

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
  // Reached only for a value outside the enum, which is then shown as an error.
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

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

// Code points that would break a line or act on a terminal: C0 (line feed,
// carriage return, escape …), DEL, C1 and the Unicode line and paragraph
// separators.
bool breaks_the_line(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string escape_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    // Bytes 0x20 to 0x7e are copied without decoding; every other byte starts a utf8_step.
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII: the common case
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(message, i);
    // An invalid sequence: each of its step.len bytes is escaped on its own.
    if (!step.valid) {
      for (std::size_t k = 0; k < step.len; ++k) append_byte_escape(out, static_cast<unsigned char>(message[i + k]));
    } else if (breaks_the_line(step.cp)) {
      append_code_escape(out, step.cp);
    } else {
      out.append(message.substr(i, step.len));
    }
    i += step.len;
  }
  return out;
}

bool colours_wanted(const char* no_color) {
  // Colour stays on when NO_COLOR is unset, empty or not valid UTF-8.
  return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const std::int64_t total = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = total / 1000000;
  std::int64_t micros = total % 1000000;
  // Example: a time 1.5 s before the epoch gives total −1500000, which truncates to secs −1 and
  // micros −500000 and is corrected to secs −2 and micros 500000, so the stamp reads
  // 1969-12-31T23:59:58.500000Z.
  if (micros < 0) {  // before 1970: floor, not truncate
    micros += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the Z suffix, and is reentrant for concurrent writers.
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
  out.append(" ").append(escape_message(message));
  return out;
}

void install_log_output() { g_colour = colours_wanted(std::getenv("NO_COLOR")); }

void write(Level level, std::string_view message) {
  // The line is built before the mutex is taken, so only fwrite and fflush run under it; fflush
  // sends each line out at once.
  std::string line = format_line(std::chrono::system_clock::now(), level, message, g_colour);
  line.push_back('\n');
  std::lock_guard<std::mutex> g(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zarn::log
