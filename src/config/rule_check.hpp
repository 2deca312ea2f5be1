// Whether the core accepts a rule the daemon writes from the settings: the
// checks the core makes on each rule when it loads its configuration, with
// the names the stored subscription defines.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/rules.hpp"
#include "config/settings.hpp"

namespace zarn::config {

/// What rules may name, read from a subscription.
struct RuleNames {
  bool known = false;  // a subscription was read; the sets below are complete
  std::unordered_set<std::string> targets;    // its proxies and groups
  std::unordered_set<std::string> rule_sets;  // its rule-providers
  std::unordered_set<std::string> sub_rules;  // its sub-rules
};

/// The names `subscription` defines; `known` false when it does not read
/// as one YAML mapping. With `only_targets`, the targets are those of its
/// names only.
RuleNames rule_names_of(std::string_view subscription,
                        const std::unordered_set<std::string>* only_targets = nullptr);

/// Empty when the core accepts `rule` (a rule value, as written); else
/// why not, in the console's words. Targets and rule sets are checked only
/// when `names.known`; the built-ins and GLOBAL are always targets.
std::string rule_refusal(std::string_view rule, const RuleNames& names);

/// Calls f(prepend, index, rule) for each entry of `settings`' prepend and
/// append lists that is a rule (settings_rule), in list order, the append
/// list's kMatchRuleProxy aside: the generator writes that one to the real
/// group.
template <class F>
void for_each_settings_rule(const HelperSettings& settings, F&& f) {
  for (const auto* list : {&settings.prepend_rules, &settings.append_rules}) {
    const bool prepend = list == &settings.prepend_rules;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto rule = settings_rule((*list)[i]);
      if (rule && (prepend || *rule != kMatchRuleProxy)) f(prepend, i, *rule);
    }
  }
}

/// Whether the core's answer to `rule` depends on the names a configuration
/// defines: it passes every check a rule makes alone, and names a target
/// that is no built-in, a rule set or a sub-rule.
bool rule_needs_names(std::string_view rule);

/// A settings rule kept out of a configuration, and why the core would
/// refuse it (rule_refusal's words).
struct LeftOutRule {
  bool prepend = true;  // from the prepend list, else the append list
  std::string rule;     // as it would have been written
  std::string why;
};

/// Takes out of `settings`' prepend and append lists each entry whose rule
/// the core would refuse (rule_refusal with `names`): for its own sake (its
/// type, form or payload) or, when `names.known`, for a target, rule set or
/// sub-rule the configuration does not define. Other entries stay as they
/// are, the append list's "MATCH,Proxy" too (it is written to the real
/// group). Returns what it took out, in list order.
std::vector<LeftOutRule> drop_refused_rules(HelperSettings& settings, const RuleNames& names);

/// Whether drop_refused_rules would take anything out.
bool any_refused_rule(const HelperSettings& settings, const RuleNames& names);

/// Whether some rule that needs names (rule_needs_names) is refused for a
/// name `names` lacks.
bool any_stale_rule(const HelperSettings& settings, const RuleNames& names);

/// Whether some rule of `settings`' lists needs names (rule_needs_names),
/// the append list's "MATCH,Proxy" aside.
bool settings_rules_need_names(const HelperSettings& settings);

/// The targets of those rules (for a SUB-RULE, the sub-rule's name).
std::unordered_set<std::string> settings_rule_targets(const HelperSettings& settings);

}  // namespace zarn::config
