/*
 * Works out how each proxy group's member list changes when a node import replaces the nodes, and
 * reads and writes the comment line that remembers the groups left waiting for nodes.
 * read_import_groups turns the "proxy-groups" entry into ImportGroups, and plan_group decides each
 * group's new members and whether it must wait. waiting_line writes the WaitingGroups as a marked
 * line of JSON, and find_waiting_lines reads them back on a later import. The views in a GroupPlan
 * point into the ImportGroup and the posted nodes, which must outlive the plan.
 */
#include "proxy/node_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "text/json.hpp"

namespace zarn::proxy {

namespace {

using json::OrderedJson;

constexpr std::string_view kDirect = "DIRECT";
// The trailing space belongs to the marker, and a line counts only when it starts with the whole
// marker at column 0.
constexpr std::string_view kMarker = "#zarn-helper:groups-awaiting-nodes ";

// The groups a marked line's list names, or nullopt when it is not one.
std::optional<std::vector<WaitingGroup>> read_list(std::string_view payload) {
  auto doc = json::parse_strict(payload);
  if (!doc.ok() || !doc->value.is_array()) return std::nullopt;
  std::vector<WaitingGroup> groups;
  groups.reserve(doc->value.size());
  for (const json::Json& item : doc->value) {
    if (!item.is_object() || item.size() != 3) return std::nullopt;
    const auto group = item.find("group");
    const auto at = item.find("at");
    const auto placeholder = item.find("placeholder");
    if (group == item.end() || !group->is_string() || at == item.end() ||
        !at->is_number_unsigned() || placeholder == item.end() || !placeholder->is_boolean()) {
      return std::nullopt;
    }
    // Past the end of any member list is the end: a place beyond size_t
    // (32 bits on the router) must not wrap round to a small one.
    const auto place = at->get<std::uint64_t>();
    const std::size_t clamped = place > std::numeric_limits<std::size_t>::max()
                                    ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(place);
    groups.push_back({group->get<std::string>(), clamped, placeholder->get<bool>()});
  }
  return groups;
}

// A scalar as the core's string fields read it; empty for collections.
std::string text_of(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_structured()) return {};
  return v.dump();
}

}  // namespace

std::vector<ImportGroup> read_import_groups(const OrderedJson& root) {
  std::vector<ImportGroup> groups;
  const auto it = root.find("proxy-groups");
  if (it == root.end() || !it->is_array()) return groups;
  groups.reserve(it->size());
  // An entry that is not an object still gives an ImportGroup, with no name and no members, so the
  // result has one item for each entry.
  for (const OrderedJson& entry : *it) {
    ImportGroup g;
    if (entry.is_object()) {
      if (const auto name = entry.find("name"); name != entry.end()) g.name = text_of(*name);
      if (const auto list = entry.find("proxies"); list != entry.end() && list->is_array()) {
        g.has_list = true;
        for (const OrderedJson& m : *list) g.members.push_back(text_of(m));
      }
      if (const auto use = entry.find("use"); use != entry.end()) {
        // A `use` counts when it is a non-empty list or any value other than null, such as a
        // single provider name.
        g.has_use = use->is_array() ? !use->empty() : !use->is_null();
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

GroupPlan plan_group(const ImportGroup& g, const std::unordered_set<std::string_view>& names,
                     const NodeChange& change) {
  GroupPlan plan;
  std::vector<std::string_view> kept;
  kept.reserve(g.members.size());
  std::optional<std::size_t> first_lost;
  std::unordered_set<std::string_view> old_listed;
  // first_lost is the position in `kept` where the first removed name stood. Example: members [A,
  // old1, old2, B], with A and B in `names`, give kept [A, B] and first_lost 1; new nodes n1 and
  // n2 then make [A, n1, n2, B].
  for (const std::string& m : g.members) {
    if (change.old_names.contains(m)) old_listed.insert(m);
    if (names.contains(m)) {
      kept.push_back(m);
    } else if (!first_lost) {
      first_lost = kept.size();
    }
  }
  const auto it = change.waiting.find(g.name);
  const WaitingGroup* waited = it != change.waiting.end() ? it->second : nullptr;
  // A group listing every old node holds the nodes even when none of them is removed. An import
  // with no old nodes never counts here.
  const bool every_old = !change.old_names.empty() && old_listed.size() == change.old_names.size();
  // A group touched by none of the three cases gets an empty plan and keeps its own list.
  if (!first_lost && waited == nullptr && !every_old) return plan;

  const bool stand_in =
      waited != nullptr && waited->placeholder && kept.size() == 1 && kept[0] == kDirect;
  const bool drop_stand_in = stand_in && !change.nodes.empty();
  if (drop_stand_in) kept.clear();
  // Places are in what the list keeps: a stand-in given way leaves none,
  // whatever the old list or the remembering line (outside input) said.
  std::size_t at = kept.size();
  if (first_lost) {
    at = std::min(*first_lost, kept.size());
  } else if (waited != nullptr) {
    at = std::min(waited->at, kept.size());
  } else {
    // With no removed name and no remembered place, the new nodes go after the last member that is
    // a new node, else at the end of the list.
    for (std::size_t k = kept.size(); k > 0; --k) {
      if (change.new_names.contains(kept[k - 1])) {
        at = k;
        break;
      }
    }
  }
  const std::unordered_set<std::string_view> listed(kept.begin(), kept.end());
  std::vector<std::string_view> added;
  for (const PostedNode& node : change.nodes) {
    if (!listed.contains(node.name)) added.push_back(node.name);
  }
  // The group would end with no member and no provider, so DIRECT is added after the insert and
  // the group waits with placeholder set.
  const bool placed = kept.empty() && added.empty() && !g.has_use;
  // A group waits only when the import posts no nodes; with nodes it simply gets them.
  if (change.nodes.empty()) plan.waiting = WaitingGroup{g.name, at, placed || stand_in};
  if (!first_lost && !drop_stand_in && added.empty()) return plan;
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  if (placed) kept.emplace_back(kDirect);
  plan.members = std::move(kept);
  return plan;
}

std::vector<WaitingLine> find_waiting_lines(std::string_view text,
                                            const std::vector<yaml::RootEntry>& entries) {
  std::vector<WaitingLine> found;
  std::size_t entry = 0;  // entries are in text order
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (line.starts_with(kMarker)) {
      while (entry < entries.size() && entries[entry].end <= begin) ++entry;
      const bool inside = entry < entries.size() && entries[entry].begin <= begin;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!inside) {
        if (auto groups = read_list(line.substr(kMarker.size()))) {
          // Past the LF when there is one; a last line without a break gives the text's end.
          const std::size_t next = std::min(end + 1, text.size());
          found.push_back({begin, begin + line.size(), next, std::move(*groups)});
        }
      }
    }
    begin = end + 1;
  }
  return found;
}

// Written with ensure_ascii and the replace error handler, so invalid UTF-8 in a group name
// becomes a replacement character instead of failing the dump.
std::string waiting_line(const std::vector<WaitingGroup>& groups) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const WaitingGroup& g : groups) {
    list.push_back({{"group", g.group}, {"at", g.at}, {"placeholder", g.placeholder}});
  }
  return std::string(kMarker) +
         list.dump(-1, ' ', true, json::OrderedJson::error_handler_t::replace);
}

}  // namespace zarn::proxy
