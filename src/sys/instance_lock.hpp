// The lock that makes a process the only zarn-helper on the router: a
// flock on one file in RAM, held until the process ends (a kill or a crash
// included, since the kernel drops it with the process's last descriptor).
#pragma once

#include <string>

#include "sys/result.hpp"

namespace zarn::sys {

/// Takes the exclusive lock on the file `path` (created 0600 when missing,
/// never through a link) without waiting, and keeps it for the process's
/// life; no child process inherits it. True when this process holds it now,
/// false when another process (or another call here) holds it; an error
/// (the system's text) when the file can't be opened or locked.
Result<bool> hold_instance_lock(const std::string& path);

}  // namespace zarn::sys
