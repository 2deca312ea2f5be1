#include "sys/revision.hpp"

#include <atomic>
#include <chrono>

#include "sys/random.hpp"

namespace zarn::sys {

namespace {
std::atomic<std::uint64_t> g_revision{0};
}  // namespace

std::uint64_t revision_now() { return g_revision.load(std::memory_order_acquire); }

std::uint64_t revision_bump() { return g_revision.fetch_add(1, std::memory_order_acq_rel) + 1; }

const std::string& revision_epoch() {
  static const std::string epoch = [] {
    auto bytes = random_bytes(4);
    if (bytes) return hex_lower(*bytes);
    // Without the random source the start time still tells one run from
    // the next.
    auto t = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::chrono::system_clock::now().time_since_epoch().count());
    std::string raw(reinterpret_cast<const char*>(&t), sizeof t);
    return hex_lower(raw);
  }();
  return epoch;
}

std::string revision_text(std::uint64_t n) { return revision_epoch() + "." + std::to_string(n); }

}  // namespace zarn::sys
