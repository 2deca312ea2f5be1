#include "app/core_ops.hpp"

namespace zarn {

OpsHandle ops_handle(const SharedState& state) {
  const auto s = state->read();
  return {s->ops, s->config_dir};
}

Result<void> commit_settings(const SharedState& state, const config::HelperSettings& next) {
  const OpsHandle h = ops_handle(state);
  std::lock_guard file_lock(h.ops->settings_file);
  if (auto r = config::save_helper_settings(next, h.config_dir); !r.ok()) return r;
  state->write()->settings = next;
  return {};
}

void commit_proxy_off(const SharedState& state) {
  const OpsHandle h = ops_handle(state);
  std::lock_guard file_lock(h.ops->settings_file);
  config::HelperSettings off = state->read()->settings;
  off.proxy_enabled = false;
  (void)config::save_helper_settings(off, h.config_dir);
  state->write()->settings.proxy_enabled = false;
}

}  // namespace zarn
