// A flag raised when whoever asked for a piece of work no longer wants it
// (the client of a request went away). Long work polls it where it can
// stop early; raising it never interrupts anything by itself.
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

}  // namespace zarn::sys
