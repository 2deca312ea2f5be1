/*
 * Reads and writes the live settings record behind the state lock. Both commit paths hold the
 * settings-file mutex, save the file first and then swap the live record and take a fresh
 * revision, so a revision read under that mutex stays current until the holder writes.
 */
#include "app/core_ops.hpp"

#include "sys/revision.hpp"

namespace zarn {

OpsHandle ops_handle(const SharedState& state) {
  const auto s = state->read();
  return {s->ops, s->config_dir};
}

std::uint64_t set_live_settings(AppState& s, const config::HelperSettings& next) {
  s.settings = next;
  s.settings_revision = sys::revision_bump();
  return s.settings_revision;
}

SettingsAt read_settings(const SharedState& state) {
  const auto s = state->read();
  return {s->settings, s->settings_revision};
}

Result<SettingsCommit> commit_settings(const SharedState& state, const config::HelperSettings& next,
                                       std::optional<std::uint64_t> expected) {
  const OpsHandle h = ops_handle(state);
  std::lock_guard file_lock(h.ops->settings_file);
  // Every writer of the record holds the file lock: the revision read here
  // stays the record's until this commit's own write.
  if (expected) {
    const std::uint64_t now = state->read()->settings_revision;
    // A stale commit writes nothing and reports the revision it found, so the caller can reread
    // and try again.
    if (now != *expected) return SettingsCommit{true, now};
  }
  if (auto r = config::save_helper_settings(next, h.config_dir); !r.ok()) return fail(r.error());
  return SettingsCommit{false, set_live_settings(*state->write(), next)};
}

std::uint64_t commit_proxy_off(const SharedState& state) {
  const OpsHandle h = ops_handle(state);
  std::lock_guard file_lock(h.ops->settings_file);
  // Copied under the file lock, so the only change stored is the switch itself.
  config::HelperSettings off = state->read()->settings;
  off.proxy_enabled = false;
  (void)config::save_helper_settings(off, h.config_dir);
  return set_live_settings(*state->write(), off);
}

}  // namespace zarn
