#include "web/handlers_system.hpp"

#include "monitor/metrics.hpp"
#include "web/core_access.hpp"

namespace zarn::web {

Reply get_settings(const SharedState& state, const Call&) {
  config::HelperSettings settings;
  {
    const auto s = state->read();
    settings = s->settings;
  }
  return json_reply(200, config::helper_settings_json(settings));
}

Reply metrics_reply(const SharedState& state, const monitor::MetricsSources& sources) {
  // Only the handle is copied under the lock: a sample may wait on the
  // controller, and a writer queued behind it would stall every reader.
  std::shared_ptr<monitor::MonitorState> monitor;
  {
    const auto s = state->read();
    monitor = s->monitor;
  }
  const monitor::SystemMetrics m = monitor::collect_system_metrics(*monitor, sources);
  return json_reply(200, monitor::system_metrics_json(m));
}

Reply get_metrics(const SharedState& state, const Call&) {
  std::string config_dir;
  {
    const auto s = state->read();
    config_dir = s->config_dir;
  }
  monitor::MetricsSources sources;
  sources.proc_root = std::string(kProcRoot);
  sources.pid_dir = std::string(kRunDir);
  sources.controller = controller_get(controller_for(config_dir));
  return metrics_reply(state, sources);
}

}  // namespace zarn::web
