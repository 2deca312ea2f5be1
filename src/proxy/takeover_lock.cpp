/*
 * Implements the takeover lock, the wait budget of one operation, and the generation file that
 * lets a clean-up notice a newer takeover. Thread-local state lets nested guards on one thread
 * share the outermost one's work: only the outermost TakeoverLock takes the flock, only the
 * outermost TakeoverWaitBudget sets the totals, and only the outermost TakeoverCleanup reads and
 * writes the generation. A clean-up reads the generation before locking and again after, then
 * writes its own "cleared" line. may_go_on and the shell guard compare later reads against that
 * line, while mark_takeover_laid writes a "laid" line with the next counter.
 */
#include "proxy/takeover_lock.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "sys/file_lock.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/openers.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"

namespace zarn::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// This thread's hold: nested guards count up on the outer one's fd.
thread_local int t_fd = -1;
// Counts the nested TakeoverLock scopes on this thread: only the guard that raises it from 0 takes
// the lock, and only the one that brings it back to 0 closes t_fd.
thread_local int t_depth = 0;
// This thread's operation: what is left of its wait for the lock.
thread_local int t_budget_depth = 0;
// t_budget_total is kept only for the timeout message; t_budget_left shrinks by what each
// outermost lock under the budget actually waited.
thread_local std::chrono::milliseconds t_budget_total{0};
thread_local std::chrono::milliseconds t_budget_left{0};
// The clean-up under way on this thread (the outermost).
thread_local TakeoverCleanup* t_cleanup = nullptr;

// Holds of the lock by threads of this process: while there is one, a
// stopped process elsewhere is only waiting for it.
std::atomic<int> g_holds{0};

// Each flag makes its warning appear once per process; exchange returns the old value, so only the
// first thread to hit the failure logs it.
std::atomic<bool> g_open_failure_logged{false};
std::atomic<bool> g_generation_failure_logged{false};

void log_wait(const std::string& path) {
  log::info("网络接管正在被另一操作修改（{} 已被锁定），等待其完成", path);
}

// Every other process that has the lock file open is stopped, so the one
// that holds it can't go on; `pids` names them.
bool holder_stopped(int fd, std::string& pids) {
  // While a thread of this process holds the lock, a stopped process elsewhere cannot be the
  // holder, so the wait never ends early.
  if (g_holds.load() > 0) return false;
  const std::vector<sys::Opener> openers = sys::other_openers(fd);
  // With no other process having the file open there is no stopped holder to find, so the caller
  // keeps waiting.
  if (openers.empty()) return false;
  pids.clear();
  for (const sys::Opener& o : openers) {
    // One opener that is still running may be the holder and can go on, so the wait continues.
    if (!o.stopped) return false;
    pids += (pids.empty() ? "" : ", ") + std::to_string(o.pid);
  }
  return true;
}

// The generation's line, "" when there is none.
std::string read_generation(const std::string& file) {
  // A missing or unreadable file gives "", which never contains " laid ", so it never stops a
  // clean-up.
  auto text = sys::read_file(file, 256);
  if (!text.ok()) return {};
  std::string line = *text;
  if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return line;
}

std::uint64_t counter_of(std::string_view line) {
  std::uint64_t n = 0;
  (void)std::from_chars(line.data(), line.data() + line.size(), n);
  return n;
}

// The kind is the second word, so a line such as "7 laid <nonce>" matches because of the spaces on
// both sides.
bool laid(std::string_view line) { return line.find(" laid ") != std::string_view::npos; }

// Writes the generation after `seen` for a change of `kind`; the line now
// in the file (`seen` when it can't be written, logged once).
std::string next_generation(const std::string& file, const std::string& seen, std::string_view kind) {
  // The nonce makes two lines with the same counter and kind differ, so comparing whole lines
  // tells this writer from another. Without random bytes, the pid and the clock take its place.
  std::string nonce;
  if (auto bytes = sys::random_bytes(8); bytes.ok()) {
    nonce = sys::hex_lower(*bytes);
  } else {
    nonce = fmt::format("{}-{}", ::getpid(), Clock::now().time_since_epoch().count());
  }
  const std::string line = fmt::format("{} {} {}", counter_of(seen) + 1, kind, nonce);
  // An atomic replace means that readers, the shell guard included, see either the whole old line
  // or the whole new one.
  if (auto w = sys::write_file_atomic(file, line + "\n", 0644); !w.ok()) {
    if (!g_generation_failure_logged.exchange(true)) {
      log::warn("无法写入网络接管代次 {}: {}", file, w.error());
    }
    // On failure the caller keeps the line already in the file as its own mark.
    return seen;
  }
  return line;
}

}  // namespace

TakeoverWaitBudget::TakeoverWaitBudget(std::chrono::milliseconds total) {
  // Only the outermost budget sets the totals; inner ones only count depth, so the outer
  // operation's remaining wait carries through.
  if (t_budget_depth++ > 0) return;
  t_budget_total = total;
  t_budget_left = total;
}

TakeoverWaitBudget::~TakeoverWaitBudget() { --t_budget_depth; }

