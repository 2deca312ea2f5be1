// Handlers of the system routes: settings (read and apply), service
// restart, status, metrics.
#pragma once

#include <string_view>

#include "monitor/metrics.hpp"
#include "web/http.hpp"

namespace zarn::web {

/// GET /api/status: architecture, installed core (its version line, the
/// core killed after a few seconds when it hangs), paths, whether the core
/// runs, and the account without its credentials. Always 200.
Reply get_status(const SharedState& state, const Call& call);

/// GET /api/settings: the live settings record as compact JSON.
Reply get_settings(const SharedState& state, const Call& call);

/// GET /api/metrics: one sample of the core's CPU, memory and traffic;
/// always 200, failures read as zeros.
Reply get_metrics(const SharedState& state, const Call& call);

/// The metrics reply from `sources`; `state_lock` is held only while the
/// sampler's handle is copied.
Reply metrics_reply(const SharedState& state, const monitor::MetricsSources& sources);
/// POST /api/settings: reads the whole record (missing keys take defaults;
/// rules that cannot be written are refused with 422) and applies it
/// (apply_posted_settings).
Reply post_settings(const SharedState& state, const Call& call);

/// POST /api/service/restart: restarts the core with the stored
/// configuration; 200 envelope, or 500 with the error text. A restart asked
/// for while the proxy was on, which finds it turned off once the core lock
/// is its turn, starts nothing: 409 with kRestartDropped.
Reply post_service_restart(const SharedState& state, const Call& call);

inline constexpr std::string_view kRestartDropped = "代理已在等待重启期间被关闭，核心未重启";

}  // namespace zarn::web
