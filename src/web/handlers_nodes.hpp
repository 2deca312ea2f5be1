// Handlers of the node routes: the node list (no server data ever leaves),
// node import (with a core restart when the proxy is on) and delay tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace zarn::web {

/// What a delay-test body asks for.
struct PingPlan {
  enum class Kind { kAllNodes, kNames, kGroup } kind = Kind::kAllNodes;
  std::vector<std::string> names;  // kNames: in body order, DIRECT and REJECT dropped
  std::string group;               // kGroup
};

/// Reads a delay-test body: {"group": non-empty text} wins over
/// {"names": [..]}, which wins over {"name": text}; anything else (empty,
/// not JSON, other values) tests every real node.
PingPlan ping_plan(std::string_view body);

/// GET /api/nodes: {id, key, name, type} per node; always 200.
Reply get_nodes(const SharedState& state, const Call& call);

/// POST /api/nodes: imports the posted node list; 200 envelope, 400 with
/// the import's error, 500 with a restart's error.
Reply post_nodes(const SharedState& state, const Call& call);

/// POST /api/nodes/ping: {name: delay ms or -1}; always 200.
Reply post_nodes_ping(const SharedState& state, const Call& call);

}  // namespace zarn::web
