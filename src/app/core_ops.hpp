// The one way to change the settings: file first, then the live record,
// under the settings-file lock (see CoreOps for the lock order).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "sys/result.hpp"

namespace zarn {

/// The state's CoreOps and config folder, copied under the read side.
struct OpsHandle {
  std::shared_ptr<CoreOps> ops;
  std::string config_dir;
};
OpsHandle ops_handle(const SharedState& state);

/// Makes `next` the live settings and moves their revision on; returns the
/// new revision. The caller holds the state's write side.
std::uint64_t set_live_settings(AppState& s, const config::HelperSettings& next);

/// The live settings and their revision, read together.
struct SettingsAt {
  config::HelperSettings settings;
  std::uint64_t revision = 0;
};
SettingsAt read_settings(const SharedState& state);

/// What a settings commit did.
struct SettingsCommit {
  bool stale = false;         // the record had moved past `expected`: nothing stored
  std::uint64_t revision = 0; // the record's revision after the commit (or as found)
};

/// Saves `next` to the settings file, then (only when that worked) makes it
/// the live record. The file and the live record never disagree. With
/// `expected`, stores only while the record's revision is still that one,
/// checked under the settings-file lock so no other writer slips between.
Result<SettingsCommit> commit_settings(const SharedState& state, const config::HelperSettings& next,
                                       std::optional<std::uint64_t> expected = std::nullopt);

/// Turns the proxy switch off in the live record and in the file (after a
/// failed start) and returns the record's new revision. The live record is
/// cleared even when the save fails, so nothing retries a start that
/// cannot work.
std::uint64_t commit_proxy_off(const SharedState& state);

}  // namespace zarn
