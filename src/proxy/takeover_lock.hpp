// The one lock every write of the LAN takeover holds (firewall rules,
// policy routing, the include file, dnsmasq and its backup), in the daemon
// and in `zarn-helper --net-restore` alike: a flock under /var/run, so a
// clean-up and a start never interleave their steps. Beside it, the
// takeover's generation: every clean-up and every takeover laid writes a
// new one, so a clean-up that comes back to its work after a newer
// takeover was laid (its holder stopped, or waited out) leaves it alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::proxy {

/// Apart from the instance lock, which the daemon holds for its life.
inline constexpr std::string_view kTakeoverLockFile = "/var/run/zarn-helper-takeover.lock";
/// Longest one operation waits for other holders, over all its takes of
/// the lock (a start takes it for its clean-up and again to lay the
/// takeover): far above a takeover step on a slow router; a holder that
/// takes longer is taken as stuck, and the operation goes on without the
/// lock (logged) rather than leave the LAN as it is. A holder whose every
/// process is stopped (SIGSTOP, a tracer) is not waited for at all.
inline constexpr std::chrono::seconds kTakeoverLockWait{60};

/// One operation's waits for the takeover lock, `total` in all. Scopes
/// nest on a thread: an inner one is part of the outer operation. Without
/// one, each outermost TakeoverLock is an operation of its own.
class TakeoverWaitBudget {
 public:
  explicit TakeoverWaitBudget(std::chrono::milliseconds total = kTakeoverLockWait);
  ~TakeoverWaitBudget();
  TakeoverWaitBudget(const TakeoverWaitBudget&) = delete;
  TakeoverWaitBudget& operator=(const TakeoverWaitBudget&) = delete;
};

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

/// The file beside `lock_file` that keeps the takeover's generation: one
/// line "<n> <laid|cleared> <nonce>", replaced whole.
std::string takeover_generation_file(std::string_view lock_file);

/// Called under the lock as a takeover is laid (firewall and routing, or
/// dnsmasq pointed at the core): the generation moves on, so a clean-up
/// begun before it leaves the takeover alone.
void mark_takeover_laid(const std::string& lock_file = std::string(kTakeoverLockFile));

/// One clean-up of the takeover under the lock; clean-ups nest on a thread
/// (an inner one is a step of the outer one). Unless a takeover was laid
/// since it was asked for, it writes its own generation; before each step
/// removes anything it asks may_go_on(), which stays true while the
/// generation is its own or a newer clean-up's, and turns false for good
/// once a newer takeover is laid (logged once: the clean-up leaves it).
/// The scripts it runs check the same before each command that changes
/// anything (script_guard).
class TakeoverCleanup {
 public:
  explicit TakeoverCleanup(const std::string& lock_file = std::string(kTakeoverLockFile));
  ~TakeoverCleanup();
  TakeoverCleanup(const TakeoverCleanup&) = delete;
  TakeoverCleanup& operator=(const TakeoverCleanup&) = delete;

  bool may_go_on();

  /// The clean-up under way on this thread (the outermost), or null.
  static TakeoverCleanup* current();

  /// Shell text put before a script of this clean-up: the router's tools
  /// it may run (nft, iptables, ip6tables, ip, uci, rm) become functions
  /// that first read the generation and end the script with kStoppedExit
  /// once a newer takeover was laid.
  std::string script_guard() const;

  /// The exit status of a script the guard ended.
  static constexpr int kStoppedExit = 75;

 private:
  TakeoverCleanup* outer_ = nullptr;  // the clean-up this one is a step of
  std::optional<TakeoverLock> lock_;
  std::string gen_file_;
  std::string mark_;      // the generation this clean-up wrote
  bool stood_down_ = false;
};

}  // namespace zarn::proxy
