// The daemon's route table: every API path with its methods and input.
#pragma once

#include "web/router.hpp"

namespace zarn::web {

/// The daemon's route table in registration order. Each row names its
/// lane: quick handlers read state or small files; slow ones wait on the
/// network, child processes, the core or long file work. GET /api/outcome
/// reads `outcomes` (the router's store of keyed writes).
std::vector<Route> daemon_routes(const std::shared_ptr<Outcomes>& outcomes);

/// The row of GET /api/outcome: what `outcomes` holds of the request's key.
Route outcome_route(std::shared_ptr<Outcomes> outcomes);

/// Builds the router of the web console and API around the shared state.
Router build_router(SharedState state);

}  // namespace zarn::web
