// Finds the first proxy group of a subscription that the catch-all rule may
// point at, reading the `proxy-groups` section line by line the way the
// core's YAML reader sees it. A group whose name cannot be read with
// certainty, or cannot stand in a rule, is passed over, so the result
// always names a real group the core finds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarn::config {

/// Search state; feed it the subscription's kept lines in order, then call
/// finish_group_search.
struct GroupSearch {
  bool found = false;
  std::string name;  // valid once found

  /// The root key whose items are read.
  std::string_view section = "proxy-groups";
  /// When set, the search never stops: every item name it reads with
  /// certainty goes here (reserved names and names no rule can hold too),
  /// or only those in `only` when that is set (a name spelled with escapes
  /// may then be missed). With `section` "proxies" it gathers node names.
  std::unordered_set<std::string>* names = nullptr;
  const std::unordered_set<std::string>* only = nullptr;

  // Reading state (internal).
  bool in_groups = false;
  int item_indent = -1;  // column of the section's "-" items
  int key_col = -1;      // column of the current item's keys; -1: not read
  std::optional<std::string> pending;  // a plain name that might continue
  struct Block {
    bool active = false;
    bool folded = false;
    char chomp = ' ';  // '-', '+' or ' ' (clip)
    int parent = 0;    // column of the name key
    int indent = 0;    // content column; 0 until the first content line
    std::vector<std::string> lines;
  } block;
};

/// Feeds the next line (split at line breaks, no break characters).
void feed_group_search(GroupSearch& search, std::string_view line);

/// Ends the input: a name still being read is decided.
void finish_group_search(GroupSearch& search);

/// True when a rule can name `name` as its target: the core splits rules
/// at commas and trims spaces off each field, so a name holding a comma or
/// starting or ending with a space can never be read back from a rule.
bool is_rule_target(std::string_view name);

/// True for GLOBAL, DIRECT and REJECT in any ASCII case: built into the
/// core, never a catch-all target of the subscription's own.
bool is_reserved_group(std::string_view name);

}  // namespace zarn::config
