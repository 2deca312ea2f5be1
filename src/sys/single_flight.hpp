// One run of a job for every caller that asks for it before it starts: the
// first caller queues it, later ones join it and get the same result. A
// run that has started has read its inputs, so a caller that comes then
// waits for a run of its own after it: one run at a time, at most one
// waiting, which every later caller joins. The job runs on a thread of its
// own, so a caller whose client has gone stops waiting at once; what then
// becomes of the run is chosen by its callers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sys/cancel.hpp"
#include "sys/lane_pool.hpp"
#include "sys/log.hpp"

namespace zarn::sys {

/// What a caller asks of a run once every caller waiting for it has gone.
enum class WhenAbandoned {
  kFinish,  // it runs to its end
  kCancel,  // its flag (the job thread's CancelScope) is raised, unless a kFinish caller joined it
};

template <class T>
class SingleFlight {
 public:
  /// The job; `kept` tells it whether one of its callers asked it to run
  /// to its end (fixed once it starts, since nobody joins it after that).
  using Job = std::function<T(bool kept)>;

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  /// The result of a run of `job` that starts after this call: the waiting
  /// run when there is one (a joining caller's own `job` is not used), else
  /// a new one, queued behind the run under way. nullopt once `cancel` is
  /// raised (looked at every 100 ms), or when the job never ran or threw
  /// (logged). When no thread can be started, the first caller runs it on
  /// its own.
  std::optional<T> run(Job job, const CancelFlag* cancel, WhenAbandoned when) {
    std::unique_lock lock(mu_);
    std::shared_ptr<Flight> flight = waiting_;
    if (!flight) {
      flight = waiting_ = std::make_shared<Flight>();
      std::function<void()> task = [this, flight, job = std::move(job)] { finish(flight, job); };
      if (!pool_.post(task)) {
        lock.unlock();
        task();
        lock.lock();
      }
    }
    ++flight->callers;
    if (when == WhenAbandoned::kFinish) flight->kept = true;
    while (!flight->done) {
      if (cancelled(cancel)) {
        leave(*flight);
        return std::nullopt;
      }
      changed_.wait_for(lock, kLook);
    }
    --flight->callers;
    return flight->result;
  }

  /// Callers of the run waiting for its turn now (for tests and diagnostics).
  std::size_t waiting_callers() {
    std::lock_guard lock(mu_);
    return waiting_ ? waiting_->callers : 0;
  }

 private:
  static constexpr std::chrono::milliseconds kLook{100};

  struct Flight {
    CancelFlag abandoned;     // raised for a run nobody waits for or keeps
    std::size_t callers = 0;  // callers waiting for the result
    bool kept = false;        // a caller asked it to run to its end
    bool started = false;
    bool done = false;
    std::optional<T> result;
  };

  // On the flight's thread: starts the run (closing it to new callers),
  // unless everyone left it before its turn and nobody keeps it, and hands
  // its result to whoever waits.
  void finish(const std::shared_ptr<Flight>& flight, const Job& job) {
    bool kept = false;
    bool skip = false;
    {
      std::lock_guard lock(mu_);
      if (waiting_ == flight) waiting_.reset();
      flight->started = true;
      kept = flight->kept;
      skip = flight->callers == 0 && !kept;
    }
    std::optional<T> result;
    if (!skip) {
      const CancelScope scope(&flight->abandoned);
      try {
        result.emplace(job(kept));
      } catch (const std::exception& e) {
        log::error("后台任务异常: {}", e.what());
      }
    }
    std::lock_guard lock(mu_);
    flight->result = std::move(result);
    flight->done = true;
    changed_.notify_all();
  }

  // A caller whose client has gone (mu_ held). A run not yet started is
  // judged when its turn comes, so a caller meanwhile may still join it.
  void leave(Flight& flight) {
    if (--flight.callers > 0 || flight.kept || !flight.started) return;
    flight.abandoned.raise();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Flight> waiting_;  // the run that a caller joins now (not started), or none
  // Declared last, so it is ended (waiting for the job under way) first.
  LanePool pool_{1, std::chrono::seconds(30)};
};

}  // namespace zarn::sys
