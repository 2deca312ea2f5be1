// File system helpers: crash-safe whole-file writes with an exact mode,
// bounded whole-file reads, mkdir -p and OS error texts. Failures carry the
// system's error text alone; callers name their step in front of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::sys {

/// Largest file read_file accepts unless told otherwise.
inline constexpr std::size_t kDefaultMaxRead = 16u * 1024u * 1024u;

/// "<strerror text> (os error N)".
std::string os_error(int errnum);

/// Replaces `path` with `bytes` via a fresh temp file in the same folder,
/// fsync and rename; the file ends up with exactly `mode`. On failure the
/// temp file is removed and the error is the system's text.
Result<void> write_file_atomic(const std::string& path, std::string_view bytes,
                               mode_t mode);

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
