#include "sys/fair_lock.hpp"

namespace zarn {

void FairSharedMutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(g, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  ++serving_;
  // The next in line may be a reader or writer; it still waits for us.
}

bool FairSharedMutex::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (serving_ != next_ticket_ || writer_ || readers_ != 0) return false;
  ++next_ticket_;
  ++serving_;
  writer_ = true;
  return true;
}

void FairSharedMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

void FairSharedMutex::lock_shared() {
  std::unique_lock<std::mutex> g(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(g, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  g.unlock();
  // Readers queued right behind us may enter together with us.
  cv_.notify_all();
}

bool FairSharedMutex::try_lock_shared() {
  std::lock_guard<std::mutex> g(mu_);
  if (serving_ != next_ticket_ || writer_) return false;
  ++next_ticket_;
  ++serving_;
  ++readers_;
  return true;
}

void FairSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

std::uint64_t FairSharedMutex::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return next_ticket_ - serving_;
}

}  // namespace zarn
