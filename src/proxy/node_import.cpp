/*
 * Splices posted nodes into the stored subscription YAML by editing byte ranges of the original
 * text, not by writing the document out again. splice_proxies reads the text once and records its
 * root entries and the spans of group entries, group `proxies` values, rules and sub-rule items.
 * It then collects non-overlapping Edits: the new proxies block, rewritten member lists,
 * retargeted rules and the remembering comment line. For each edit, a Plan records what the result
 * must read back as. apply_edits stitches the edits into the text, check_written reads the result
 * again and refuses it unless it matches the Plan, and import_nodes_json chains parsing, loading,
 * splicing, generation and saving.
 */
#include "proxy/node_import.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "config/engine.hpp"
#include "config/group_search.hpp"
#include "config/rules.hpp"
#include "crypto/storage.hpp"
#include "proxy/core_start.hpp"
#include "proxy/nodes.hpp"
#include "proxy/node_groups.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {

namespace {

using json::OrderedJson;

constexpr std::string_view kProxiesKey = "proxies";
constexpr std::string_view kGroupsKey = "proxy-groups";
constexpr std::string_view kRulesKey = "rules";
constexpr std::string_view kSubRulesKey = "sub-rules";
// GLOBAL targets are left alone by retargeted; DIRECT is the catch-all target when no group
// qualifies.
constexpr std::string_view kGlobal = "GLOBAL";
constexpr std::string_view kDirect = "DIRECT";

// The spans the first read records, by index.
enum SpanPattern : std::size_t {
  // Each value must equal the position of its pattern in span_patterns(), because find_span looks
  // spans up by that index.
  kGroupProxies = 0,
  kGroupEntry = 1,
  kRuleItem = 2,
  kSubRuleItem = 3,
};

// "*" stands for any sequence index. yaml::kAnyKey stands for any mapping key, so a sub-rule item
// span is found by the sub-rule's name as key plus its index.
const std::vector<std::vector<std::string>>& span_patterns() {
  static const std::vector<std::vector<std::string>> patterns = {
      {std::string(kGroupsKey), "*", std::string(kProxiesKey)},
      {std::string(kGroupsKey), "*"},
      {std::string(kRulesKey), "*"},
      {std::string(kSubRulesKey), std::string(yaml::kAnyKey), "*"}};
  return patterns;
}

// Both the first read and the read-back are limited to these root keys.
const std::vector<std::string>& read_keys() {
  static const std::vector<std::string> keys = {std::string(kProxiesKey), std::string(kGroupsKey),
                                                std::string(kRulesKey), std::string(kSubRulesKey)};
  return keys;
}

// "proxies:" and one line per node at `indent` + 2 spaces.
std::string proxies_block(const std::vector<PostedNode>& nodes, std::size_t indent) {
  // An empty list is still written as a flow array, so the read-back finds "proxies" as an array,
  // which check_written requires.
  if (nodes.empty()) return "proxies: []";
  std::string out = "proxies:";
  // Items sit two spaces deeper than the key; a key at column 0 gives items at two spaces.
  const std::string item_indent(indent + 2, ' ');
  for (const PostedNode& node : nodes) {
    out += '\n';
    out += item_indent;
    // The name is written first, so the read-back finds "name" as each item's first key, which
    // check_written demands. `rest` supplies the remaining keys and the closing brace.
    out += "- {name: ";
    yaml::write_flow(OrderedJson(node.name), out);
    out += node.rest;
  }
  return out;
}

// Every name goes through yaml::quote; an empty list yields "[]".
std::string flow_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += yaml::quote(names[i]);
  }
  out += ']';
  return out;
}

// Keeps the anchor of a replaced value, so aliases elsewhere in the text still resolve; for anchor
// "a" this gives "&a ".
std::string anchor_prefix(const yaml::NodeSpan& span) {
  return span.anchor.empty() ? std::string() : "&" + span.anchor + " ";
}

// Replaces bytes [begin, end) of the original text with `text`; begin == end makes it a pure
// insertion.
struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// The names every group and rule may use once the import is done.
struct Names {
  // The views point into the built-in outbounds, the nodes' names and the groups' names, so those
  // must outlive this set.
  std::unordered_set<std::string_view> all;
  bool has(std::string_view name) const { return all.contains(name); }
};

