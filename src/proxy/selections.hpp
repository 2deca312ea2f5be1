// The user's saved selector choices ("group_selections.json", with a copy
// in the core's working folder) and the connection-tracking flush that
// follows a change of route.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sys/result.hpp"

namespace zarn::proxy {

/// Group name → chosen node name.
using GroupSelections = std::map<std::string, std::string>;

inline constexpr const char* kSelectionsFile = "group_selections.json";
inline constexpr const char* kSelectionsCopy = "/tmp/mihomo/group_selections.json";
/// Largest selections file read back, in bytes; no larger one is written.
inline constexpr std::size_t kMaxSelectionsBytes = 1u << 20;

/// The groups whose saved choices stay when the file needs room (the
/// stored subscription's groups); asked only then.
using HeldGroups = std::function<std::vector<std::string>()>;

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

/// Ties a merge to the order of the owner's choices; both run under the
/// merge's lock, so nothing is stored between the one and the other.
struct MergeOrder {
  /// Pairs whose group this refuses are left out; with none left, nothing
  /// is read or written.
  std::function<bool(const std::string& group)> keep;
  /// Runs once the primary file holds the result.
  std::function<void()> stored;
};

/// Sets each (group, node) pair in the saved selections and replaces both
/// files with the result, compact. The files list the choices oldest
/// first: a group chosen again moves to the end (a later pair wins). When
/// the result would pass kMaxSelectionsBytes, the oldest choices for groups
/// that neither `held` names nor `pairs` sets, GLOBAL aside, give way
/// (logged). A file that can't be read is first set aside (as above) and
/// the choices are taken from the other. The copy is written only after
/// the primary file, so it never holds a choice the primary refused; its
/// folder is created when missing and written only when safe; a link there
/// is replaced, never followed. One merge runs at a time. Fails when the
/// primary file was not written (then neither is the copy): the result
/// still too large, the file unreadable and not set aside (left as it is),
/// or the write failing; "保存节点选择失败: …".
Result<void> merge_group_selections(const std::string& config_dir,
                                    const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::string& copy_path = kSelectionsCopy,
                                    const HeldGroups& held = {}, const MergeOrder& order = {});

/// Drops tracked connections to the redirect port and the fake-IP range so
/// they take the new route; does nothing without the conntrack tool.
void flush_conntrack();

}  // namespace zarn::proxy
