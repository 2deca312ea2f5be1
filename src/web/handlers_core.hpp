// Handlers of the core installer routes: install, progress, update check,
// the mirror list and the mirror latency test.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// POST /api/core/install: {"arch","mirror","force"} → installs the core.
Reply post_core_install(const SharedState& state, const Call& call);
/// GET /api/core/progress: the install progress record.
Reply get_core_progress(const SharedState& state, const Call& call);
/// GET and POST /api/core/check-update[?mirror=…]: installed vs newest.
Reply core_check_update(const SharedState& state, const Call& call);
/// GET /api/core/mirrors: the mirror table.
Reply get_core_mirrors(const SharedState& state, const Call& call);
/// GET and POST /api/core/mirrors/ping: every mirror's latency.
Reply core_mirrors_ping(const SharedState& state, const Call& call);

}  // namespace zarn::web