// The first group the catch-all rule may name, as the rules block picks it.
std::string catch_all_target(const std::vector<ImportGroup>& groups) {
  // Groups are tried in document order; the first that is not reserved and may be a rule target
  // wins, else DIRECT.
  for (const ImportGroup& g : groups) {
    if (!config::is_reserved_group(g.name) && config::is_rule_target(g.name)) return g.name;
  }
  return std::string(kDirect);
}

// Orders spans by pattern, mapping key, then index.
bool span_before(const yaml::NodeSpan& a, const yaml::NodeSpan& b) {
  // find_span's binary search relies on exactly this lexicographic order.
  return std::tie(a.pattern, a.key, a.index) < std::tie(b.pattern, b.key, b.index);
}

// `spans` sorted by span_before.
const yaml::NodeSpan* find_span(const std::vector<yaml::NodeSpan>& spans, std::size_t pattern,
                                std::size_t index, std::string_view key = {}) {
  // The search finds the first span not less than (pattern, key, index); it is only correct on
  // spans sorted by span_before, which splice_proxies does right after the first read.
  const auto it = std::partition_point(spans.begin(), spans.end(), [&](const yaml::NodeSpan& s) {
    return std::make_tuple(s.pattern, std::string_view(s.key), s.index) < std::tie(pattern, key, index);
  });
  // A nearest span that differs in any field means no span was recorded for this item.
  if (it == spans.end() || it->pattern != pattern || it->key != key || it->index != index) {
    return nullptr;
  }
  return &*it;
}

// Where the new member list goes for group `i`: over its `proxies` value,
// or, when the list came from a merge key, as a key of its own.
std::optional<Edit> group_edit(std::string_view text, const std::vector<yaml::NodeSpan>& spans,
                               std::size_t i, const std::vector<std::string_view>& members) {
  // The value's span runs from the end of its key to the end of the value. The leading space
  // separates the new list from the colon, and any anchor is kept.
  if (const yaml::NodeSpan* value = find_span(spans, kGroupProxies, i)) {
    return Edit{value->key_end, value->end, " " + anchor_prefix(*value) + flow_list(members)};
  }
  const yaml::NodeSpan* entry = find_span(spans, kGroupEntry, i);
  // An alias entry has its content elsewhere, and an end of 0 gives no place to insert, so the
  // caller fails the import.
  if (entry == nullptr || entry->alias || entry->end == 0) return std::nullopt;
  // For a flow mapping the new key goes just before the closing brace; "{name: G, <<: *b}" becomes
  // "{name: G, <<: *b, proxies: [...]}".
  if (entry->flow) {
    if (text[entry->end - 1] != '}') return std::nullopt;
    return Edit{entry->end - 1, entry->end - 1, ", proxies: " + flow_list(members)};
  }
  // For a block mapping the key goes on a new line at the entry's column, right after its last
  // byte.
  return Edit{entry->end, entry->end,
              "\n" + std::string(entry->column, ' ') + "proxies: " + flow_list(members)};
}

// Keys in document order; the Plan and the read-back are compared with this same list.
std::vector<std::string> root_keys(const yaml::Document& doc) {
  std::vector<std::string> keys;
  keys.reserve(doc.root_entries.size());
  for (const auto& e : doc.root_entries) keys.push_back(e.key);
  return keys;
}

