// What is known about the installed core binary.
#pragma once

#include "app/app_state.hpp"

namespace zarn::core {

/// Whether anything exists at the core path (symbolic links followed).
bool core_binary_exists(const CoreDownloader& core);

}  // namespace zarn::core
