// "First good answer under a deadline": runs a list of tasks on a few
// short-lived threads and returns the first value one of them produces.
// When the race returns, the stop flag is raised: running tasks see it,
// deliver nothing more, log nothing more and start no further request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zarn::net {

/// Raised when the race that owns a task has returned.
using StopFlag = std::atomic<bool>;

/// How often a race inside another race looks at the outer stop flag.
inline constexpr std::chrono::milliseconds kParentPoll{100};

template <class T>
using RaceTask = std::function<std::optional<T>(const StopFlag& stop)>;

/// Runs `tasks` (at most `parallel` at a time, in list order) and returns
/// the first value any of them returns, or nullopt when all ended without
/// one, `deadline` passed first, or the `parent` race (a race running this
/// one inside a task) was stopped. Tasks hand the flag to their requests
/// (HttpRequest::cancel), so every transfer ends when the race returns.
template <class T>
std::optional<T> race_first(std::vector<RaceTask<T>> tasks, std::chrono::milliseconds deadline,
                            std::size_t parallel, const StopFlag* parent = nullptr) {
  if (tasks.empty()) return std::nullopt;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RaceTask<T>> tasks;
    std::size_t next = 0;       // guarded by mu
    std::size_t running = 0;    // guarded by mu: workers still alive
    std::optional<T> winner;    // guarded by mu
    StopFlag stop{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->tasks = std::move(tasks);
  const std::size_t workers = std::min(parallel == 0 ? 1 : parallel, shared->tasks.size());
  shared->running = workers;
  // Workers hold the shared record, so they may outlive the race safely.
  auto worker = [shared] {
    for (;;) {
      RaceTask<T>* task = nullptr;
      {
        std::lock_guard lock(shared->mu);
        if (shared->stop || shared->winner || shared->next == shared->tasks.size()) break;
        task = &shared->tasks[shared->next++];
      }
      std::optional<T> got;
      try {
        got = (*task)(shared->stop);
      } catch (...) {
        // A detached thread must never end the process: a task that throws
        // simply brings no answer.
      }
      if (got && !shared->stop) {
        std::lock_guard lock(shared->mu);
        if (!shared->winner && !shared->stop) shared->winner = std::move(got);
        shared->cv.notify_all();
      }
    }
    std::lock_guard lock(shared->mu);
    --shared->running;
    shared->cv.notify_all();
  };
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      std::thread(worker).detach();
    } catch (const std::system_error&) {
      // A thread the system refuses is one worker fewer (none: no answer).
      std::lock_guard lock(shared->mu);
      shared->running -= workers - w;
      break;
    }
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(shared->mu);
  while (!shared->winner && shared->running != 0 && !(parent && *parent)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    shared->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kParentPoll));
  }
  shared->stop = true;
  return std::move(shared->winner);
}

}  // namespace zarn::net
