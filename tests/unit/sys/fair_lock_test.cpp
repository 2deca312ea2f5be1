#include "sys/fair_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarn {
namespace {

// Waits (without a deadline of its own) until `n` callers are queued.
void wait_for_queue(const FairSharedMutex& mu, std::uint64_t n) {
  while (mu.waiting() < n) std::this_thread::yield();
}

TEST(FairSharedMutex, ReadersShareAndWritersExclude) {
  FairSharedMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(FairSharedMutex, QueuedWriterBlocksLaterReaders) {
  FairSharedMutex mu;
  mu.lock_shared();  // an early reader holds the lock

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    mu.lock();
    writer_in = true;
    mu.unlock();
  });
  wait_for_queue(mu, 1);

  // A reader arriving after the waiting writer must not overtake it.
  EXPECT_FALSE(mu.try_lock_shared());

  std::atomic<bool> reader_saw_writer{false};
  std::thread late_reader([&] {
    mu.lock_shared();
    reader_saw_writer = writer_in.load();
    mu.unlock_shared();
  });
  wait_for_queue(mu, 2);

  mu.unlock_shared();  // the early reader leaves
  writer.join();
  late_reader.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(reader_saw_writer) << "the late reader entered before the queued writer";
}

TEST(FairSharedMutex, ManyThreadsKeepCountsConsistent) {
  StateLock<int> state(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          auto w = state.write();
          *w += 1;
        } else {
          auto r = state.read();
          ASSERT_GE(*r, 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*state.read(), 8 * 500);
}

}  // namespace
}  // namespace zarn
