// Which proxy groups hold the nodes through node imports: a group's member
// list after an import, and the groups an import left without any node,
// remembered in the stored configuration itself (one comment line the core
// never reads), so that the nodes of a later import join them again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proxy/nodes.hpp"
#include "text/json.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {

/// One entry of a subscription's "proxy-groups", as the import needs it.
struct ImportGroup {
  std::string name;
  std::vector<std::string> members;  // its `proxies` list, as texts
  bool has_list = false;             // `proxies` is a list
  bool has_use = false;              // `use` names at least one provider
};

/// The groups of a document's root (read with plain scalars kept as text);
/// empty when "proxy-groups" is missing or no list. Names and members are
/// texts as the core's string fields read them.
std::vector<ImportGroup> read_import_groups(const json::OrderedJson& root);

/// One group waiting for nodes: where in its member list they go, and
/// whether its only member DIRECT merely stands in for them.
struct WaitingGroup {
  std::string group;
  std::size_t at = 0;
  bool placeholder = false;

  bool operator==(const WaitingGroup&) const = default;
};

/// What an import changes about the nodes: the new ones, the old and new
/// names (views that must outlive it) and the groups an earlier import
/// left waiting for nodes.
struct NodeChange {
  const std::vector<PostedNode>& nodes;
  std::unordered_set<std::string_view> old_names;
  std::unordered_set<std::string_view> new_names;
  std::unordered_map<std::string_view, const WaitingGroup*> waiting;
};

struct GroupPlan {
  /// The member list after the import, or nullopt when the group keeps its
  /// own. The names point into the group and the nodes (a group may list
  /// every node: a long list costs its views, not copies).
  std::optional<std::vector<std::string_view>> members;
  /// Set when the group holds the nodes but the import leaves none.
  std::optional<WaitingGroup> waiting;
};

/// A group holds the nodes when it lists a name the import removes (one
/// not in `names`: the new nodes, the groups and the built-ins), when it
/// lists every old node, or when an import left it waiting for nodes. Such
/// a group lists every new node afterwards: the ones it lacks go where the
/// first removed name stood, else where the import that emptied it left
/// them, else after its last node; a DIRECT that only stood in for the
/// nodes gives way to them. Left with no member and no `use`, it gets
/// DIRECT.
GroupPlan plan_group(const ImportGroup& g, const std::unordered_set<std::string_view>& names,
                     const NodeChange& change);

/// A remembering line found in a text: its bytes (without the line break),
/// where the next line starts (past the break, CR LF included) and the
/// groups it names.
struct WaitingLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  std::vector<WaitingGroup> groups;
};

/// The remembering lines of `text`: comment lines at column 0 outside
/// every root entry (`entries`, the text's root keys as the YAML reader
/// found them) that carry the marker and a list that reads in full.
/// Anything else, a look-alike inside a quoted value included, is no such
/// line.
std::vector<WaitingLine> find_waiting_lines(std::string_view text,
                                            const std::vector<yaml::RootEntry>& entries);

/// The remembering line for `groups` (no line break): the marker, then the
/// groups as ASCII-only JSON, so no character of a group name can end the
/// comment early.
std::string waiting_line(const std::vector<WaitingGroup>& groups);

}  // namespace zarn::proxy
