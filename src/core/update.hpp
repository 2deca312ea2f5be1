// The update check: the installed core's version against the newest
// release, with the verdict the console shows.
#pragma once

#include <optional>
#include <string>

#include "core/downloader.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::core {

/// The update check's reply record (JSON keys in this order).
struct CoreUpdateInfo {
  bool installed = false;
  std::string local_version;
  std::string local_version_normalized;
  std::string remote_version;
  std::string remote_version_normalized;
  std::string remote_tag;
  bool update_available = false;
  std::string arch;
  std::string arch_display;
  std::string message;
};

json::OrderedJson core_update_info_json(const CoreUpdateInfo& info);

/// The verdict: whether an update is offered, and the message saying so.
struct UpdateVerdict {
  bool update_available = false;
  std::string message;
};

/// Decides from the installed flag and the two normalized versions
/// (exact text comparison, no ordering of versions).
UpdateVerdict update_verdict(bool installed, const std::string& local, const std::string& remote);

/// The check: installed core and its version, the newest release (through
/// `mirror` first; the fallback release when nothing answers), which it
/// also records as `latest_version`. Fails only when the release client
/// can't be built. Blocks.
Result<CoreUpdateInfo> check_core_update(const CoreDownloader& core,
                                         const std::optional<std::string>& mirror);

}  // namespace zarn::core
