/*
 * Tests LanePool. It runs posted jobs on at most its size in threads and starts threads only when
 * work arrives. A thread that stays idle longer than the second constructor argument ends.
 * Destroying the pool waits for jobs already posted. Latch keeps jobs blocked so thread counts can
 * be read while they run, and eventually polls for conditions that change on pool threads.
 */
#include "sys/lane_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, counting how many have started.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;

  // Each job counts itself as started, wakes wait_started, then blocks until release. Every job
  // shares mu, so reading started from outside needs that lock.
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    };
  }
  bool wait_started(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Polls `pred` for up to 10 s.
template <class Pred>
bool eventually(Pred pred) {
  // 1000 polls 10 ms apart give about 10 s, and one last check follows.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// ASSERT_TRUE only compiles in a function returning void, hence this helper.
void post_ok(LanePool& pool, std::function<void()> job) { ASSERT_TRUE(pool.post(job)); }

TEST(LanePool, StartsThreadsOnDemandUpToItsSize) {
  LanePool pool(2, 10s);
  EXPECT_EQ(pool.threads(), 0u) << "an idle pool holds no threads";
  Latch latch;
  for (int i = 0; i < 3; ++i) post_ok(pool, latch.job());
  ASSERT_TRUE(latch.wait_started(2));
  // Gives the pool time to start a third thread or run the third job, so the checks below would
  // catch either.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard lock(latch.mu);
    EXPECT_EQ(latch.started, 2) << "the third job waits for a free thread";
  }
  latch.release();
  EXPECT_TRUE(latch.wait_started(3));
}

TEST(LanePool, AWaitingThreadTakesTheNextJob) {
  LanePool pool(4, 10s);
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) {
    post_ok(pool, [&] { ++runs; });
    const int want = i + 1;
    ASSERT_TRUE(eventually([&] { return runs == want; }));
    // Jobs one after another need no second thread.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1u; }));
  }
}

TEST(LanePool, IdleThreadsEnd) {
  LanePool pool(3, 50ms);
  Latch latch;
  for (int i = 0; i < 3; ++i) post_ok(pool, latch.job());
  ASSERT_TRUE(latch.wait_started(3));
  EXPECT_EQ(pool.threads(), 3u);
  latch.release();
  // With a 50 ms idle limit, all three threads end soon after the jobs are released.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0u; }));
  // And it starts again when work comes.
  std::atomic<bool> ran{false};
  post_ok(pool, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(LanePool, EndingWaitsForPostedJobs) {
  std::atomic<int> done{0};
  {
    LanePool pool(2, 10s);
    for (int i = 0; i < 6; ++i) {
      post_ok(pool, [&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
  }
  // Destroying the pool at the end of the block waits for all six 20 ms jobs, so done is 6 here.
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace zarn::sys
