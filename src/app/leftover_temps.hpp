// The start-up sweep of temp files that a power cut or a kill left on the
// flash: those of the daemon's own files in the configuration folder, those
// beside each geo file's link target, and the core installer's two.
#pragma once

#include <string>
#include <vector>

namespace zarn {

/// The files in and around `config_dir` that the daemon replaces through a
/// temp file (settings, account, token, secrets, subscription store, saved
/// choices, the DNS backup, the geo files and their link targets).
std::vector<std::string> atomically_replaced_files(const std::string& config_dir);

/// Removes every leftover temp file of those files and the core install's
/// temporary files beside `core_path`; each removal is logged. Runs before
/// anything can start a write or a download.
void remove_startup_leftovers(const std::string& config_dir, const std::string& core_path);

}  // namespace zarn
