// The `rules:` section of the core configuration: the user's prepend and
// append rules around the subscription's own, the QUIC/DoT reject rules in
// front, and exactly one catch-all rule pointing at a real proxy group.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace zarn::config {

/// Outbounds built into the core: no node or group may take their names.
/// (GLOBAL is a valid rule target too, but a member only where a group has
/// that name.)
inline constexpr std::array<std::string_view, 5> kBuiltInOutbounds = {"DIRECT", "REJECT", "REJECT-DROP",
                                                                      "PASS", "COMPATIBLE"};

/// Rejects QUIC (UDP 443), so browsers fall back to TCP through the proxy.
inline constexpr std::string_view kQuicRejectRule = "AND,((NETWORK,udp),(DST-PORT,443)),REJECT";
/// Rejects DNS over TLS (TCP 853), so clients use the router's DNS.
inline constexpr std::string_view kDotRejectRule = "AND,((NETWORK,tcp),(DST-PORT,853)),REJECT";

// Fence markers. The rules the daemon adds are written between them as YAML
// comment lines, so that a configuration generated from an earlier output
// drops the old copies instead of keeping them as subscription rules.
inline constexpr std::string_view kPrependStartMarker = "=== ZOZIDU_DORIZA_PREPEND_START ===";
inline constexpr std::string_view kPrependEndMarker = "=== ZOZIDU_DORIZA_PREPEND_END ===";
inline constexpr std::string_view kAppendStartMarker = "=== ZOZIDU_DORIZA_APPEND_START ===";
inline constexpr std::string_view kAppendEndMarker = "=== ZOZIDU_DORIZA_APPEND_END ===";

/// Catch-all target when the subscription names no usable proxy group.
inline constexpr std::string_view kFallbackMatchTarget = "DIRECT";

/// The rule as one item line: "  - " and the rule's text (trimmed, one
/// leading "- " removed, a whole quoted YAML scalar read as its value),
/// written so that YAML reads back exactly that text. Idempotent.
std::string format_rule_item(std::string_view rule);

/// True for a catch-all rule ("MATCH" or "MATCH,…", quotes and one leading
/// "- " ignored; case-sensitive).
bool is_match_rule(std::string_view rule);

/// The append list's catch-all to the placeholder group: written with the
/// first real group as its target (append_back_rules).
inline constexpr std::string_view kMatchRuleProxy = "MATCH,Proxy";

/// The rule a settings entry (prepend or append) is written as, or nullopt
/// when the entry is skipped (empty, or a "#" comment).
std::optional<std::string> settings_rule(std::string_view entry);

/// False when a settings rule must never be written: it holds a character
/// that YAML reads as a line break or refuses (C0 controls, DEL, C1
/// controls, U+2028, U+2029), or a fence marker text. Callers pass the
/// trimmed entry.
bool is_writable_rule(std::string_view rule);

/// A rule text split as the core splits it: at every comma, each field
/// with its spaces trimmed; the type upper-cased. The target is the second
/// field of MATCH, the last of the rules whose payload holds commas (AND,
/// OR, NOT, SUB-RULE and the REGEX rules) and the third of every other
/// rule; empty when the rule has no such field (the core refuses it).
struct RuleFields {
  std::string type;
  std::string payload;
  std::string target;
  std::size_t target_field = 0;  // index of the target among the fields
};
RuleFields split_rule(std::string_view rule);

/// A condition inside a logic rule's (or a SUB-RULE's) brackets, split as
/// the core splits one: its type is the text before the first comma
/// exactly as written (the core neither trims nor upper-cases it there, so
/// "domain" or " DOMAIN" is no type it knows); no target, so the payload of
/// the rules whose payload holds commas is everything after the type, and
/// that of the others the second field (further fields are parameters).
RuleFields split_condition(std::string_view condition);

/// `rule` with its target field (split_rule) replaced by `target`.
std::string with_rule_target(std::string_view rule, const RuleFields& fields,
                             std::string_view target);

/// What one line or item of the subscription's rules becomes.
enum class RuleLineKind { kSkip, kRule, kMatch };

/// One classified line; `text` is the item's YAML text without the "- "
/// (kRule and kMatch), a view into the line.
struct RuleLine {
  RuleLineKind kind = RuleLineKind::kSkip;
  std::string_view text;
};

/// Walk state over the subscription's rule lines.
struct RuleWalk {
  bool fenced = false;
};

/// Steps the fence over one rule line: true when the line is a fence
/// marker or lies inside a fence (everything on it is dropped).
bool fence_step(RuleWalk& walk, std::string_view line);

/// Classifies the next subscription rule line: fence markers, fenced lines,
/// blank and comment lines, empty and null items and the reject rules are
/// skipped; a catch-all is kMatch (the caller keeps the last one). For
/// lines holding one single-line item (see is_simple_rule_line).
RuleLine classify_rule_line(RuleWalk& walk, std::string_view line);

/// True when the line is blank, a comment, or one "- " item whose value is
/// a plain scalar or a quoted scalar closed on the line. Anything else
/// (flow collections, aliases, anchors, tags, block scalars, scalars over
/// several lines) needs a YAML reader.
bool is_simple_rule_line(std::string_view line);

/// The rule a classify_rule_line text stands for (its YAML value).
std::string rule_line_value(std::string_view text);

/// Classifies an item's value the way classify_rule_line does a line's.
RuleLineKind classify_rule_value(std::string_view value);

/// Appends a line feed and the item line of a rule value: "  - ", the
/// anchor ("&name ", when given) and the value written as a scalar that
/// reads back as exactly that value.
void append_rule_item(std::string& out, std::string_view value, std::string_view anchor = {});

/// Appends, each after a line feed, the fenced front rules: the reject
/// rules the settings ask for, then the prepend rules. Nothing when empty.
void append_front_rules(std::string& out, const HelperSettings& settings);

/// Appends, each after a line feed, the fenced append rules ("MATCH,Proxy"
/// rewritten to `target` when they hold a catch-all), then, when they hold
/// none, the subscription's catch-all (its value) or "MATCH," and `target`.
void append_back_rules(std::string& out, const HelperSettings& settings,
                       const std::optional<std::string>& subscription_match,
                       std::string_view target);

}  // namespace zarn::config
