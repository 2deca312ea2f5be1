// The core installer's shared record: where the core lives, the proxy the
// installer uses, and the progress and latest-version values the console reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sys/fair_lock.hpp"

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
};

}  // namespace zarn::core
