#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sys/temp_files.hpp"

namespace zarn::sys {
namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one
// (returns 0 and fills the buffer, as on musl); these pick the text.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) {
  return text;
}

Error os_failed(int err) { return fail(os_error(err)); }

int close_keep_errno(int fd) {
  const int saved = errno;
  const int rc = ::close(fd);
  errno = saved;
  return rc;
}

// Writes all of `bytes`, riding over EINTR and short writes; 0 or errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string parent_dir(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<void> sync_dir(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return os_failed(errno);
  const int synced = ::fsync(dfd);
  const int sync_err = errno;
  ::close(dfd);
  // Some file systems can't sync a folder; that is no failure.
  if (synced != 0 && sync_err != EINVAL) return os_failed(sync_err);
  return {};
}

std::string os_error(int errnum) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::string& path, mode_t mode) {
  // O_EXCL never follows a symlink and never reuses a stale file; a clash
  // just moves on to the next name. The name is claimed first, so no
  // clean-up of leftovers removes it while it is written.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp = next_temp_path(path);
    if (!claim_temp(temp)) {
      errno = EEXIST;
      continue;
    }
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode & 07777);
    if (fd >= 0) break;
    const int err = errno;
    release_temp(temp);
    errno = err;
    if (err != EEXIST) break;
  }
  if (fd < 0) return os_failed(errno);
  AtomicFileWriter writer(path, std::move(temp), fd);
  // The umask could only have narrowed the mode at creation; set it exactly.
  if (::fchmod(fd, mode & 07777) != 0) return writer.failed(errno);
  return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ < 0) return;
  close_keep_errno(fd_);
  fd_ = -1;
  const int saved = errno;
  ::unlink(temp_.c_str());
  release_temp(temp_);
  errno = saved;
}

Error AtomicFileWriter::failed(int err) {
  discard();
  return os_failed(err);
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return os_failed(EBADF);
  if (const int err = write_all(fd_, bytes); err != 0) return failed(err);
  size_ += bytes.size();
  return {};
}

Result<void> AtomicFileWriter::commit() {
  if (fd_ < 0) return os_failed(EBADF);
  if (::fsync(fd_) != 0) return failed(errno);
  const int fd = std::exchange(fd_, -1);
  int err = 0;
  if (::close(fd) != 0 && errno != EINTR) {
    err = errno;
  } else if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) ::unlink(temp_.c_str());
  release_temp(temp_);
  if (err != 0) return os_failed(err);

  // Make the rename itself durable.
  return sync_dir(parent_dir(path_));
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes,
                               mode_t mode) {
  auto writer = AtomicFileWriter::open(path, mode);
  if (!writer.ok()) return Error{writer.error()};
  if (auto r = writer->write(bytes); !r.ok()) return r;
  return writer->commit();
}

namespace {

// The read behind read_file and read_file_if_exists; `missing` is set when
// the file does not exist.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                      bool& missing) {
  missing = false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    missing = errno == ENOENT;
    return os_failed(errno);
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("不是普通文件");
  }
  const auto too_big = [&]() -> Result<std::string> {
    ::close(fd);
    return fail("文件超过 " + std::to_string(max_bytes) + " 字节");
  };
  std::string out;
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }

  // Read until EOF rather than trusting st_size: /proc and growing files.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_failed(err);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return too_big();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  bool missing = false;
  return read_regular_file(path, max_bytes, missing);
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path,
                                                       std::size_t max_bytes) {
  bool missing = false;
  auto r = read_regular_file(path, max_bytes, missing);
  if (r.ok()) return std::optional<std::string>(std::move(r).value());
  if (missing) return std::optional<std::string>();
  return Error{r.error()};
}

Result<void> create_dirs(const std::string& path) {
  if (path.empty()) return os_failed(ENOENT);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // "//" in the path
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    // Some file systems report EROFS or EACCES for a folder that exists.
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return os_failed(err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zarn::sys
