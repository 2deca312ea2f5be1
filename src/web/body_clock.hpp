// The time a request body has to arrive: the idle limit between two reads,
// and a deadline for the whole body (the total time, and from its first
// byte on the idle limit plus the time its bytes take at a minimum rate),
// so a body that trickles ends about as soon as one that stalls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarn::web {

/// The details of the 400 reply to a body that ran out of time.
inline constexpr const char* kBodyStopped = "the body stopped arriving";
inline constexpr const char* kBodyTooSlow = "the body took too long to arrive";

class BodyClock {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts now. `min_rate` is in bytes a second; 0: no rate.
  BodyClock(std::chrono::milliseconds idle, std::chrono::milliseconds total, std::uint32_t min_rate)
      : idle_(idle), total_(total), min_rate_(min_rate), start_(Clock::now()), last_byte_(start_) {}

  /// When the whole body must have arrived, given what arrived so far.
  Clock::time_point deadline() const {
    Clock::time_point whole = start_ + total_;
    if (first_byte_ && min_rate_ > 0) {
      const auto at_rate = std::chrono::microseconds(received_ * 1000000 / min_rate_);
      whole = std::min(whole, *first_byte_ + idle_ + at_rate);
    }
    return whole;
  }

  /// `n` more bytes of the body were read just now.
  void arrived(std::size_t n) {
    if (n == 0) return;
    last_byte_ = Clock::now();
    if (!first_byte_) first_byte_ = last_byte_;
    received_ += n;
  }

  /// Why a body out of time at `now` ran out: it stopped when nothing came
  /// for the idle limit, else it came too slowly.
  const char* why_late(Clock::time_point now) const {
    return now - last_byte_ >= idle_ ? kBodyStopped : kBodyTooSlow;
  }

 private:
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds total_;
  const std::uint32_t min_rate_;
  const Clock::time_point start_;
  Clock::time_point last_byte_;
  std::optional<Clock::time_point> first_byte_;
  std::uint64_t received_ = 0;
};

}  // namespace zarn::web
