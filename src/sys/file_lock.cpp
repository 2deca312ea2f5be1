/*
 * Takes an exclusive flock on one file with a bounded wait by retrying a non-blocking flock every
 * 20 ms. The returned record says whether it waited, timed out, or gave up because the caller's
 * stale check answered true. Every return without the lock closes the descriptor, so only a
 * returned fd holds it.
 */
#include "sys/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "sys/files.hpp"

namespace zarn::sys {

Result<FileLockTry> lock_file_within(const std::string& path, std::chrono::milliseconds wait,
                                     void (*on_wait)(const std::string& path),
                                     const StaleCheck& stale) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(os_error(errno));
  constexpr auto kRetry = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto next_check = std::chrono::steady_clock::now();
  FileLockTry out;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.fd = fd;
      return out;
    }
    const int err = errno;
    // An interrupted try is retried at once, without counting as a wait.
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail(os_error(err));
    }
    if (!out.waited) {
      out.waited = true;
      if (on_wait != nullptr) on_wait(path);
    }
    if (stale && std::chrono::steady_clock::now() >= next_check) {
      if (stale(fd)) {
        ::close(fd);
        out.stale = true;
        return out;
      }
      next_check = std::chrono::steady_clock::now() + kStaleCheckPeriod;
    }
    // Checked after the stale check, so a stale answer wins over the time-out in the same round.
    // With a zero wait, a busy lock still runs on_wait and the stale check once before timing out.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      out.timed_out = true;
      return out;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace zarn::sys
