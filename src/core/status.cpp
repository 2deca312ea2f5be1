/*
 * Answers whether anything exists at the downloader's configured core path.
 */
#include "core/status.hpp"

#include "sys/files.hpp"

namespace zarn::core {

bool core_binary_exists(const CoreDownloader& core) { return sys::path_exists(core.core_path); }

}  // namespace zarn::core
