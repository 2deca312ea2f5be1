#include "config/rules.hpp"

#include <array>
#include <vector>

#include "config/yaml_text.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

constexpr std::array<std::string_view, 3> kNamePatterns = {"name:", "'name':", "\"name\":"};
constexpr std::array<std::string_view, 3> kReservedGroups = {"GLOBAL", "DIRECT", "REJECT"};
constexpr std::string_view kItemPrefix = "  - ";
constexpr std::string_view kMatchRuleProxy = "MATCH,Proxy";
constexpr std::string_view kMatchRuleProxyItem = "- MATCH,Proxy";

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Trimmed, one leading "- " removed, trimmed again.
std::string_view rule_text(std::string_view rule) {
  rule = trim_line(rule);
  if (rule.starts_with("- ")) rule = trim_line(rule.substr(2));
  return rule;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// An item that would read back as an empty (null) rule: the core refuses it.
bool is_empty_item(std::string_view text) {
  return text.empty() || text == "-" || text.front() == '#';
}

// The settings entry as it is written, or nullopt when it is skipped.
std::optional<std::string_view> settings_rule(std::string_view entry) {
  if (!is_writable_rule(entry)) return std::nullopt;
  const std::string_view rule = trim_line(entry);
  if (is_empty_item(rule) || is_empty_item(rule_text(rule))) return std::nullopt;
  return rule;
}

void append_marker(std::string& out, std::string_view marker) {
  out += "\n  # ";
  out += marker;
}

// The group name a trimmed line names, if any (may be a reserved name).
std::optional<std::string_view> group_name_on(std::string_view line) {
  for (std::string_view pattern : kNamePatterns) {
    const std::size_t at = line.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view value = line.substr(at + pattern.size());
    value = value.substr(0, value.find_first_of("},\r\n"));
    value = trim_line(strip_quotes(trim_line(value)));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

bool is_reserved_group(std::string_view name) {
  for (std::string_view reserved : kReservedGroups) {
    if (text::iequals_ascii(name, reserved)) return true;
  }
  return false;
}

}  // namespace

std::string format_rule_item(std::string_view rule) {
  std::string out;
  const std::string_view text = rule_text(rule);
  out.reserve(kItemPrefix.size() + text.size());
  out += kItemPrefix;
  out += text;
  return out;
}

bool is_match_rule(std::string_view rule) {
  const std::string_view text = strip_quotes(rule_text(rule));
  return text == "MATCH" || text.starts_with("MATCH,");
}

bool is_writable_rule(std::string_view rule) {
  for (std::size_t i = 0; i < rule.size(); ++i) {
    const auto b = static_cast<unsigned char>(rule[i]);
    if (b < 0x20 || b == 0x7F) return false;
    const auto next = i + 1 < rule.size() ? static_cast<unsigned char>(rule[i + 1]) : 0u;
    if (b == 0xC2 && next >= 0x80 && next <= 0x9F) return false;  // C1, NEL
    if (b == 0xE2 && next == 0x80 && i + 2 < rule.size()) {
      const auto third = static_cast<unsigned char>(rule[i + 2]);
      if (third == 0xA8 || third == 0xA9) return false;  // U+2028, U+2029
    }
  }
  return !contains(rule, kPrependStartMarker) && !contains(rule, kPrependEndMarker) &&
         !contains(rule, kAppendStartMarker) && !contains(rule, kAppendEndMarker);
}

RuleLine classify_rule_line(RuleWalk& walk, std::string_view line) {
  const std::string_view trimmed = trim_line(line);
  if (trimmed.empty()) return {};
  if (contains(trimmed, kPrependStartMarker) || contains(trimmed, kAppendStartMarker)) {
    walk.fenced = true;
    return {};
  }
  if (contains(trimmed, kPrependEndMarker) || contains(trimmed, kAppendEndMarker)) {
    walk.fenced = false;
    return {};
  }
  if (walk.fenced) return {};
  // Comments are not rules: as items they would read back as empty rules.
  const std::string_view rule = rule_text(trimmed);
  if (is_empty_item(rule)) return {};
  // The settings decide about these; they are put back in front.
  if (contains(trimmed, kQuicRejectRule) || contains(trimmed, kDotRejectRule)) return {};
  if (is_match_rule(rule)) return {RuleLineKind::kMatch, rule};
  return {RuleLineKind::kRule, rule};
}

void feed_group_search(GroupSearch& search, std::string_view line) {
  if (search.found) return;
  if (!is_block_line(line)) {
    search.in_groups = false;
    if (!trim_line(line).starts_with("proxy-groups:")) return;
  } else if (!search.in_groups) {
    return;
  }
  const std::optional<std::string_view> name = group_name_on(trim_line(line));
  if (name && !is_reserved_group(*name)) {
    search.found = true;
    search.name = *name;
    return;
  }
  search.in_groups = true;
}

std::string find_match_target(std::span<const std::string_view> body_lines) {
  GroupSearch search;
  for (std::string_view line : body_lines) {
    feed_group_search(search, line);
    if (search.found) return std::string(search.name);
  }
  return std::string(kFallbackMatchTarget);
}

void append_rule_item(std::string& out, std::string_view rule) {
  out += '\n';
  out += kItemPrefix;
  out += rule_text(rule);
}

void append_front_rules(std::string& out, const HelperSettings& settings) {
  bool open = false;
  const auto write = [&](std::string_view rule) {
    if (!open) append_marker(out, kPrependStartMarker);
    open = true;
    append_rule_item(out, rule);
  };
  if (settings.block_quic) write(kQuicRejectRule);
  if (settings.block_dot) write(kDotRejectRule);
  for (const std::string& entry : settings.prepend_rules) {
    if (const auto rule = settings_rule(entry)) write(*rule);
  }
  if (open) append_marker(out, kPrependEndMarker);
}

void append_back_rules(std::string& out, const HelperSettings& settings,
                       std::optional<std::string_view> subscription_match,
                       std::string_view target) {
  std::vector<std::string_view> back;
  bool has_match = false;
  for (const std::string& entry : settings.append_rules) {
    if (const auto rule = settings_rule(entry)) {
      back.push_back(*rule);
      has_match = has_match || is_match_rule(*rule);
    }
  }

  std::string target_rule = "MATCH,";
  target_rule += target;
  if (!back.empty()) {
    append_marker(out, kAppendStartMarker);
    for (std::string_view rule : back) {
      const bool rewrite = has_match && (rule == kMatchRuleProxy || rule == kMatchRuleProxyItem);
      append_rule_item(out, rewrite ? std::string_view(target_rule) : rule);
    }
    append_marker(out, kAppendEndMarker);
  }
  // Outside the fence: a regeneration reads it back as the subscription's
  // own catch-all and writes it again, so it neither repeats nor gets lost.
  if (!has_match) append_rule_item(out, subscription_match.value_or(target_rule));
}

std::string build_rules_block(std::span<const std::string_view> rule_lines,
                              std::span<const std::string_view> body_lines,
                              const HelperSettings& settings) {
  std::string out = "rules:";
  append_front_rules(out, settings);
  RuleWalk walk;
  std::optional<std::string_view> subscription_match;
  for (std::string_view line : rule_lines) {
    const RuleLine rule = classify_rule_line(walk, line);
    if (rule.kind == RuleLineKind::kRule) append_rule_item(out, rule.text);
    if (rule.kind == RuleLineKind::kMatch) subscription_match = rule.text;
  }
  append_back_rules(out, settings, subscription_match, find_match_target(body_lines));
  return out;
}

}  // namespace zarn::config
