// The process-wide log output: one line per event on standard output,
// "2026-12-14T05:00:00.123456Z  INFO message", level at most INFO; the
// message is escaped so that it stays one line.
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

/// `message` as it goes into a line: whatever would break the line or act
/// on a terminal (C0 controls, DEL, C1 controls, U+2028, U+2029) as
/// "\u{a}"-style escapes and bytes that are no UTF-8 as "\x{ff}"; all
/// else unchanged. Every line is written through it, so outside text
/// (a release tag, a panel's reply) can never start a line of its own.
std::string escape_message(std::string_view message);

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
