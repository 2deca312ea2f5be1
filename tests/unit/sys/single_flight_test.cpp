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

// A job that counts its runs and holds each until released (or until the
// flight drops it: its thread's cancel flag), then answers its run number.
// `released` counts the releases, so each run can be let go on its own.
struct HeldJob {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  int released = 0;
  int ended = 0;
  bool saw_cancel = false;
  std::vector<bool> kept;  // what each run was told

  SingleFlight<int>::Job job() {
    return [this](bool keep) {
      std::unique_lock lock(mu);
      const int run = ++runs;
      kept.push_back(keep);
      cv.notify_all();
      while (released < run && !cancelled(current_cancel())) cv.wait_for(lock, 10ms);
      if (released < run) saw_cancel = true;
      ++ended;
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
  bool wait_ended(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ended >= n; });
  }
  int runs_now() {
    std::lock_guard lock(mu);
    return runs;
  }
  void release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
};

// `n` callers of `flight` on threads of their own, each with its own flag.
struct Callers {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CancelFlag>> flags;
  std::vector<std::optional<int>> results;

  Callers(SingleFlight<int>& flight, HeldJob& held, int n, WhenAbandoned when) : results(n) {
    for (int i = 0; i < n; ++i) flags.push_back(std::make_unique<CancelFlag>());
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i, when] { results[i] = flight.run(held.job(), flags[i].get(), when); });
    }
  }
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// Waits until `n` callers wait for the run behind the one under way.
bool wait_waiting(SingleFlight<int>& flight, std::size_t n) {
  for (int i = 0; i < 10000; ++i) {
    if (flight.waiting_callers() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A first run under way (held, its caller keeps it), and `n` callers with
// `when` waiting for the run behind it.
struct Queue {
  Callers first;
  bool started;
  Callers behind;
  bool queued;
  Queue(SingleFlight<int>& flight, HeldJob& held, int n, WhenAbandoned when)
      : first(flight, held, 1, WhenAbandoned::kFinish),
        started(held.wait_runs(1)),
        behind(flight, held, n, when),
        queued(wait_waiting(flight, n)) {}
};

constexpr auto kRoom = 150ms;  // more than a caller's look, for a wrong run to show

TEST(SingleFlight, CallersBeforeARunStartsShareIt) {
  for (const WhenAbandoned when : {WhenAbandoned::kFinish, WhenAbandoned::kCancel}) {
    SingleFlight<int> flight;
    HeldJob held;
    // The first run holds the flight's thread, so the next callers all
    // meet at the run waiting behind it.
    Callers first(flight, held, 1, when);
    ASSERT_TRUE(held.wait_runs(1));
    Callers later(flight, held, 4, when);
    ASSERT_TRUE(wait_waiting(flight, 4));
    std::this_thread::sleep_for(kRoom);
    EXPECT_EQ(held.runs_now(), 1) << "the waiting run starts only after the one under way";
    held.release();
    first.join();
    ASSERT_TRUE(held.wait_runs(2));
    held.release();
    later.join();
    EXPECT_EQ(held.runs, 2);
    EXPECT_EQ(first.results[0], std::optional<int>(1));
    for (const auto& r : later.results) EXPECT_EQ(r, std::optional<int>(2));
  }
}

TEST(SingleFlight, ACallerAfterARunStartedGetsTheNextRunNotItsResult) {
  SingleFlight<int> flight;
  HeldJob held;
  Callers first(flight, held, 1, WhenAbandoned::kFinish);
  ASSERT_TRUE(held.wait_runs(1));
  std::optional<int> second;
  std::thread caller([&] { second = flight.run(held.job(), nullptr, WhenAbandoned::kFinish); });
  ASSERT_TRUE(wait_waiting(flight, 1));
  held.release();
  first.join();
  EXPECT_EQ(first.results[0], std::optional<int>(1));
  ASSERT_TRUE(held.wait_runs(2));
  held.release();
  caller.join();
  EXPECT_EQ(second, std::optional<int>(2));
  // A caller after both ended starts a run of its own.
  std::thread third([&] { second = flight.run(held.job(), nullptr, WhenAbandoned::kCancel); });
  ASSERT_TRUE(held.wait_runs(3));
  held.release();
  third.join();
  EXPECT_EQ(second, std::optional<int>(3));
}

TEST(SingleFlight, ACallerWhoseClientWentStopsWaitingAtOnce) {
  SingleFlight<int> flight;
  HeldJob held;
  Queue q(flight, held, 2, WhenAbandoned::kFinish);
  ASSERT_TRUE(q.started && q.queued);
  Callers& first = q.first;
  Callers& callers = q.behind;
  callers.flags[0]->raise();
  callers.threads[0].join();
  EXPECT_EQ(callers.results[0], std::nullopt);
  held.release();
  held.release();
  callers.threads[1].join();
  first.join();
  EXPECT_EQ(callers.results[1], std::optional<int>(2));
}

TEST(SingleFlight, AKeptRunGoesOnWhenEveryCallerWentAndALaterCallerGetsANewRun) {
  SingleFlight<int> flight;
  HeldJob held;
  {
    Callers callers(flight, held, 1, WhenAbandoned::kFinish);
    ASSERT_TRUE(held.wait_runs(1));
    callers.flags[0]->raise();
    callers.join();
  }
  std::optional<int> later;
  std::thread caller([&] { later = flight.run(held.job(), nullptr, WhenAbandoned::kFinish); });
  ASSERT_TRUE(wait_waiting(flight, 1));
  std::this_thread::sleep_for(kRoom);
  EXPECT_FALSE(held.saw_cancel);
  held.release();
  ASSERT_TRUE(held.wait_runs(2));
  held.release();
  caller.join();
  EXPECT_EQ(later, std::optional<int>(2));
  EXPECT_FALSE(held.saw_cancel);
  EXPECT_EQ(held.kept, (std::vector<bool>{true, true}));
}

TEST(SingleFlight, ACancellingRunIsCancelledOnceEveryCallerWentNotBefore) {
  SingleFlight<int> flight;
  HeldJob held;
  Queue q(flight, held, 2, WhenAbandoned::kCancel);  // both in the waiting run
  ASSERT_TRUE(q.started && q.queued);
  Callers& first = q.first;
  Callers& callers = q.behind;
  held.release();
  first.join();
  EXPECT_EQ(first.results[0], std::optional<int>(1));
  ASSERT_TRUE(held.wait_runs(2));
  callers.flags[0]->raise();
  callers.threads[0].join();
  std::this_thread::sleep_for(kRoom);
  EXPECT_FALSE(held.saw_cancel) << "one caller still waits";
  callers.flags[1]->raise();
  callers.join();
  EXPECT_TRUE(held.wait_cancelled());
  // The next caller starts anew.
  held.release();  // the cancelled run's turn
  std::optional<int> later;
  std::thread caller([&] { later = flight.run(held.job(), nullptr, WhenAbandoned::kCancel); });
  ASSERT_TRUE(held.wait_runs(3));
  held.release();
  caller.join();
  EXPECT_EQ(later, std::optional<int>(3));
  EXPECT_EQ(held.kept, (std::vector<bool>{true, false, false}));
}

TEST(SingleFlight, ARunAFinishingCallerJoinedIsNotCancelledWhenItsCallersGo) {
  SingleFlight<int> flight;
  HeldJob held;
  Callers first(flight, held, 1, WhenAbandoned::kFinish);
  ASSERT_TRUE(held.wait_runs(1));
  // Behind it: a cancelling caller and a finishing one meet in one run.
  Callers cancelling(flight, held, 1, WhenAbandoned::kCancel);
  Callers finishing(flight, held, 1, WhenAbandoned::kFinish);
  ASSERT_TRUE(wait_waiting(flight, 2));
  cancelling.flags[0]->raise();
  finishing.flags[0]->raise();
  cancelling.join();
  finishing.join();
  held.release();
  ASSERT_TRUE(held.wait_runs(2));
  std::this_thread::sleep_for(kRoom);
  EXPECT_FALSE(held.saw_cancel);
  held.release();
  ASSERT_TRUE(held.wait_ended(2));
  EXPECT_FALSE(held.saw_cancel);
  EXPECT_EQ(held.kept, (std::vector<bool>{true, true}));
  first.join();
}

TEST(SingleFlight, AWaitingRunEveryCancellingCallerLeftNeverStarts) {
  SingleFlight<int> flight;
  HeldJob held;
  Queue q(flight, held, 2, WhenAbandoned::kCancel);
  ASSERT_TRUE(q.started && q.queued);
  Callers& first = q.first;
  for (auto& f : q.behind.flags) f->raise();
  q.behind.join();
  held.release();
  first.join();
  // The next caller starts a run of its own; the abandoned one never ran.
  std::optional<int> later;
  std::thread caller([&] { later = flight.run(held.job(), nullptr, WhenAbandoned::kCancel); });
  ASSERT_TRUE(held.wait_runs(2));
  held.release();
  caller.join();
  EXPECT_EQ(later, std::optional<int>(2));
  EXPECT_EQ(held.runs, 2);
}

}  // namespace
}  // namespace zarn::sys
