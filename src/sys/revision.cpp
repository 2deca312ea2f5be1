#include "sys/revision.hpp"

#include <chrono>
#include <mutex>

#include "sys/random.hpp"

namespace zarn::sys {

namespace {
// A mutex, not a 64-bit atomic: the router's 32-bit MIPS has no lock-free
// 64-bit operations, and they would pull in libatomic.
std::mutex g_mutex;
std::uint64_t g_revision = 0;
}  // namespace

std::uint64_t revision_now() {
  std::lock_guard lock(g_mutex);
  return g_revision;
}

std::uint64_t revision_bump() {
  std::lock_guard lock(g_mutex);
  return ++g_revision;
}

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
