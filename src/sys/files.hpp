// File system helpers: crash-safe whole-file writes with an exact mode,
// bounded whole-file reads, mkdir -p and OS error texts. Failures carry the
// system's error text alone; callers name their step in front of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/result.hpp"

namespace zarn::sys {

/// Largest file read_file accepts unless told otherwise.
inline constexpr std::size_t kDefaultMaxRead = 16u * 1024u * 1024u;

/// "<strerror text> (os error N)".
std::string os_error(int errnum);

/// The folder part of `path`: "." without a slash, "/" for a top-level name.
std::string parent_dir(std::string_view path);

/// fsyncs the folder `dir`, so a rename inside it survives a power cut. A
/// file system that can't sync folders (EINVAL) counts as done.
Result<void> sync_dir(const std::string& dir);

/// Replaces `path` with `bytes` via a fresh temp file in the same folder,
/// fsync and rename; the file ends up with exactly `mode`. On failure the
/// temp file is removed and the error is the system's text.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes,
                               mode_t mode);

/// A replacement of `path` written piece by piece: a fresh temp file in the
/// same folder (next_temp_path, claimed while it is written) that commit()
/// syncs and renames over `path`. Until then the old file is untouched; a
/// writer dropped or failed before commit removes its temp file. Errors:
/// the system's text.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::string& path, mode_t mode);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  /// Appends `bytes`; a failure discards the temp file.
  Result<void> write(std::string_view bytes);
  /// fsync, rename over `path`, fsync of the folder. A failure before the
  /// rename discards the temp file and leaves `path` as it was.
  Result<void> commit();
  /// Closes and removes the temp file (nothing once committed).
  void discard();

  /// Bytes written so far.
  std::uint64_t size() const { return size_; }
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFileWriter(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  Error failed(int err);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// The whole of a regular file; fails with the system's text when it
/// cannot be read, with "不是普通文件" for a FIFO, device, folder or socket
/// (opened without blocking, so a FIFO never hangs the caller), and with
/// "文件超过 N 字节" when it is larger than `max_bytes`.
Result<std::string> read_file(const std::string& path,
                              std::size_t max_bytes = kDefaultMaxRead);

/// Like read_file, but a file that does not exist is no error: nullopt.
Result<std::optional<std::string>> read_file_if_exists(
    const std::string& path, std::size_t max_bytes = kDefaultMaxRead);

/// Creates `path` and its missing parents with mode 0755; existing folders
/// are fine. Fails with the system's text.
Result<void> create_dirs(const std::string& path);

/// True when `path` exists (symlinks are followed).
bool path_exists(const std::string& path);

}  // namespace zarn::sys
