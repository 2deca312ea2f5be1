// The one lock every write of the LAN takeover holds (firewall rules,
// policy routing, the include file, dnsmasq and its backup), in the daemon
// and in `zarn-helper --net-restore` alike: a flock under /var/run, so a
// clean-up and a start never interleave their steps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zarn::proxy {

/// Apart from the instance lock, which the daemon holds for its life.
inline constexpr std::string_view kTakeoverLockFile = "/var/run/zarn-helper-takeover.lock";
/// Longest wait for another holder: far above a takeover step on a slow
/// router; a holder that takes longer is taken as stuck, and the waiter
/// goes on without the lock (logged) rather than leave the LAN as it is.
inline constexpr std::chrono::seconds kTakeoverLockWait{60};

/// Holds the takeover lock for its scope. Guards nest on one thread: an
/// inner one (a step inside a larger change) shares the outer one's hold.
/// A lock file that can't be opened is logged once and locks nobody out.
class TakeoverLock {
 public:
  explicit TakeoverLock(const std::string& path = std::string(kTakeoverLockFile),
                        std::chrono::milliseconds wait = kTakeoverLockWait);
  ~TakeoverLock();
  TakeoverLock(const TakeoverLock&) = delete;
  TakeoverLock& operator=(const TakeoverLock&) = delete;

  /// The descriptor through which this thread holds the lock, or -1. The
  /// takeover's child commands keep it open (RunOptions::keep_fd), so a
  /// holder killed half-way keeps others out until its command has ended.
  static int held_fd();
};

}  // namespace zarn::proxy
