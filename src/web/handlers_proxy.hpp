// Handlers of the proxy-group routes (list, select) and the node metadata
// route, all answered from the running core's controller (the group list
// from the stored subscription when no core runs).
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// GET /api/proxy-groups: the group list; always 200 (possibly []). An
/// empty list with a signed-in account hands a subscription refresh (joined
/// by every list asked for meanwhile) and a second listing on to the
/// outside lane; with that lane full, or the refresh failed, [] stays.
Reply get_proxy_groups(const SharedState& state, const Call& call);

/// POST /api/proxy-groups/select {"group", "name"}: switches the group,
/// records the manual choice and queues the cascade; always 200 once the
/// body reads.
Reply post_proxy_groups_select(const SharedState& state, const Call& call);

/// GET /api/nodes/meta: type, UDP and last delay per proxy; always 200.
Reply get_nodes_meta(const SharedState& state, const Call& call);

}  // namespace zarn::web
