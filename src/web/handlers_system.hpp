// Handlers of the system routes: settings.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// GET /api/settings: the live settings record as compact JSON.
Reply get_settings(const SharedState& state, const Call& call);

}  // namespace zarn::web
