// The core installer's shared record: where the core lives, the proxy the
// installer uses, and the progress and latest-version values the console reads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/arch.hpp"
#include "sys/fair_lock.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::core {

/// Install progress shown to the console.
struct DownloadProgress {
  std::string status = "idle";
  std::string message = "No ongoing task";
  std::uint8_t percent = 0;
};

/// The installer's share of AppState. Copies share `progress` and
/// `latest_version`, so a write through one copy is seen by every other.
struct CoreDownloader {
  std::string core_path;                  // constant after start-up
  std::optional<std::string> http_proxy;  // constant after start-up
  std::shared_ptr<StateLock<DownloadProgress>> progress =
      std::make_shared<StateLock<DownloadProgress>>();
  std::shared_ptr<StateLock<std::optional<std::string>>> latest_version =
      std::make_shared<StateLock<std::optional<std::string>>>();
  // Held for a whole install, so two never overlap (they would share the
  // progress record and the temporary files).
  std::shared_ptr<std::mutex> install_guard = std::make_shared<std::mutex>();
};

/// Most bytes a downloaded archive may have (128 MiB).
inline constexpr std::uint64_t kMaxArchiveBytes = 128ull << 20;

/// What a download shows after `received` bytes of `total` (when declared).
struct ShownProgress {
  std::uint8_t percent = 0;
  std::string message;
};
ShownProgress download_progress(std::uint64_t received, std::optional<std::uint64_t> total);

/// Replaces the whole progress record under its write lock.
void set_progress(const CoreDownloader& core, std::string status, std::string message,
                  std::uint8_t percent);

/// A copy of the progress record, taken under its read lock.
DownloadProgress progress_snapshot(const CoreDownloader& core);

/// The progress record as the console gets it: {"status","message","percent"}.
json::OrderedJson progress_json(const DownloadProgress& progress);

/// The text of a successful install or skip, or the failure text.
using InstallOutcome = Result<std::string>;

/// What the attempts of one install request learn about the archives they
/// fetched, so that no attempt unpacks bytes already known to fail.
struct InstallRun {
  /// An archive matching the SHA-256 its release lists failed to unpack
  /// or deploy: every mirror serves those same bytes, so the request ends.
  bool listed_archive_failed = false;
  /// Archives with no listed digest that failed to unpack or deploy: their
  /// SHA-256 and the failure text (at most one per attempt).
  std::vector<std::pair<std::string, std::string>> failed_archives;
};

/// Installs the core through one mirror text (a table prefix, a chosen
/// text or "direct"): newest release, the asset for `arch`, an official
/// download address, a checked download (size cap, listed SHA-256), then
/// unpack and deploy. An archive with no listed digest whose bytes equal
/// one that failed earlier in `run` is not unpacked again: the attempt
/// fails with that earlier text. Writes the progress record as it goes and
/// `latest_version` on success. Never starts or stops the core. Blocks.
InstallOutcome install_core_from_mirror(const CoreDownloader& core, const Arch& arch,
                                        const std::string& mirror, InstallRun& run);

/// The install request: one at a time (a second one fails at once), the
/// architecture check, the skip when not forced and already newest, the
/// mirror whitelist, then attempts (automatic: every row by latency;
/// "direct"; or the one chosen text) until one succeeds. A failed transfer
/// moves on to the next mirror; an archive that matched its listed SHA-256
/// and then failed to unpack or deploy ends the request with that failure.
/// The progress record says an install is under way from the moment the
/// lock is held; an end before the first attempt puts the earlier record
/// back. Blocks.
InstallOutcome install_core(const CoreDownloader& core, const std::optional<std::string>& mirror,
                            bool force);

}  // namespace zarn::core
