// The process-wide log output: one line per event on standard output,
// "2026-12-14T05:00:00.123456Z  INFO message", level at most INFO.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

namespace zarn::log {

enum class Level { kInfo, kWarn, kError };

/// Whether log lines carry colour codes: on unless NO_COLOR is set to a
/// non-empty, valid text. `no_color` is the variable's value, or null.
bool colours_wanted(const char* no_color);

/// Formats one line (without the line feed) the way the log output does.
std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view message, bool colour);

/// Installs the log output (reads NO_COLOR once). Lines logged before this
/// are written without colour.
void install_log_output();

/// Writes one event; safe from any thread, each line written whole.
void write(Level level, std::string_view message);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zarn::log
