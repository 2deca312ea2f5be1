// A fair reader-writer lock: callers are admitted in arrival order, and once
// a writer waits, readers that arrive after it wait too. glibc's rwlock (and
// so std::shared_mutex) lets a stream of readers starve a writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace zarn {

/// Satisfies SharedMutex, so std::unique_lock / std::shared_lock work with it.
class FairSharedMutex {
 public:
  FairSharedMutex() = default;
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  /// Number of callers queued and not yet admitted (for tests and diagnostics).
  std::uint64_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Tickets are handed out on arrival; `serving_` is the next one admitted.
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t serving_ = 0;      // guarded by mu_
  std::uint32_t readers_ = 0;      // guarded by mu_
  bool writer_ = false;            // guarded by mu_
};

/// A value that can only be reached through a FairSharedMutex.
template <class T>
class StateLock {
 public:
  template <class... Args>
  explicit StateLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadGuard {
   public:
    explicit ReadGuard(const StateLock& s) : lock_(s.mu_), value_(s.value_) {}
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

   private:
    std::shared_lock<FairSharedMutex> lock_;
    const T& value_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(StateLock& s) : lock_(s.mu_), value_(s.value_) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<FairSharedMutex> lock_;
    T& value_;
  };

  /// Takes the read side; released when the guard goes out of scope.
  ReadGuard read() const { return ReadGuard(*this); }
  /// Takes the write side; released when the guard goes out of scope.
  WriteGuard write() { return WriteGuard(*this); }

 private:
  mutable FairSharedMutex mu_;
  T value_;
};

}  // namespace zarn
