/*
 * Opens the lock file and takes an exclusive flock without waiting, retrying only on EINTR.
 */
#include "sys/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "sys/files.hpp"

namespace zarn::sys {

Result<bool> hold_instance_lock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(os_error(errno));
  int err = 0;
  do {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd kept open on purpose
    err = errno;
  } while (err == EINTR);
  ::close(fd);
  // Another descriptor holds the lock, so this is a plain no rather than an error.
  if (err == EWOULDBLOCK) return false;
  return fail(os_error(err));
}

}  // namespace zarn::sys
