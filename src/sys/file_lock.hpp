// A flock on one file taken with a bounded wait: how processes that write
// the same router state (the daemon, `--net-restore`) take turns.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "sys/result.hpp"

namespace zarn::sys {

/// The outcome of lock_file_within.
struct FileLockTry {
  int fd = -1;          // holds the lock when >= 0 (close-on-exec)
  bool waited = false;  // another holder was there at first
  bool timed_out = false;
  bool stale = false;   // the holder can't go on (the StaleCheck said so)
};

/// Asked, with an open descriptor of the file, while another open of it
/// holds the lock: true when that holder can't go on, which ends the wait.
using StaleCheck = std::function<bool(int fd)>;

/// How often a wait asks its StaleCheck after the first time.
inline constexpr std::chrono::seconds kStaleCheckPeriod{1};

/// Opens `path` (created 0600 when missing, never through a link) and
/// takes its exclusive flock, trying again every 20 ms while another open
/// of it holds the lock, for at most `wait`. `on_wait` runs once, when the
/// first try finds it held. `stale` (when given) is asked then, and again
/// every kStaleCheckPeriod: once it answers true the wait ends, stale with
/// no fd. A lock still held at the end is timed_out with no fd; a file
/// that can't be opened or locked is an error (the system's text). Closing
/// the fd (and every copy a child kept) releases the lock.
Result<FileLockTry> lock_file_within(const std::string& path, std::chrono::milliseconds wait,
                                     void (*on_wait)(const std::string& path) = nullptr,
                                     const StaleCheck& stale = {});

}  // namespace zarn::sys
