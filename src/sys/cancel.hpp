// A flag raised when whoever asked for a piece of work no longer wants it
// (the client of a request went away), and the scope that makes it the
// calling thread's current flag. Long work polls it where it can stop
// early; raising it never interrupts anything by itself.
#pragma once

#include <atomic>

namespace zarn::sys {

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

/// Whether `flag` is given and raised: work handed no flag is never cancelled.
inline bool cancelled(const CancelFlag* flag) noexcept { return flag != nullptr && flag->raised(); }

namespace detail {
inline thread_local const CancelFlag* current_cancel_flag = nullptr;
}  // namespace detail

/// The flag of the work the calling thread does now (set by a CancelScope),
/// or null. Lower layers (the HTTP client) read it where no flag is handed
/// to them, so work deep down a call chain stops with its caller.
inline const CancelFlag* current_cancel() noexcept { return detail::current_cancel_flag; }

/// Makes `flag` the calling thread's current flag until the scope ends
/// (the one before comes back). Only work that may be dropped half-way
/// opens one: whatever it starts then fails once the flag is raised, so a
/// result it reaches must be checked before it is kept.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) noexcept : previous_(detail::current_cancel_flag) {
    detail::current_cancel_flag = flag;
  }
  ~CancelScope() { detail::current_cancel_flag = previous_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* previous_;
};

}  // namespace zarn::sys
