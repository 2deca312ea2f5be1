// What is known about the installed core binary.
#pragma once

#include "core/downloader.hpp"

namespace zarn::core {

/// Whether anything exists at the core path (symbolic links followed).
bool core_binary_exists(const CoreDownloader& core);

}  // namespace zarn::core
