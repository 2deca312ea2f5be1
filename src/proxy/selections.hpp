// The user's saved selector choices ("group_selections.json", with a copy
// in the core's working folder) and the connection-tracking flush that
// follows a change of route.
#pragma once

#include <map>
#include <string>

namespace zarn::proxy {

/// Group name → chosen node name.
using GroupSelections = std::map<std::string, std::string>;

inline constexpr const char* kSelectionsFile = "group_selections.json";
inline constexpr const char* kSelectionsCopy = "/tmp/mihomo/group_selections.json";

/// The first of `config_dir`/group_selections.json and `copy_path` that is a
/// non-empty JSON object of strings; empty when neither is. Never fails.
GroupSelections load_group_selections(const std::string& config_dir,
                                      const std::string& copy_path = kSelectionsCopy);

/// Drops tracked connections to the redirect port and the fake-IP range so
/// they take the new route; does nothing without the conntrack tool.
void flush_conntrack();

}  // namespace zarn::proxy
