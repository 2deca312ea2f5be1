/*
 * Splits rule texts into type, payload and target the way the core does, sorts the subscription's
 * rule lines for a line-by-line copy, and writes the settings' prepend and append rules between
 * fence-marker comment lines. The walk over subscription lines carries one flag in RuleWalk: a
 * start marker sets it and an end marker clears it, so fenced copies from an earlier output are
 * dropped. rule_value turns item text into the rule the core reads, decoding a whole quoted scalar
 * into storage the caller owns; the returned view is valid only while that storage lives.
 * append_front_rules writes the front of the section, and append_back_rules ends it with the
 * append list's catch-all, else the subscription's, else "MATCH," and the target.
 */
#include "config/rules.hpp"

#include <array>
#include <vector>

#include "config/yaml_scalar.hpp"
#include "config/yaml_text.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

constexpr std::string_view kItemPrefix = "  - ";

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Trimmed, one leading "- " (or "-" and a tab: YAML's item either way)
// removed, trimmed again.
std::string_view rule_text(std::string_view rule) {
  rule = trim_line(rule);
  // Only one dash is removed: "- DOMAIN,a.com,DIRECT" gives "DOMAIN,a.com,DIRECT", but "- - x"
  // gives "- x".
  if (rule.starts_with("- ") || rule.starts_with("-\t")) rule = trim_line(rule.substr(2));
  return rule;
}

// Drops every leading and trailing quote of either kind, paired or not, so "'MATCH\"" becomes
// MATCH; it is used only for the loose catch-all test.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// An item that would read back as an empty (null) rule: the core refuses it.
bool is_empty_item(std::string_view text) {
  // A lone "-" is an item with no value and a text starting with "#" is a comment; both read back
  // as null.
  return text.empty() || text == "-" || text.front() == '#';
}

bool is_null_word(std::string_view plain) {
  // YAML's plain spellings of null; a plain item spelled like this reads as null, so rule_value
  // returns empty for it.
  return plain.empty() || plain == "~" || plain == "null" || plain == "Null" || plain == "NULL";
}

// Where a rule text comes from: a line of the subscription's YAML (quoted
// scalars may carry a comment after them, plain ones lose " #…"), or a
// settings entry (literal text, unless the whole entry is one quoted
// scalar).
enum class RuleSource { kSubscription, kSettings };

// The rule as the core should read it: a view into `text`, or into
// `storage` when a quoted scalar had to be decoded. Empty: no rule.
std::string_view rule_value(std::string_view text, RuleSource source, std::string& storage) {
  // A quoted text counts as one scalar only when it closes and nothing follows (settings) or only
  // blanks or a comment follow (subscription). For example, the subscription line 'MATCH,DIRECT' #
  // x gives MATCH,DIRECT, while the settings entry 'a' b stays as written.
  if (!text.empty() && (text.front() == '\'' || text.front() == '"')) {
    auto quoted = read_quoted_scalar(text);
    const bool whole = quoted && (source == RuleSource::kSettings
                                      ? quoted->end == text.size()
                                      : is_blank_or_comment(text.substr(quoted->end)));
    if (whole) {
      // The returned view points into storage, so the caller must keep storage alive while it uses
      // the view.
      storage = std::move(quoted->value);
      return storage;
    }
    return text;  // not a closed quoted scalar: the text as written
  }
  // Settings entries are literal, so " #" and what follows stay part of the rule.
  if (source == RuleSource::kSettings) return text;
  const std::string_view plain = strip_plain_comment(text);
  // For example, "null # x" loses its comment, reads as null and gives an empty view, so the item
  // is skipped.
  return is_null_word(plain) ? std::string_view() : plain;
}

// The line feed comes first, so the item always starts a new line after what out already holds.
void append_item(std::string& out, std::string_view value) {
  out += '\n';
  out += kItemPrefix;
  append_scalar(out, value);
}

void append_marker(std::string& out, std::string_view marker) {
  out += "\n  # ";
  out += marker;
}

}  // namespace

