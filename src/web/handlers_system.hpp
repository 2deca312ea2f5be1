// Handlers of the system routes: settings and metrics.
#pragma once

#include "monitor/metrics.hpp"
#include "web/http.hpp"

namespace zarn::web {

/// GET /api/settings: the live settings record as compact JSON.
Reply get_settings(const SharedState& state, const Call& call);

/// GET /api/metrics: one sample of the core's CPU, memory and traffic;
/// always 200, failures read as zeros.
Reply get_metrics(const SharedState& state, const Call& call);

/// The metrics reply from `sources`; `state_lock` is held only while the
/// sampler's handle is copied.
Reply metrics_reply(const SharedState& state, const monitor::MetricsSources& sources);

}  // namespace zarn::web
