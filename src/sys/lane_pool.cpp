#include "sys/lane_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zarn::sys {

struct LanePool::State {
  const std::size_t max_threads;
  const std::chrono::milliseconds idle;

  // State below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable work;  // a job was posted, or the pool is ending
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for a job
  bool ending = false;

  State(std::size_t max, std::chrono::milliseconds idle_time) : max_threads(max), idle(idle_time) {}

  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.jobs.empty()) {
        if (s.ending) break;
        ++s.waiting;
        const bool woken =
            s.work.wait_for(lock, s.idle, [&] { return !s.jobs.empty() || s.ending; });
        --s.waiting;
        if (!woken) break;  // idle for too long
        continue;
      }
      std::function<void()> job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
    }
    --s.threads;
    s.gone.notify_all();
  }
};

LanePool::LanePool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(max_threads == 0 ? 1 : max_threads, idle)) {}

LanePool::~LanePool() {
  std::unique_lock lock(state_->mu);
  state_->ending = true;
  state_->work.notify_all();
  state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

bool LanePool::post(std::function<void()>& job) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.jobs.push_back(std::move(job));
  // Each waiting thread takes one job; jobs beyond them need a new thread.
  if (s.jobs.size() > s.waiting && s.threads < s.max_threads) {
    try {
      std::thread([self = state_] { State::run(self); }).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      // Out of threads: a running one takes the job when it is free; with
      // none running, the job goes back to the caller.
      if (s.threads == 0) {
        job = std::move(s.jobs.back());
        s.jobs.pop_back();
        return false;
      }
    }
  } else {
    s.work.notify_one();
  }
  return true;
}

std::size_t LanePool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace zarn::sys