namespace {

// Always returns at least one field, and empty fields are kept: "a,,b" gives "a", "" and "b", and
// "" gives one empty field.
std::vector<std::string_view> comma_fields(std::string_view rule) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = rule.find(',', start);
    fields.push_back(rule.substr(start, comma == std::string_view::npos ? rule.npos : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// Trims spaces only; tabs stay part of the field.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Types whose payload may itself hold commas, so their target is the last field and every field in
// between is payload.
bool payload_has_commas(std::string_view type) {
  for (std::string_view t : {"AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                             "PROCESS-PATH-REGEX"}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

// For "AND,((NETWORK,udp),(DST-PORT,443)),REJECT" the fields are AND, "((NETWORK", "udp)",
// "(DST-PORT", "443))" and REJECT. The middle four are joined back into the payload
// "((NETWORK,udp),(DST-PORT,443))", and the target is REJECT with target_field 5.
RuleFields split_rule(std::string_view rule) {
  const std::vector<std::string_view> fields = comma_fields(rule);
  RuleFields out;
  out.type = text::to_upper_ascii(trim_spaces(fields[0]));
  // With one field, target_field stays 0 and target stays empty; with_rule_target reads 0 as no
  // target.
  if (fields.size() < 2) return out;
  // "MATCH,DIRECT" gives an empty payload and DIRECT at field 1.
  if (out.type == "MATCH") {
    out.target_field = 1;
  } else if (payload_has_commas(out.type)) {
    out.target_field = fields.size() - 1;
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
      if (i > 1) out.payload += ',';
      out.payload += trim_spaces(fields[i]);
    }
    out.target = std::string(trim_spaces(fields.back()));
    return out;
  } else {
    out.payload = std::string(trim_spaces(fields[1]));
    if (fields.size() < 3) return out;
    out.target_field = 2;
  }
  out.target = std::string(trim_spaces(fields[out.target_field]));
  return out;
}

// The type is kept untrimmed and in its case. A lone type, or MATCH, gives an empty payload.
RuleFields split_condition(std::string_view condition) {
  const std::vector<std::string_view> fields = comma_fields(condition);
  RuleFields out;
  out.type = std::string(fields[0]);
  if (fields.size() < 2 || out.type == "MATCH") return out;
  if (!payload_has_commas(out.type)) {
    out.payload = std::string(trim_spaces(fields[1]));
    return out;
  }
  // For example, "DOMAIN-REGEX,^a, b$" gives the payload "^a,b$", since each field is trimmed
  // before the rejoin.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (i > 1) out.payload += ',';
    out.payload += trim_spaces(fields[i]);
  }
  return out;
}

// Rejoins the original comma fields untrimmed, so only the target field changes. `fields` must
// come from split_rule of this same rule, or the index points at another field.
std::string with_rule_target(std::string_view rule, const RuleFields& fields,
                             std::string_view target) {
  const std::vector<std::string_view> parts = comma_fields(rule);
  std::string out;
  out.reserve(rule.size() + target.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    // For example, "MATCH, Proxy" with target_field 1 and target G gives "MATCH,G". Index 0 is
    // never replaced, because it is the type.
    out += i == fields.target_field && fields.target_field != 0 ? target : parts[i];
  }
  return out;
}

std::optional<std::string> settings_rule(std::string_view entry) {
  const std::string_view trimmed = trim_line(entry);
  // An entry that is_writable_rule refuses is skipped as well, before any dash or quote handling.
  if (!is_writable_rule(trimmed)) return std::nullopt;
  const std::string_view text = rule_text(trimmed);
  if (is_empty_item(text)) return std::nullopt;
  std::string storage;
  const std::string_view value = rule_value(text, RuleSource::kSettings, storage);
  // A quoted entry that decodes to "" is skipped too.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string format_rule_item(std::string_view rule) {
  std::string storage;
  // Read as a settings entry, so a " #" in the text is kept, not dropped as a comment.
  const std::string_view value = rule_value(rule_text(rule), RuleSource::kSettings, storage);
  std::string out(kItemPrefix);
  append_scalar(out, value);
  return out;
}

bool is_match_rule(std::string_view rule) {
  const std::string_view text = strip_quotes(rule_text(rule));
  // Case-sensitive: "match,x" is no catch-all.
  return text == "MATCH" || text.starts_with("MATCH,");
}

// Checks UTF-8 byte patterns: C1 controls are C2 80..C2 9F, and U+2028/U+2029 are E2 80 A8/A9. A
// tab (0x09) is below 0x20, so it is refused too.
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
  // A marker inside a rule would open or close the fence when the output is read again.
  return !contains(rule, kPrependStartMarker) && !contains(rule, kPrependEndMarker) &&
         !contains(rule, kAppendStartMarker) && !contains(rule, kAppendEndMarker);
}

// A marker anywhere on the line counts, and the marker lines return true, so they are dropped.
// Fences do not nest: any end marker closes.
bool fence_step(RuleWalk& walk, std::string_view line) {
  const std::string_view trimmed = trim_line(line);
  if (contains(trimmed, kPrependStartMarker) || contains(trimmed, kAppendStartMarker)) {
    walk.fenced = true;
    return true;
  }
  if (contains(trimmed, kPrependEndMarker) || contains(trimmed, kAppendEndMarker)) {
    walk.fenced = false;
    return true;
  }
  return walk.fenced;
}

RuleLine classify_rule_line(RuleWalk& walk, std::string_view line) {
  const std::string_view trimmed = trim_line(line);
  // Blank lines leave the fence as it is. The fence is checked before comments because the markers
  // are comment lines.
  if (trimmed.empty() || fence_step(walk, trimmed)) return {};
  // Comments are not rules: as items they would read back as empty rules.
  const std::string_view text = rule_text(trimmed);
  if (is_empty_item(text)) return {};
  // The settings decide about these; they are put back in front.
  if (contains(trimmed, kQuicRejectRule) || contains(trimmed, kDotRejectRule)) return {};
  std::string storage;
  const std::string_view value = rule_value(text, RuleSource::kSubscription, storage);
  if (value.empty()) return {};
  // Returns the raw item text rather than the decoded value; rule_line_value decodes it later.
  if (is_match_rule(value)) return {RuleLineKind::kMatch, text};
  return {RuleLineKind::kRule, text};
}

bool is_simple_rule_line(std::string_view line) {
  const std::string_view trimmed = trim_line(line);
  if (trimmed.empty() || trimmed.front() == '#') return true;
  // "-foo" is no item, so this returns false.
  if (trimmed.front() != '-' || (trimmed.size() > 1 && trimmed[1] != ' ' && trimmed[1] != '\t')) {
    return false;  // not an item: the rest of a scalar from the line above
  }
  const std::string_view item = trim_line(trimmed.substr(1));
  if (item.empty() || item.front() == '#') return true;
  // These first characters start a flow collection, an alias, an anchor, a tag or a block scalar.
  if (std::string_view("[{*&!|>").find(item.front()) != std::string_view::npos) return false;
  if ((item.front() == '-' || item.front() == '?') &&
      (item.size() == 1 || item[1] == ' ' || item[1] == '\t')) {
    return false;  // a nested collection
  }
  if (item.front() == '\'' || item.front() == '"') {
    const auto quoted = read_quoted_scalar(item);
    // "- 'a' b" is refused: text other than a comment follows the closing quote.
    return quoted && is_blank_or_comment(item.substr(quoted->end));
  }
  return true;
}

std::string rule_line_value(std::string_view text) {
  std::string storage;
  const std::string_view value = rule_value(text, RuleSource::kSubscription, storage);
  // Empty storage means value is a view into text, or empty; otherwise the decoded value is moved
  // out.
  return storage.empty() ? std::string(value) : std::move(storage);
}

RuleLineKind classify_rule_value(std::string_view value) {
  // The same tests as classify_rule_line, applied to a value that is already decoded.
  if (trim_line(value).empty()) return RuleLineKind::kSkip;
  if (contains(value, kQuicRejectRule) || contains(value, kDotRejectRule)) return RuleLineKind::kSkip;
  return is_match_rule(value) ? RuleLineKind::kMatch : RuleLineKind::kRule;
}

void append_rule_item(std::string& out, std::string_view value, std::string_view anchor) {
  out += '\n';
  out += kItemPrefix;
  // "&name " comes before the scalar, so YAML anchors the item's value.
  if (!anchor.empty()) {
    out += '&';
    out += anchor;
    out += ' ';
  }
  append_scalar(out, value);
}

void append_front_rules(std::string& out, const HelperSettings& settings) {
  // The first written rule opens the fence, so with nothing to write no markers appear. The order
  // is QUIC, then DoT, then the prepend entries.
  bool open = false;
  const auto write = [&](std::string_view rule) {
    if (!open) append_marker(out, kPrependStartMarker);
    open = true;
    append_item(out, rule);
  };
  if (settings.block_quic) write(kQuicRejectRule);
  if (settings.block_dot) write(kDotRejectRule);
  for (const std::string& entry : settings.prepend_rules) {
    if (const auto rule = settings_rule(entry)) write(*rule);
  }
  if (open) append_marker(out, kPrependEndMarker);
}

void append_back_rules(std::string& out, const HelperSettings& settings,
                       const std::optional<std::string>& subscription_match,
                       std::string_view target) {
  // has_match covers the whole list before anything is written. kMatchRuleProxy is itself a
  // catch-all, so whenever it occurs it is rewritten; the test is an exact string match, so
  // "MATCH, Proxy" is kept as it is.
  std::vector<std::string> back;
  bool has_match = false;
  for (const std::string& entry : settings.append_rules) {
    if (auto rule = settings_rule(entry)) {
      has_match = has_match || is_match_rule(*rule);
      back.push_back(std::move(*rule));
    }
  }

  // For example, the target Auto gives "MATCH,Auto".
  std::string target_rule = "MATCH,";
  target_rule += target;
  if (!back.empty()) {
    append_marker(out, kAppendStartMarker);
    for (const std::string& rule : back) {
      append_item(out, has_match && rule == kMatchRuleProxy ? target_rule : rule);
    }
    append_marker(out, kAppendEndMarker);
  }
  // Outside the fence: a regeneration reads it back as the subscription's
  // own catch-all and writes it again, so it neither repeats nor gets lost.
  if (has_match) return;
  if (subscription_match) {
    // The subscription's catch-all is written as given, not retargeted.
    append_item(out, *subscription_match);
  } else {
    append_item(out, target_rule);
  }
}

}  // namespace zarn::config
