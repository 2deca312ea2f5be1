// A pool of at most N threads that start on demand and end after a spell
// without work, so an idle daemon holds no worker threads. Jobs run in the
// order they were posted; a job waits only when all N threads are busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zarn::sys {

class LanePool {
 public:
  /// At most `max_threads` threads; one that found no job for `idle` ends.
  LanePool(std::size_t max_threads, std::chrono::milliseconds idle);
  /// Waits for the jobs already posted, then for every thread to end.
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  /// Takes `job` and runs it on a pool thread: an idle one, else a new one
  /// while fewer than max_threads run, else the next to come free. Never
  /// blocks on running jobs. False, with `job` left to the caller, only
  /// when no thread runs and none can be started. A job must not wait for
  /// another job of the same pool.
  [[nodiscard]] bool post(std::function<void()>& job);

  /// Threads alive now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive a wait
};

}  // namespace zarn::sys