// The edited text: `edits` sorted by position (an insertion before a
// replacement that starts where it stands), none overlapping.
Result<std::string> apply_edits(std::string_view text, std::vector<Edit>& edits) {
  // Sorting by (begin, end) places an insertion at p before a replacement starting at p.
  // stable_sort keeps insertions at the same point in the order they were pushed.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return std::tie(a.begin, a.end) < std::tie(b.begin, b.end);
  });
  // Original size plus all new text: an upper bound, since removed bytes are not subtracted.
  std::size_t size = text.size();
  for (std::size_t k = 0; k < edits.size(); ++k) {
    if (edits[k].end < edits[k].begin || edits[k].end > text.size() ||
        (k > 0 && edits[k].begin < edits[k - 1].end)) {
      return fail("写回订阅 YAML 失败: 改写位置重叠");
    }
    size += edits[k].text.size();
  }
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const Edit& e : edits) {
    // Copies the untouched bytes between the previous edit's end and this edit's start.
    out.append(text.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

// What the written text must read back as.
struct Plan {
  // Root keys in order; a proxies key the splice adds is appended last.
  std::vector<std::string> root_keys;
  // Built in increasing group index, which the groups sink in check_written relies on as it meets
  // groups in document order.
  std::vector<std::pair<std::size_t, std::vector<std::string_view>>> groups;  // by index
  // Rule index paired with the exact rule string expected there.
  std::vector<std::pair<std::size_t, std::string>> rules;
  // Names one item of one sub-rule list and the string it must hold.
  struct SubRule {
    std::string name;
    std::size_t index = 0;
    std::string rule;
  };
  std::vector<SubRule> sub_rules;
  // The groups the single remembering line must list; empty means no such line may remain.
  std::vector<WaitingGroup> waiting;
};

// The written text read back: its proxies and groups are compared item by
// item as the reader meets them (none of the long lists is held as a tree).
Result<void> check_written(std::string_view out, const Plan& plan,
                           const std::vector<PostedNode>& nodes) {
  // These counters and flags are advanced by the item sinks while read_yaml streams the long
  // lists.
  std::size_t proxy = 0;
  bool same_nodes = true;
  std::size_t group = 0;
  auto planned = plan.groups.begin();
  bool same_groups = true;
  yaml::ReadOptions keep;
  keep.keys = read_keys();
  keep.item_sinks.emplace_back(std::string(kProxiesKey), [&](OrderedJson&& item) -> Result<void> {
    // An item fails the match if it is beyond the posted count, is not an object, or does not have
    // "name" as its first key.
    if (proxy >= nodes.size() || !item.is_object() || item.empty() || item.begin().key() != "name") {
      same_nodes = false;
    } else {
      const PostedNode back = posted_node(item);
      // Once false, same_nodes stays false for the rest of the list.
      same_nodes = same_nodes && back.name == nodes[proxy].name && back.rest == nodes[proxy].rest;
    }
    ++proxy;
    return {};
  });
  keep.item_sinks.emplace_back(std::string(kGroupsKey), [&](OrderedJson&& item) -> Result<void> {
    // Every group item advances `group`, but `planned` moves only when its index matches, so
    // unplanned groups are skipped.
    const std::size_t i = group++;
    if (planned == plan.groups.end() || planned->first != i) return {};
    const std::vector<std::string_view>& members = (planned++)->second;
    const OrderedJson* list = nullptr;
    if (item.is_object()) {
      const auto it = item.find(kProxiesKey);
      if (it != item.end()) list = &*it;
    }
    // Members must match in length, order and text, and each must be a string.
    bool same = list != nullptr && list->is_array() && list->size() == members.size();
    for (std::size_t k = 0; same && k < members.size(); ++k) {
      const OrderedJson& m = (*list)[k];
      same = m.is_string() && m.get_ref<const std::string&>() == members[k];
    }
    if (!same) same_groups = false;
    return {};
  });
  auto after = yaml::read_yaml(out, keep);
  if (!after.ok()) return fail("写回订阅 YAML 失败: " + after.error());
  // Comparing the whole key list catches an edit that merged, split or reordered root entries.
  if (!after->root_is_mapping || root_keys(*after) != plan.root_keys) {
    return fail("写回订阅 YAML 失败: 写回后根键发生变化");
  }
  const auto proxies = after->root.find(kProxiesKey);
  // The count check catches a missing or surplus node that the per-item comparison alone would
  // miss.
  if (proxies == after->root.end() || !proxies->is_array() || proxy != nodes.size() || !same_nodes) {
    return fail("写回订阅 YAML 失败: 写回后的节点与提交的不一致");
  }
  // A planned group the reader never reached leaves `planned` short of the end.
  if (planned != plan.groups.end() || !same_groups) {
    return fail("写回订阅 YAML 失败: 写回后的分组成员与预期不一致");
  }
  // A missing rules key reads as an empty list, so any planned rule then fails.
  const OrderedJson empty = OrderedJson::array();
  const auto rules_it = after->root.find(kRulesKey);
  const OrderedJson& rules = rules_it != after->root.end() ? *rules_it : empty;
  for (const auto& [j, rule] : plan.rules) {
    if (!rules.is_array() || j >= rules.size() || rules[j] != rule) {
      return fail("写回订阅 YAML 失败: 写回后的规则与预期不一致");
    }
  }
  const auto subs_it = after->root.find(kSubRulesKey);
  for (const Plan::SubRule& sub : plan.sub_rules) {
    const OrderedJson* list = nullptr;
    if (subs_it != after->root.end() && subs_it->is_object()) {
      const auto it = subs_it->find(sub.name);
      if (it != subs_it->end()) list = &*it;
    }
    if (list == nullptr || !list->is_array() || sub.index >= list->size() ||
        (*list)[sub.index] != sub.rule) {
      return fail("写回订阅 YAML 失败: 写回后的子规则与预期不一致");
    }
  }
  // Exactly one remembering line must exist when groups are remembered and none otherwise, and its
  // groups must equal the plan's.
  const auto lines = find_waiting_lines(out, after->root_entries);
  if (lines.size() != (plan.waiting.empty() ? 0u : 1u) ||
      (!lines.empty() && lines[0].groups != plan.waiting)) {
    return fail("写回订阅 YAML 失败: 写回后的待补节点分组与预期不一致");
  }
  return {};
}

// The rule text of a rules item whose target no longer exists, pointed at
// `target`; nullopt when the item stays as it is. GLOBAL is always a rule
// target; a SUB-RULE names a sub-rule, not a proxy.
std::optional<std::string> retargeted(const OrderedJson& rule, const Names& names,
                                      std::string_view target) {
  // Non-string rule items are never rewritten.
  if (!rule.is_string()) return std::nullopt;
  const std::string& text = rule.get_ref<const std::string&>();
  const config::RuleFields fields = config::split_rule(text);
  // A rule keeps its target when it has none, is a SUB-RULE, targets GLOBAL, or still names a
  // node, group or built-in.
  if (fields.target.empty() || fields.type == "SUB-RULE" || fields.target == kGlobal ||
      names.has(fields.target)) {
    return std::nullopt;
  }
  return config::with_rule_target(text, fields, target);
}

// The replacement keeps the item's anchor and is quoted as a whole.
std::string rule_item(const yaml::NodeSpan& span, const std::string& rule) {
  return anchor_prefix(span) + yaml::quote(rule);
}

// Where the remembering line goes: on the line after the groups' value,
// which is where the generator keeps it.
Edit waiting_insert(std::string_view text, const yaml::RootEntry& groups, std::string line) {
  // The search starts at the groups entry's end offset. If no line break follows, the line is
  // appended with a break on each side.
  const std::size_t eol = text.find('\n', groups.end);
  if (eol == std::string_view::npos) return Edit{text.size(), text.size(), "\n" + line + "\n"};
  return Edit{eol + 1, eol + 1, line + "\n"};
}

}  // namespace

void make_node_names_unique(std::vector<PostedNode>& nodes, const std::vector<std::string>& taken) {
  std::unordered_set<std::string> used(taken.begin(), taken.end());
  for (std::string_view b : config::kBuiltInOutbounds) used.emplace(b);
  // Suffixes continue per base name, so three nodes "A" with "A" taken become "A 2", "A 3" and "A
  // 4" without retrying from 2; a candidate that is itself taken is skipped.
  std::unordered_map<std::string, unsigned> next;  // per base name: the next suffix to try
  for (PostedNode& node : nodes) {
    std::string name = std::move(node.name);
    // The default name is substituted before the check, so it gets suffixes like any other name.
    if (name.empty()) name = kDefaultNodeName;
    if (used.contains(name)) {
      unsigned& k = next.try_emplace(name, 2).first->second;
      std::string candidate;
      do {
        candidate = name + " " + std::to_string(k++);
      } while (used.contains(candidate));
      name = std::move(candidate);
    }
    // Recording each final name keeps later nodes from reusing it.
    used.insert(name);
    node.name = std::move(name);
  }
}

Result<std::string> splice_proxies(std::string_view subscription, std::vector<PostedNode>& nodes) {
  yaml::ReadOptions first;
  first.keys = read_keys();
  // From each old proxies entry only its name is kept; change.old_names needs nothing else.
  first.item_keys = {{std::string(kProxiesKey), {"name"}}};
  first.plain_text = true;
  // Spans are recorded only for group entries, their `proxies` values, rule items and sub-rule
  // items.
  first.spans = span_patterns();
  auto before = yaml::read_yaml(subscription, first);
  if (!before.ok()) return fail("订阅 YAML 解析失败，未保存节点: " + before.error());
  std::sort(before->spans.begin(), before->spans.end(), span_before);
  if (!before->root_is_mapping) return fail("订阅 YAML 根节点必须是对象");
  const std::string_view trimmed = text::trim(subscription);
  // A mapping root with no entries but non-blank text other than "{}" is a one-line flow root,
  // which cannot be edited entry by entry.
  if (before->root_entries.empty() && !trimmed.empty() && trimmed != "{}") {
    return fail("写回订阅 YAML 失败: 不支持单行 {…} 形式的根对象");
  }

  std::vector<ImportGroup> groups = read_import_groups(before->root);
  std::vector<std::string> taken;
  taken.reserve(groups.size() + 1);
  for (const ImportGroup& g : groups) taken.push_back(g.name);
  // The start adds the service probes' group under this name.
  taken.emplace_back(kProbeGroup);
  make_node_names_unique(nodes, taken);

  Names names;
  for (std::string_view b : config::kBuiltInOutbounds) names.all.insert(b);
  for (const PostedNode& node : nodes) names.all.insert(node.name);
  for (const ImportGroup& g : groups) names.all.insert(g.name);

  // old_names, new_names and waiting are filled below before plan_group reads them.
  NodeChange change{nodes, {}, {}, {}};
  if (const auto old_list = before->root.find(kProxiesKey);
      old_list != before->root.end() && old_list->is_array()) {
    for (const OrderedJson& entry : *old_list) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      if (name != entry.end() && name->is_string()) {
        change.old_names.insert(name->get_ref<const std::string&>());
      }
    }
  }
  for (const PostedNode& node : nodes) change.new_names.insert(node.name);
  const std::vector<WaitingLine> waiting_lines =
      find_waiting_lines(subscription, before->root_entries);
  for (const WaitingLine& line : waiting_lines) {
    // try_emplace keeps the first remembered entry per group; the pointers refer into
    // waiting_lines, which lives to the end of the function.
    for (const WaitingGroup& w : line.groups) change.waiting.try_emplace(w.group, &w);
  }

  Plan plan;
  plan.root_keys = root_keys(*before);
  std::vector<Edit> edits;
  const yaml::RootEntry* old = nullptr;
  const yaml::RootEntry* groups_entry = nullptr;
  for (const auto& e : before->root_entries) {
    if (e.key == kProxiesKey) old = &e;
    if (e.key == kGroupsKey) groups_entry = &e;
  }
  // Three cases follow. An existing proxies entry is replaced in place at its column. A bare "{}"
  // root is replaced entirely. Otherwise the block is appended, with a line break added first when
  // the text lacks one, so "a: 1" becomes "a: 1\nproxies: ...\n".
  if (old != nullptr) {
    edits.push_back({old->begin, old->end, proxies_block(nodes, old->column)});
  } else if (trimmed == "{}") {
    edits.push_back({0, subscription.size(), proxies_block(nodes, 0) + "\n"});
    plan.root_keys.emplace_back(kProxiesKey);
  } else {
    std::string tail = subscription.empty() || subscription.back() == '\n' ? "" : "\n";
    edits.push_back({subscription.size(), subscription.size(), tail + proxies_block(nodes, 0) + "\n"});
    plan.root_keys.emplace_back(kProxiesKey);
  }

  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Groups without a member list are not touched.
    if (!groups[i].has_list) continue;
    GroupPlan group = plan_group(groups[i], names.all, change);
    if (group.waiting) plan.waiting.push_back(std::move(*group.waiting));
    if (!group.members) continue;
    auto edit = group_edit(subscription, before->spans, i, *group.members);
    // A group that needs new members but offers no place to write them stops the whole import.
    if (!edit) return fail("写回订阅 YAML 失败: 无法改写分组 " + groups[i].name + " 的成员");
    edits.push_back(std::move(*edit));
    plan.groups.emplace_back(i, std::move(*group.members));
  }

  // One remembering line at most: the first one found is rewritten in
  // place, any other removed with its line break.
  for (std::size_t k = 0; k < waiting_lines.size(); ++k) {
    // Only the first line is rewritten, and only while groups are remembered; every other line is
    // removed up to `line.next`, including its break.
    const WaitingLine& line = waiting_lines[k];
    if (k == 0 && !plan.waiting.empty()) {
      edits.push_back({line.begin, line.end, waiting_line(plan.waiting)});
    } else {
      edits.push_back({line.begin, line.next, ""});
    }
  }
  if (waiting_lines.empty() && !plan.waiting.empty() && groups_entry != nullptr) {
    edits.push_back(waiting_insert(subscription, *groups_entry, waiting_line(plan.waiting)));
  }

  // Taken from the groups as read, before any member list changes.
  const std::string target = catch_all_target(groups);
  const auto rules = before->root.find(kRulesKey);
  if (rules != before->root.end() && rules->is_array()) {
    for (std::size_t j = 0; j < rules->size(); ++j) {
      auto rewritten = retargeted((*rules)[j], names, target);
      if (!rewritten) continue;
      // Rule j's span is looked up by its index; a retargeted rule with no recorded span fails the
      // import.
      const yaml::NodeSpan* span = find_span(before->spans, kRuleItem, j);
      if (span == nullptr) return fail("写回订阅 YAML 失败: 无法改写第 " + std::to_string(j + 1) + " 条规则");
      edits.push_back({span->begin, span->end, rule_item(*span, *rewritten)});
      plan.rules.emplace_back(j, std::move(*rewritten));
    }
  }
  const auto subs = before->root.find(kSubRulesKey);
  if (subs != before->root.end() && subs->is_object()) {
    for (const auto& [name, list] : subs->items()) {
      if (!list.is_array()) continue;
      for (std::size_t j = 0; j < list.size(); ++j) {
        auto rewritten = retargeted(list[j], names, target);
        if (!rewritten) continue;
        // Sub-rule items are looked up by the sub-rule's name and index.
        const yaml::NodeSpan* span = find_span(before->spans, kSubRuleItem, j, name);
        if (span == nullptr) {
          return fail("写回订阅 YAML 失败: 无法改写子规则 " + name + " 的第 " + std::to_string(j + 1) +
                      " 条规则");
        }
        edits.push_back({span->begin, span->end, rule_item(*span, *rewritten)});
        plan.sub_rules.push_back({name, j, std::move(*rewritten)});
      }
    }
  }

  auto out = apply_edits(subscription, edits);
  if (!out.ok()) return out;
  // The new texts are in `out` now; the read-back need not meet them twice.
  std::vector<Edit>().swap(edits);
  // Any mismatch in the read-back fails the import, so no text is returned.
  if (auto checked = check_written(*out, plan, nodes); !checked.ok()) return fail(checked.error());
  return out;
}

Result<void> import_nodes_json(std::string_view body, const ProxyManager& manager,
                               const config::HelperSettings& settings) {
  auto nodes = parse_posted_nodes(body);
  if (!nodes.ok()) return fail(nodes.error());
  // The subscription is loaded only after the posted body has parsed.
  auto text = crypto::load_subscription(manager.data_dir);
  if (!text.ok()) return fail(text.error());
  auto merged = splice_proxies(*text, *nodes);
  if (!merged.ok()) return fail(merged.error());
  // Each step frees what the next no longer needs: a long list is alive in
  // at most two forms at once.
  std::string().swap(*text);
  std::vector<PostedNode>().swap(*nodes);
  // What is saved is the configuration generated from the spliced text, not the spliced text
  // itself.
  std::string config = config::generate_mihomo_config(*merged, settings);
  std::string().swap(*merged);
  return crypto::save_subscription(manager.data_dir, config);
}

}  // namespace zarn::proxy