TakeoverLock::TakeoverLock(const std::string& path, std::chrono::milliseconds wait) {
  // An inner guard shares the outer one's hold, or its lack of one.
  if (t_depth++ > 0) return;
  const std::chrono::milliseconds limit = t_budget_depth > 0 ? t_budget_total : wait;
  // For example, with a 60 s budget and a first lock that waited 45 s, 15 s are left, so a second
  // lock asking for 60 s waits at most 15 s.
  if (t_budget_depth > 0) wait = std::min(wait, t_budget_left);
  std::string stopped;
  const auto began = Clock::now();
  // The callback lets the wait end early once every other process that has the file open is
  // stopped.
  auto r = sys::lock_file_within(path, wait, log_wait,
                                 [&stopped](int fd) { return holder_stopped(fd, stopped); });
  if (t_budget_depth > 0) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    t_budget_left -= std::min(waited, t_budget_left);
  }
  // On each early return below, t_fd stays -1, so held_fd reports -1 and the operation goes on
  // unlocked. t_depth was still raised, which keeps the destructor balanced.
  if (!r.ok()) {
    if (!g_open_failure_logged.exchange(true)) {
      log::warn("无法锁定 {}: {}，网络接管的修改不与其他进程排队", path, r.error());
    }
    return;
  }
  if (r->stale) {
    log::warn("锁定 {} 的进程均已暂停（进程 {}），不再等待，继续修改网络接管", path, stopped);
    return;
  }
  if (r->timed_out) {
    log::warn("等待 {} 已满本次操作的 {:g} 秒上限，不再等待，继续修改网络接管", path,
              static_cast<double>(limit.count()) / 1000.0);
    return;
  }
  // Only a real hold counts in g_holds, which turns off stale detection for every thread.
  t_fd = r->fd;
  g_holds.fetch_add(1);
}

TakeoverLock::~TakeoverLock() {
  if (--t_depth > 0) return;
  if (t_fd >= 0) {
    ::close(t_fd);  // a child still running keeps its copy
    g_holds.fetch_sub(1);
  }
  t_fd = -1;
}

int TakeoverLock::held_fd() { return t_fd; }

std::string takeover_generation_file(std::string_view lock_file) {
  constexpr std::string_view kLock = ".lock";
  // "/var/run/x.lock" becomes "/var/run/x.gen"; a name without ".lock" just gains ".gen".
  if (lock_file.ends_with(kLock)) lock_file.remove_suffix(kLock.size());
  return std::string(lock_file) + ".gen";
}

// Writes the counter after the current one with kind "laid"; a failed write is logged once and
// otherwise ignored.
void mark_takeover_laid(const std::string& lock_file) {
  const std::string file = takeover_generation_file(lock_file);
  (void)next_generation(file, read_generation(file), "laid");
}

// An inner clean-up leaves lock, generation and decisions to the outermost one, which it reaches
// through outer_.
TakeoverCleanup::TakeoverCleanup(const std::string& lock_file) : outer_(t_cleanup) {
  if (outer_ != nullptr) return;
  gen_file_ = takeover_generation_file(lock_file);
  // Read before the lock is taken, so a takeover laid while this clean-up waited shows up as a
  // changed line.
  const std::string asked = read_generation(gen_file_);
  lock_.emplace(lock_file);
  t_cleanup = this;
  const std::string found = read_generation(gen_file_);
  // Only a newer "laid" line makes it stand down; a line changed by another clean-up lets this one
  // go ahead. On standing down, mark_ stays empty and the lock is still held until destruction.
  if (found != asked && laid(found)) {
    stood_down_ = true;
    log::warn("网络接管在本次清理等待期间已由更新的操作布置（代次 {} → {}），保留该接管，不再清理",
              counter_of(asked), counter_of(found));
    return;
  }
  // mark_ is the line that may_go_on and script_guard compare against.
  mark_ = next_generation(gen_file_, found, "cleared");
}

TakeoverCleanup::~TakeoverCleanup() {
  // The lock in lock_ is released after this body, when the member is destroyed.
  if (outer_ == nullptr) t_cleanup = nullptr;
}

bool TakeoverCleanup::may_go_on() {
  if (outer_ != nullptr) return outer_->may_go_on();
  if (stood_down_) return false;
  const std::string now = read_generation(gen_file_);
  // Goes on while the file still holds this clean-up's line or any line that is not "laid"; once
  // this returns false, stood_down_ keeps it false.
  if (now == mark_ || !laid(now)) return true;
  stood_down_ = true;
  log::warn("网络接管在本次清理途中已由更新的操作重新布置（代次 {} → {}），保留该接管，本次清理到此为止",
            counter_of(mark_), counter_of(now));
  return false;
}

TakeoverCleanup* TakeoverCleanup::current() { return t_cleanup; }

// takeover_moved returns 0 only when the file's line differs from mark_ and contains " laid "; an
// unreadable file reads as empty and lets the script go on.
std::string TakeoverCleanup::script_guard() const {
  if (outer_ != nullptr) return outer_->script_guard();
  std::string out = fmt::format(
      "# 本次清理开始后若有更新的网络接管布置，不再改动任何东西\n"
      "takeover_moved() {{\n"
      "    takeover_gen=\n"
      "    {{ read -r takeover_gen < {}; }} 2>/dev/null\n"
      "    case \"$takeover_gen\" in {}) return 1 ;; *\" laid \"*) return 0 ;; esac\n"
      "    return 1\n"
      "}}\n",
      sys::shell_quote(gen_file_), sys::shell_quote(mark_));
  // Each tool present on the system is wrapped in a function that checks the generation before
  // every call and exits the whole script with kStoppedExit; `command` reaches the real program
  // rather than the function.
  for (std::string_view tool : {"nft", "iptables", "ip6tables", "ip", "uci", "rm"}) {
    out += fmt::format(
        "if command -v {0} >/dev/null 2>&1; then {0}() {{ takeover_moved && exit {1}; command {0} "
        "\"$@\"; }}; fi\n",
        tool, kStoppedExit);
  }
  return out;
}

}  // namespace zarn::proxy
