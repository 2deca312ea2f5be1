// The `rules:` section of the core configuration: the user's prepend and
// append rules around the subscription's own, the QUIC/DoT reject rules in
// front, and exactly one catch-all rule pointing at a real proxy group.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace zarn::config {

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

/// The rule as one item line: "  - " and the trimmed text without one
/// leading "- ". Idempotent.
std::string format_rule_item(std::string_view rule);

/// True for a catch-all rule ("MATCH" or "MATCH,…", quotes and one leading
/// "- " ignored; case-sensitive).
bool is_match_rule(std::string_view rule);

/// False when a settings rule must never be written: it holds a character
/// that YAML reads as a line break or refuses (C0 controls, DEL, C1
/// controls, U+2028, U+2029), or a fence marker text.
bool is_writable_rule(std::string_view rule);

/// What one line of the subscription's rules becomes.
enum class RuleLineKind { kSkip, kRule, kMatch };

/// One classified line; `text` is the rule without item prefix (kRule and
/// kMatch), a view into the line.
struct RuleLine {
  RuleLineKind kind = RuleLineKind::kSkip;
  std::string_view text;
};

/// Walk state over the subscription's rule lines.
struct RuleWalk {
  bool fenced = false;
};

/// Classifies the next subscription rule line: fence markers, fenced lines,
/// blank and comment lines and the reject rules are skipped; a catch-all is
/// kMatch (the caller keeps the last one).
RuleLine classify_rule_line(RuleWalk& walk, std::string_view line);

/// Search state for the first usable proxy-group name in the body lines.
struct GroupSearch {
  bool in_groups = false;
  bool found = false;
  std::string_view name;  // valid once found; a view into a fed line
};

/// Feeds the next body line to the search; does nothing once found.
void feed_group_search(GroupSearch& search, std::string_view line);

/// The first proxy-group name that is not GLOBAL, DIRECT or REJECT (any
/// case), or "DIRECT".
std::string find_match_target(std::span<const std::string_view> body_lines);

/// Appends, each after a line feed, the fenced front rules: the reject
/// rules the settings ask for, then the prepend rules. Nothing when empty.
void append_front_rules(std::string& out, const HelperSettings& settings);

/// Appends a line feed and the item line of `rule`.
void append_rule_item(std::string& out, std::string_view rule);

/// Appends, each after a line feed, the fenced append rules ("MATCH,Proxy"
/// rewritten to `target` when they hold a catch-all), then, when they hold
/// none, the subscription's catch-all or "MATCH," and `target`.
void append_back_rules(std::string& out, const HelperSettings& settings,
                       std::optional<std::string_view> subscription_match,
                       std::string_view target);

/// The whole block: "rules:" and one item line per rule, no final line feed.
std::string build_rules_block(std::span<const std::string_view> rule_lines,
                              std::span<const std::string_view> body_lines,
                              const HelperSettings& settings);

}  // namespace zarn::config
