// The daemon's route table: every API path with its methods and input.
#pragma once

#include "web/router.hpp"

namespace zarn::web {

/// The daemon's route table in registration order. Each row names its
/// lane: quick handlers read state or small files; slow ones wait on the
/// network, child processes, the core or long file work.
std::vector<Route> daemon_routes();

/// Builds the router of the web console and API around the shared state.
Router build_router(SharedState state);

}  // namespace zarn::web
