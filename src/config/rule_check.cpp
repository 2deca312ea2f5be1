/*
 * Decides whether the core would load a rule from the settings. rule_refusal splits the rule,
 * checks its target against the built-ins or the names from rule_names_of, and then hands the type
 * and payload to body_refusal. body_refusal and condition_refusal call each other to walk the
 * bracketed conditions of logic rules and SUB-RULE. rule_names_of collects node and group names
 * through the YAML reader's item sinks, and the rule-provider and sub-rule keys from the parsed
 * root. The settings-level functions walk both rule lists with for_each_settings_rule and apply
 * rule_refusal or rule_needs_names to each rule.
 */
#include "config/rule_check.hpp"

#include <array>
#include <optional>
#include <vector>

#include "config/rule_payload.hpp"
#include "config/rules.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::config {
namespace {

// Rule types the core knows.
constexpr std::array<std::string_view, 38> kRuleTypes = {
    "DOMAIN",          "DOMAIN-SUFFIX",         "DOMAIN-KEYWORD",        "DOMAIN-REGEX",
    "DOMAIN-WILDCARD", "GEOSITE",               "GEOIP",                 "SRC-GEOIP",
    "IP-ASN",          "SRC-IP-ASN",            "IP-CIDR",               "IP-CIDR6",
    "SRC-IP-CIDR",     "IP-SUFFIX",             "SRC-IP-SUFFIX",         "SRC-PORT",
    "DST-PORT",        "IN-PORT",               "DSCP",                  "PROCESS-NAME",
    "PROCESS-PATH",    "PROCESS-NAME-REGEX",    "PROCESS-PATH-REGEX",    "PROCESS-NAME-WILDCARD",
    "PROCESS-PATH-WILDCARD", "NETWORK",         "UID",                   "IN-TYPE",
    "IN-USER",         "IN-NAME",               "SRC-MAC",               "DST-MAC",
    "SUB-RULE",        "AND",                   "OR",                    "NOT",
    "RULE-SET",        "MATCH"};

// Linear scan with exact, case-sensitive comparison; it serves both kRuleTypes and
// kBuiltInOutbounds.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

// Targets built into the core: its outbounds and GLOBAL.
bool built_in_target(std::string_view s) { return s == "GLOBAL" || listed(kBuiltInOutbounds, s); }

bool is_logic(std::string_view type) { return type == "AND" || type == "OR" || type == "NOT"; }

// Nested logic rules deeper than this are refused: the check recurses.
constexpr int kMaxLogicDepth = 32;

// Declared ahead because condition_refusal and body_refusal recurse into each other.
std::string body_refusal(std::string_view type, std::string_view payload, const RuleNames& names,
                         int depth);

// One condition inside a logic rule's (or a SUB-RULE's) brackets. The core
// splits it at its first comma and takes the type before it exactly as
// written: no trimming and no upper-casing, unlike a rule's own type.
std::string condition_refusal(std::string_view text, const RuleNames& names, int depth) {
  // A condition without a comma is refused here, before split_condition ever sees it.
  if (text.find(',') == std::string_view::npos) {
    return "逻辑规则的条件格式无效：(" + std::string(text) + ") 应写作 (类型,内容)";
  }
  const RuleFields condition = split_condition(text);
  // What the type would be at the top level of a rule.
  const std::string meant = split_rule(condition.type).type;
  if (meant.empty()) return "逻辑规则的条件格式无效";
  if (meant == "MATCH" || meant == "SUB-RULE") return "逻辑规则的条件中不能使用 " + meant + " 规则";
  if (condition.type != meant && listed(kRuleTypes, meant)) {
    return "逻辑规则的条件类型 " + text::debug_quote(condition.type) +
           " 无效：条件中的类型须原样写作大写、不带空格，应写作 " + meant;
  }
  return body_refusal(condition.type, condition.payload, names, depth + 1);
}

// Type, payload and rule-set checks of a rule's body, logic rules' and
// SUB-RULE's conditions included, in the core's words where it has them.
std::string body_refusal(std::string_view type, std::string_view payload, const RuleNames& names,
                         int depth) {
  // The type is compared as passed, so a condition's raw type must match the list exactly.
  if (!listed(kRuleTypes, type)) return "不支持的规则类型 " + std::string(type);
  // No check for an empty payload: the core loads "DOMAIN-SUFFIX,,DIRECT";
  // the types whose payload must read as something refuse "" below.
  if (type == "MATCH") return {};
  if (std::string why = payload_refusal(type, payload); !why.empty()) return why;
  // Rule-set names are checked only once a subscription has been read (names.known).
  if (type == "RULE-SET" && names.known && !names.rule_sets.contains(std::string(payload))) {
    return "规则集 " + std::string(payload) + " 不存在（订阅中没有这个 rule-providers 条目）";
  }
  if (type == "SUB-RULE") {
    // The core reads the payload as the one condition in brackets.
    const std::string bracketed = "(" + std::string(payload) + ")";
    const auto conditions = logic_conditions(bracketed);
    if (!conditions || conditions->size() != 1) {
      return "SUB-RULE 规则的条件必须且只能是一个规则，如 (NETWORK,tcp)";
    }
    // Passes the same depth; condition_refusal adds one before recursing.
    return condition_refusal(conditions->front(), names, depth);
  }
  if (!is_logic(type)) return {};
  const auto conditions = logic_conditions(payload);
  // Depth is tested after the brackets parse, so nesting deeper than kMaxLogicDepth is refused and
  // the recursion stays bounded.
  if (!conditions || depth > kMaxLogicDepth) return "逻辑规则的条件格式无效";
  if (type == "NOT" && conditions->size() != 1) return "NOT 规则必须且只能有一个条件";
  for (std::string_view condition : *conditions) {
    if (std::string why = condition_refusal(condition, names, depth); !why.empty()) return why;
  }
  return {};
}

}  // namespace

