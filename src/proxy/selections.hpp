// The user's saved selector choices ("group_selections.json", with a copy
// in the core's working folder) and the connection-tracking flush that
// follows a change of route.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarn::proxy {

/// Group name → chosen node name.
using GroupSelections = std::map<std::string, std::string>;

inline constexpr const char* kSelectionsFile = "group_selections.json";
inline constexpr const char* kSelectionsCopy = "/tmp/mihomo/group_selections.json";

/// The first of `config_dir`/group_selections.json and `copy_path` that is a
/// non-empty JSON object of strings; empty when neither is. The copy is read
/// only from a safe folder (is_safe_work_dir) and never through a link.
/// Never fails.
GroupSelections load_group_selections(const std::string& config_dir,
                                      const std::string& copy_path = kSelectionsCopy);

/// Moves each selections file (the one in `config_dir`, and the copy when
/// its folder is safe) that exists but can't be read as a JSON object of
/// strings to "<name>.bad" (or "<name>.bad.<unix time>" when that is taken;
/// nothing is ever replaced), so no later save overwrites the choices it may
/// still hold. Logs a warning per file; returns those texts. Serialised with
/// merge_group_selections.
std::vector<std::string> set_aside_unreadable_selections(
    const std::string& config_dir, const std::string& copy_path = kSelectionsCopy);

/// Sets each (group, node) pair in the saved selections (a later pair wins)
/// and replaces both files with the result, compact, keys in byte order.
/// A file that can't be read is first set aside (as above) and the choices
/// are taken from the other; a file that could not be set aside is left as
/// it is, and a result too large to be read back is not written (both
/// logged). The copy's folder is created when missing and written only when
/// safe; a link there is replaced, never followed. One merge runs at a time.
void merge_group_selections(const std::string& config_dir,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& copy_path = kSelectionsCopy);

/// Drops tracked connections to the redirect port and the fake-IP range so
/// they take the new route; does nothing without the conntrack tool.
void flush_conntrack();

}  // namespace zarn::proxy
