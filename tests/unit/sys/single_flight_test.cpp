#include "sys/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

// A job that counts its runs and holds until released (or until the flight
// drops it: its thread's cancel flag), then answers its run number.
struct HeldJob {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool open = false;
  bool saw_cancel = false;

  std::function<int()> job() {
    return [this] {
      std::unique_lock lock(mu);
      const int run = ++runs;
      cv.notify_all();
      while (!open && !cancelled(current_cancel())) cv.wait_for(lock, 10ms);
      saw_cancel = !open;
      cv.notify_all();
      return run;
    };
  }
  bool wait_runs(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  }
  bool wait_cancelled() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return saw_cancel; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// `n` callers of `flight` on threads of their own, each with its own flag.
struct Callers {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CancelFlag>> flags;
  std::vector<std::optional<int>> results;

  Callers(SingleFlight<int>& flight, HeldJob& held, int n) : results(n) {
    for (int i = 0; i < n; ++i) flags.push_back(std::make_unique<CancelFlag>());
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { results[i] = flight.run(held.job(), flags[i].get()); });
    }
  }
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

TEST(SingleFlight, CallersWhileAJobRunsShareItsOneRun) {
  for (const WhenAbandoned when : {WhenAbandoned::kFinish, WhenAbandoned::kCancel}) {
    SingleFlight<int> flight(when);
    HeldJob held;
    Callers callers(flight, held, 4);
    ASSERT_TRUE(held.wait_runs(1));
    std::this_thread::sleep_for(50ms);  // room for a wrong second run
    held.release();
    callers.join();
    EXPECT_EQ(held.runs, 1);
    for (const auto& r : callers.results) EXPECT_EQ(r, std::optional<int>(1));
    // A caller after the end starts a run of its own.
    EXPECT_EQ(flight.run(held.job(), nullptr), std::optional<int>(2));
  }
}

TEST(SingleFlight, ACallerWhoseClientWentStopsWaitingAtOnce) {
  SingleFlight<int> flight(WhenAbandoned::kFinish);
  HeldJob held;
  Callers callers(flight, held, 2);
  ASSERT_TRUE(held.wait_runs(1));
  callers.flags[0]->raise();
  callers.threads[0].join();
  EXPECT_EQ(callers.results[0], std::nullopt);
  held.release();
  callers.threads[1].join();
  EXPECT_EQ(callers.results[1], std::optional<int>(1));
}

TEST(SingleFlight, AFinishingJobRunsOnWhenEveryCallerWentAndANewCallerJoinsIt) {
  SingleFlight<int> flight(WhenAbandoned::kFinish);
  HeldJob held;
  {
    Callers callers(flight, held, 2);
    ASSERT_TRUE(held.wait_runs(1));
    for (auto& f : callers.flags) f->raise();
    callers.join();
  }
  std::optional<int> later;
  std::thread joiner([&] { later = flight.run(held.job(), nullptr); });
  std::this_thread::sleep_for(50ms);
  held.release();
  joiner.join();
  EXPECT_EQ(later, std::optional<int>(1));
  EXPECT_EQ(held.runs, 1);
  EXPECT_FALSE(held.saw_cancel);
}

TEST(SingleFlight, ACancellingJobIsCancelledOnceEveryCallerWentNotBefore) {
  SingleFlight<int> flight(WhenAbandoned::kCancel);
  HeldJob held;
  {
    Callers callers(flight, held, 2);
    ASSERT_TRUE(held.wait_runs(1));
    callers.flags[0]->raise();
    callers.threads[0].join();
    std::this_thread::sleep_for(150ms);  // more than a caller's look
    EXPECT_FALSE(held.saw_cancel) << "one caller still waits";
    callers.flags[1]->raise();
    callers.join();
    EXPECT_TRUE(held.wait_cancelled());
  }
  // The next caller starts anew.
  std::optional<int> later;
  std::thread caller([&] { later = flight.run(held.job(), nullptr); });
  ASSERT_TRUE(held.wait_runs(2));
  held.release();
  caller.join();
  EXPECT_EQ(later, std::optional<int>(2));
}

}  // namespace
}  // namespace zarn::sys