RuleNames rule_names_of(std::string_view subscription,
                        const std::unordered_set<std::string>* only_targets) {
  RuleNames names;
  yaml::ReadOptions options;
  options.keys = {"proxies", "proxy-groups", "rule-providers", "sub-rules"};
  options.plain_text = true;
  // Each node and group is handed over as the reader meets it: memory
  // follows the names kept, not the lists.
  for (const char* list : {"proxies", "proxy-groups"}) {
    options.item_keys.push_back({list, {"name"}});
    // Entries that are not objects, or lack a string name, are skipped without error. With
    // only_targets set, names outside it are not kept.
    options.item_sinks.emplace_back(list, [&](json::OrderedJson&& entry) -> Result<void> {
      if (!entry.is_object()) return {};
      const auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) return {};
      std::string text = name->get<std::string>();
      if (only_targets == nullptr || only_targets->contains(text)) names.targets.insert(std::move(text));
      return {};
    });
  }
  auto doc = yaml::read_yaml(subscription, options);
  // An unreadable or non-mapping document yields a fresh RuleNames with known false, throwing away
  // any targets already collected. Later checks then skip every name test.
  if (!doc.ok() || !doc->root_is_mapping) return RuleNames{};
  names.known = true;
  for (auto [key, set] : {std::pair{"rule-providers", &names.rule_sets},
                          std::pair{"sub-rules", &names.sub_rules}}) {
    const auto it = doc->root.find(key);
    if (it == doc->root.end() || !it->is_object()) continue;
    // Only the keys are kept; the values of providers and sub-rules are not examined.
    for (const auto& [name, value] : it->items()) set->insert(name);
  }
  return names;
}

std::string rule_refusal(std::string_view rule, const RuleNames& names) {
  const RuleFields fields = split_rule(rule);
  // An empty target means the rule had too few fields to split.
  if (fields.target.empty()) return "规则格式无效（至少需要类型、内容和目标三项，MATCH 需要两项）";
  // A SUB-RULE's target names a sub-rule, so it is looked up in sub_rules rather than targets, and
  // built-ins do not exempt it.
  if (fields.type == "SUB-RULE") {
    if (names.known && !names.sub_rules.contains(fields.target)) {
      return "子规则 " + fields.target + " 不存在（订阅中没有这个 sub-rules 条目）";
    }
  } else if (!built_in_target(fields.target) && names.known &&
             !names.targets.contains(fields.target)) {
    return "目标 " + fields.target + " 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标";
  }
  return body_refusal(fields.type, fields.payload, names, 0);
}

bool rule_needs_names(std::string_view rule) {
  RuleNames none;
  none.known = true;
  // The first call skips name checks (known false). The second treats every non-built-in name as
  // missing (known true, empty sets). "DOMAIN,a.com,HK" passes the first and fails the second,
  // giving true. "DOMAIN,a.com,DIRECT" passes both, giving false.
  return rule_refusal(rule, RuleNames{}).empty() && !rule_refusal(rule, none).empty();
}

bool any_stale_rule(const HelperSettings& settings, const RuleNames& names) {
  bool stale = false;
  for_each_settings_rule(settings, [&](bool, std::size_t, const std::string& rule) {
    // Once stale is true, the || skips checking the remaining rules.
    stale = stale || (rule_needs_names(rule) && !rule_refusal(rule, names).empty());
  });
  return stale;
}

bool any_refused_rule(const HelperSettings& settings, const RuleNames& names) {
  bool refused = false;
  for_each_settings_rule(settings, [&](bool, std::size_t, const std::string& rule) {
    refused = refused || !rule_refusal(rule, names).empty();
  });
  return refused;
}

std::vector<LeftOutRule> drop_refused_rules(HelperSettings& settings, const RuleNames& names) {
  std::vector<LeftOutRule> out;
  // Drops are marked by index during the walk and erased afterwards, so the indices handed to the
  // callback stay valid throughout.
  std::vector<bool> drop_prepend(settings.prepend_rules.size());
  std::vector<bool> drop_append(settings.append_rules.size());
  for_each_settings_rule(settings, [&](bool prepend, std::size_t i, const std::string& rule) {
    std::string why = rule_refusal(rule, names);
    if (why.empty()) return;
    (prepend ? drop_prepend : drop_append)[i] = true;
    out.push_back({prepend, rule, std::move(why)});
  });
  const auto erase_marked = [](std::vector<std::string>& list, const std::vector<bool>& marked) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (marked[i]) continue;
      // In-place compaction that keeps the surviving rules in their order.
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.resize(kept);
  };
  // When nothing was refused, both lists are left untouched.
  if (!out.empty()) {
    erase_marked(settings.prepend_rules, drop_prepend);
    erase_marked(settings.append_rules, drop_append);
  }
  return out;
}

std::unordered_set<std::string> settings_rule_targets(const HelperSettings& settings) {
  std::unordered_set<std::string> targets;
  for_each_settings_rule(settings, [&](bool, std::size_t, const std::string& rule) {
    // For a SUB-RULE, split_rule's target is the sub-rule's name, so that name is what gets
    // collected.
    if (rule_needs_names(rule)) targets.insert(split_rule(rule).target);
  });
  return targets;
}

bool settings_rules_need_names(const HelperSettings& settings) {
  bool needed = false;
  for_each_settings_rule(settings, [&](bool, std::size_t, const std::string& rule) {
    needed = needed || rule_needs_names(rule);
  });
  return needed;
}

}  // namespace zarn::config
