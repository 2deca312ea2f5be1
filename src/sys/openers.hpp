// Which other processes have a file open, and whether they are stopped:
// how a waiter for a file lock tells a holder that can't go on (stopped by
// SIGSTOP or a tracer) from one that is busy.
#pragma once

#include <string>
#include <vector>

namespace zarn::sys {

/// Another process that has the file open.
struct Opener {
  int pid = 0;
  bool stopped = false;  // every thread of it is stopped
};

/// The processes other than this one whose descriptors (under
/// `proc_root`/PID/fd) lead to the file open as `fd` (same device and
/// inode). A process whose descriptors or threads can't be read is listed
/// as running: it might hold the file.
std::vector<Opener> other_openers(int fd, const std::string& proc_root = "/proc");

}  // namespace zarn::sys
