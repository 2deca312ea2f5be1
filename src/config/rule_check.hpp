// Whether the core accepts a rule the daemon writes from the settings: the
// checks the core makes on each rule when it loads its configuration, with
// the names the stored subscription defines.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace zarn::config {

/// What rules may name, read from a subscription.
struct RuleNames {
  bool known = false;  // a subscription was read; the sets below are complete
  std::unordered_set<std::string> targets;    // its proxies and groups
  std::unordered_set<std::string> rule_sets;  // its rule-providers
  std::unordered_set<std::string> sub_rules;  // its sub-rules
};

/// The names `subscription` defines; `known` false when it does not read
/// as one YAML mapping.
RuleNames rule_names_of(std::string_view subscription);

/// Empty when the core accepts `rule` (a rule value, as written); else
/// why not, in the console's words. Targets and rule sets are checked only
/// when `names.known`; the built-ins and GLOBAL are always targets.
std::string rule_refusal(std::string_view rule, const RuleNames& names);

}  // namespace zarn::config
