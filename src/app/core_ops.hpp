// The one way to change the settings: file first, then the live record,
// under the settings-file lock (see CoreOps for the lock order).
#pragma once

#include <mutex>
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

/// Saves `next` to the settings file, then (only when that worked) makes it
/// the live record. The file and the live record never disagree.
Result<void> commit_settings(const SharedState& state, const config::HelperSettings& next);

/// Turns the proxy switch off in the live record and in the file (after a
/// failed start). The live record is cleared even when the save fails, so
/// nothing retries a start that cannot work.
void commit_proxy_off(const SharedState& state);

}  // namespace zarn
