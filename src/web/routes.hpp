// The daemon's route table: every API path with its methods and input.
#pragma once

#include "web/router.hpp"

namespace zarn::web {

/// Builds the router of the web console and API around the shared state.
Router build_router(SharedState state);

}  // namespace zarn::web
