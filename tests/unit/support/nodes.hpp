// The stored entry a posted node becomes, shared by the node tests.
#pragma once

#include "proxy/nodes.hpp"
#include "text/json.hpp"

namespace zarn::testing_support {

inline json::OrderedJson entry_of(const char* posted) {
  return proxy::node_entry(json::Json::parse(posted));
}

}  // namespace zarn::testing_support
