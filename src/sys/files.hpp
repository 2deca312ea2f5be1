// File system helpers: crash-safe whole-file writes with an exact mode,
// bounded whole-file reads, mkdir -p and OS error texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
/// temp file is removed: "写入文件失败 <path>: <cause>".
Result<void> write_file_atomic(const std::string& path, std::string_view bytes,
                               mode_t mode);

/// The whole file; fails when it cannot be read or is larger than
/// `max_bytes`: "读取文件失败 <path>: <cause>".
Result<std::string> read_file(const std::string& path,
                              std::size_t max_bytes = kDefaultMaxRead);

/// Creates `path` and its missing parents with mode 0755; existing folders
/// are fine. Fails with "创建目录失败 <path>: <cause>".
Result<void> create_dirs(const std::string& path);

/// True when `path` exists (symlinks are followed).
bool path_exists(const std::string& path);

}  // namespace zarn::sys
