// One run of a job for every caller that asks for it while it runs: the
// first caller starts it, later ones join it and get the same result. The
// job runs on a thread of its own, so a caller whose client has gone stops
// waiting at once; what then becomes of the job is chosen per job.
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

/// What a job does once every caller waiting for it has gone.
enum class WhenAbandoned {
  kFinish,  // runs to its end; a caller that comes meanwhile joins it
  kCancel,  // its flag (the job thread's CancelScope) is raised; the next caller starts anew
};

template <class T>
class SingleFlight {
 public:
  explicit SingleFlight(WhenAbandoned when_abandoned) : when_abandoned_(when_abandoned) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  /// The result of `job`, run once for this caller and every caller that
  /// joins while it runs (a joining caller's own `job` is not used), or
  /// nullopt once `cancel` is raised (looked at every 100 ms), or when the
  /// job never ran or threw (logged). The job runs on the flight's thread; when no thread can
  /// be started, the first caller runs it on its own.
  std::optional<T> run(std::function<T()> job, const CancelFlag* cancel) {
    std::unique_lock lock(mu_);
    std::shared_ptr<Flight> flight = current_;
    if (!flight) {
      flight = current_ = std::make_shared<Flight>();
      std::function<void()> task = [this, flight, job = std::move(job)] { finish(*flight, job); };
      if (!pool_.post(task)) {
        lock.unlock();
        task();
        lock.lock();
      }
    }
    ++flight->waiting;
    while (!flight->done) {
      if (cancelled(cancel)) {
        leave(flight);
        return std::nullopt;
      }
      changed_.wait_for(lock, kLook);
    }
    --flight->waiting;
    return flight->result;
  }

 private:
  static constexpr std::chrono::milliseconds kLook{100};

  struct Flight {
    CancelFlag abandoned;     // raised for a kCancel job once nobody waits
    std::size_t waiting = 0;  // callers waiting for the result
    bool done = false;
    std::optional<T> result;
  };

  // On the flight's thread: runs the job (unless it was abandoned before
  // its turn) and hands its result to whoever waits.
  void finish(Flight& flight, const std::function<T()>& job) {
    std::optional<T> result;
    if (!flight.abandoned.raised()) {
      const CancelScope scope(&flight.abandoned);
      try {
        result.emplace(job());
      } catch (const std::exception& e) {
        log::error("后台任务异常: {}", e.what());
      }
    }
    std::lock_guard lock(mu_);
    flight.result = std::move(result);
    flight.done = true;
    if (current_.get() == &flight) current_.reset();
    changed_.notify_all();
  }

  // A caller whose client has gone stops waiting (mu_ held).
  void leave(const std::shared_ptr<Flight>& flight) {
    if (--flight->waiting > 0 || when_abandoned_ == WhenAbandoned::kFinish) return;
    flight->abandoned.raise();
    // The next caller starts a job of its own (queued behind this one's end).
    if (current_ == flight) current_.reset();
  }

  const WhenAbandoned when_abandoned_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Flight> current_;  // the job that a caller joins now, or none
  // Declared last, so it is ended (waiting for the job under way) first.
  LanePool pool_{1, std::chrono::seconds(30)};
};

}  // namespace zarn::sys
