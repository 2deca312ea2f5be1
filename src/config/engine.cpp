#include "config/engine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "config/group_search.hpp"
#include "config/rule_check.hpp"
#include "config/rules.hpp"
#include "config/yaml_scalar.hpp"
#include "config/yaml_text.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::config {
namespace {

// Top-level keys the header writes or that the daemon alone decides: the
// key line and every indented line after it (its value) are dropped.
constexpr std::array<std::string_view, 26> kOwnedKeys = {
    "tun",            "dns",              "geox-url",             "prepend-rules",
    "append-rules",   "port",             "socks-port",           "redir-port",
    "tproxy-port",    "mixed-port",       "routing-mark",         "find-process-mode",
    "external-controller", "external-ui", "secret",               "log-level",
    "mode",           "allow-lan",        "bind-address",         "external-controller-tls",
    "unified-delay",  "tcp-concurrent",   "interface-name",       "ipv6",
    "geo-auto-update", "geo-update-interval"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 3> kShortFakeIpFilter = {"*.lan", "*.local", "*.internal"};

// Domestic services that must resolve to real addresses (logins, payment,
// time sync), after the three local suffixes above.
constexpr std::array<std::string_view, 23> kChinaFakeIpFilter = {
    "localhost.ptlogin2.qq.com",
    "+.qq.com", "+.tencent.com", "+.weixin.com", "+.wechat.com",
    "+.alipay.com", "+.tenpay.com",
    "+.taobao.com", "+.tmall.com", "+.jd.com", "+.alicdn.com", "+.aliyun.com",
    "+.bilibili.com",
    "+.163.com", "+.126.com",
    "+.baidu.com",
    "+.xiaomi.com", "+.mi.com",
    "+.edu.cn", "+.gov.cn",
    "+.pool.ntp.org",
    "time.*.com", "ntp.*.com"};

constexpr std::size_t kHeaderReserve = 2048;
// Fence markers, reject rules and the catch-all line around the rules.
constexpr std::size_t kFixedRulesReserve = 512;

// The line's key (read as YAML, or by the plain prefix "key:", which also
// catches "port:7890") is `name`.
bool has_key(std::string_view line, const std::optional<MappingKey>& key, std::string_view name) {
  if (key && key->key == name) return true;
  return line.starts_with(name) && line.substr(name.size()).starts_with(':');
}

bool is_owned_key(std::string_view line, const std::optional<MappingKey>& key) {
  for (std::string_view owned : kOwnedKeys) {
    if (has_key(line, key, owned)) return true;
  }
  return false;
}

// Length of the line break at text[i], or 0. The core's YAML reader breaks
// lines at LF, CR, CR LF, NEL, U+2028 and U+2029.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '\n':
      return 1;
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\xC2':
      return i + 1 < text.size() && text[i + 1] == '\x85' ? 2 : 0;
    case '\xE2':
      return i + 2 < text.size() && text[i + 1] == '\x80' &&
                     (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

constexpr std::array<bool, 256> kBreakLead = [] {
  std::array<bool, 256> lead{};
  lead['\n'] = lead['\r'] = lead[0xC2] = lead[0xE2] = true;
  return lead;
}();

// Calls f(line) for each line, split at every line break the core knows;
// no empty line after a final break. An f that returns bool stops the walk
// by returning false.
template <class F>
void for_each_raw_line(std::string_view text, F&& f) {
  const auto call = [&](std::string_view line) {
    if constexpr (std::is_same_v<decltype(f(line)), bool>) {
      return f(line);
    } else {
      f(line);
      return true;
    }
  };
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Bytes that may start a break: LF, CR and the lead bytes of NEL,
    // U+2028 and U+2029 (a plain loop: find_first_of is several times slower).
    while (pos < text.size() && !kBreakLead[static_cast<unsigned char>(text[pos])]) ++pos;
    if (pos == text.size()) break;
    const std::size_t len = line_break_at(text, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (!call(text.substr(start, pos - start))) return;
    pos += len;
    start = pos;
  }
  if (start < text.size()) call(text.substr(start));
}

// "---" and "..." document markers and "%" directives: they would split
// the output into several documents.
bool is_document_line(std::string_view line) {
  if (line.starts_with('%')) return true;
  if (!line.starts_with("---") && !line.starts_with("...")) return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '\t';
}

std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Lines that say nothing about the document's indentation.
bool is_layout_free(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#' || is_document_line(line);
}

// A document whose every line stands at least `n` > 0 spaces in, its top
// level at `n`: some panels indent the whole file. It is read as if that
// indentation were 0 (YAML reads it the same); 0 for any other document.
// Most documents are told apart by their first line.
std::size_t whole_indent(std::string_view text) {
  std::size_t indent = 0;
  bool seen = false;
  bool whole = true;
  for_each_raw_line(text, [&](std::string_view line) {
    if (is_layout_free(line)) return true;
    const std::size_t n = leading_spaces(line);
    if (!seen) {
      seen = true;
      indent = n;
      whole = n > 0;
    } else if (n < indent) {
      whole = false;
    }
    return whole;
  });
  return whole ? indent : 0;
}

// for_each_raw_line with `strip` leading spaces (at most) taken off each line.
template <class F>
void for_each_line(std::string_view text, std::size_t strip, F&& f) {
  if (strip == 0) {
    for_each_raw_line(text, f);
    return;
  }
  for_each_raw_line(text, [&](std::string_view line) {
    f(line.substr(std::min(strip, leading_spaces(line))));
  });
}


// Where a subscription line goes.
// kBodyText: a body line that continues a quoted scalar; it is kept but
// holds no keys or items of its own.
enum class Place : std::uint8_t { kRule, kBody, kBodyText, kDrop };

struct SplitState {
  bool in_rules = false;
  bool skipping = false;
  // The rules hold something a line-by-line reading gets wrong (aliases,
  // anchors, flow collections, scalars over several lines, an inline value).
  bool rules_need_yaml = false;
  // A quoted or block scalar that runs over the following lines, and where
  // its opening line went.
  LineScan open;  // quote and flow depth still open after the last line
  int block_parent = -1;
  Place scalar_place = Place::kDrop;
};

int indent_width(std::string_view line) {
  const std::size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? -1 : static_cast<int>(n);
}

Place place_by_key(SplitState& state, std::string_view line) {
  if (is_block_line(line)) {
    if (state.in_rules) return Place::kRule;
    if (state.skipping) return Place::kDrop;
    return Place::kBody;
  }
  state.in_rules = false;
  state.skipping = false;
  if (is_document_line(line)) return Place::kDrop;
  // A tag or anchor alone on a top-level line belongs to the whole
  // document, which now starts with the header.
  if ((line.front() == '!' || line.front() == '&') && skip_node_properties(line).empty()) {
    return Place::kDrop;
  }
  const auto key = read_mapping_key(line);
  if (has_key(line, key, "rules")) {
    state.in_rules = true;
    const std::size_t value_at = key ? key->value_at : line.find(':') + 1;
    if (!is_blank_or_comment(line.substr(value_at))) state.rules_need_yaml = true;
    return Place::kDrop;
  }
  if (is_owned_key(line, key)) {
    state.skipping = true;
    return Place::kDrop;
  }
  return Place::kBody;
}

// Where the line goes. Lines inside a multi-line quoted scalar or flow
// collection, or a block scalar's content, go where the node's first line
// went, whatever they look like: the core does not read them as keys.
Place place_line(SplitState& state, std::string_view line) {
  if (state.block_parent >= 0) {
    const int indent = indent_width(line);
    if (indent < 0 || indent > state.block_parent) {
      return state.scalar_place == Place::kBody ? Place::kBody : Place::kDrop;
    }
    state.block_parent = -1;
  }
  Place place;
  if (state.open.open()) {
    place = state.scalar_place == Place::kBody ? Place::kBodyText : Place::kDrop;
  } else {
    place = place_by_key(state, line);
    state.scalar_place = place;
  }
  state.open = scan_line(line, state.open);
  state.block_parent = state.open.block_parent;
  return place;
}

void append_line(std::string& out, std::string_view a, std::string_view b = {}) {
  out += a;
  out += b;
  out += '\n';
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The header, every line ending in a line feed.
void append_header(std::string& out, const HelperSettings& s, std::string_view secret) {
  append_line(out, "port: ", std::to_string(kCoreHttpPort));
  append_line(out, "socks-port: 7891");
  append_line(out, "redir-port: 7892");
  append_line(out, "tproxy-port: 7895");
  append_line(out, "mixed-port: ", std::to_string(s.lan_port));
  append_line(out, "external-controller: 127.0.0.1:9097");
  append_line(out, "secret: \"", std::string(secret) + "\"");
  append_line(out, "mode: ", routing_mode_name(s.routing_mode));
  append_line(out, "allow-lan: true");
  append_line(out, "bind-address: \"*\"");
  append_line(out, "ipv6: ", bool_text(s.enable_ipv6));
  append_line(out, "log-level: info");
  append_line(out, "unified-delay: true");
  append_line(out, "tcp-concurrent: true");
  append_line(out, "find-process-mode: off");
  append_line(out, "external-ui: \"\"");
  append_line(out, "geox-url:");
  append_line(out, "  geoip: ", kGeoipDatUrl);
  append_line(out, "  geosite: ", kGeositeDatUrl);
  append_line(out, "  mmdb: ", kCountryMmdbUrl);
  append_line(out, "  asn: ", kGeoAsnMmdbUrl);
  append_line(out, "geo-auto-update: true");
  append_line(out, "geo-update-interval: 24");
  append_line(out, "dns:");
  append_line(out, "  enable: true");
  append_line(out, "  ipv6: ", bool_text(s.enable_ipv6));
  append_line(out, "  enhanced-mode: fake-ip");
  append_line(out, "  fake-ip-range: 198.18.0.1/16");
  append_line(out, "  respect-rules: false");
  append_line(out, "  listen: 0.0.0.0:1053");
  append_line(out, "  default-nameserver:");
  append_line(out, "    - 223.5.5.5");
  append_line(out, "    - 119.29.29.29");
  append_line(out, "    - 114.114.114.114");
  append_line(out, "  proxy-server-nameserver:");
  append_line(out, "    - ", kDohResolverA);
  append_line(out, "    - ", kDohResolverB);
  append_line(out, "    - 223.5.5.5");
  append_line(out, "  nameserver:");
  append_line(out, "    - 223.5.5.5");
  append_line(out, "    - 119.29.29.29");
  append_line(out, "    - ", kDohResolverA);
  append_line(out, "    - ", kDohResolverB);
  append_line(out, "  fake-ip-filter:");
  const auto filter = [&](std::string_view entry) {
    out += "    - '";
    out += entry;
    out += "'\n";
  };
  for (std::string_view entry : kShortFakeIpFilter) filter(entry);
  if (s.fake_ip_bypass_china) {
    for (std::string_view entry : kChinaFakeIpFilter) filter(entry);
  }
  append_line(out, "tun:");
  if (s.tun_mode == TunMode::kEnhanced) {
    append_line(out, "  enable: false");
    return;
  }
  append_line(out, "  enable: true");
  append_line(out, "  device: utun");
  // "mips" is the core's own default stack and no name it accepts.
  if (s.tun_stack != TunStack::kMips) append_line(out, "  stack: ", tun_stack_name(s.tun_stack));
  append_line(out, "  auto-route: false");
  append_line(out, "  auto-redirect: false");
  append_line(out, "  auto-detect-interface: false");
  append_line(out, "  strict-route: false");
  append_line(out, "  endpoint-independent-nat: true");
  append_line(out, "  dns-hijack:");
  append_line(out, "    - 127.0.0.1:53");
  if (s.enable_ipv6) {
    append_line(out, "  inet6-address:");
    append_line(out, "    - fdfe:dcba:9876::1/64");
  }
}

std::size_t settings_rules_size(const HelperSettings& s) {
  std::size_t size = 0;
  for (const std::string& r : s.prepend_rules) size += r.size() + 8;
  for (const std::string& r : s.append_rules) size += r.size() + 8;
  return size;
}


// One item of the subscription's rules as YAML reads it.
struct RuleItem {
  std::string value;
  std::string anchor;  // kept: the body may refer to it, and now follows it
};

struct RuleItems {
  std::vector<RuleItem> list;
  std::size_t bytes = 0;  // output bound
};

// The subscription's rule items read as YAML: values with aliases
// resolved, flow and multi-line items whole, quoted forms decoded. Items on
// fenced lines are left out, as the line reading leaves them out; null
// and collection items (the core refuses them) too. Nullopt when the
// subscription does not read as one YAML mapping.
std::optional<RuleItems> read_rule_items(std::string_view subscription, std::size_t strip,
                                         const std::vector<Place>& places) {
  yaml::ReadOptions options;
  options.keys = {"rules"};
  options.plain_text = true;
  options.spans = {{"rules", "*"}};
  auto doc = yaml::read_yaml(subscription, options);
  if (!doc.ok() || !doc->root_is_mapping) return std::nullopt;
  RuleItems items;
  const auto rules = doc->root.find("rules");
  if (rules == doc->root.end() || !rules->is_array()) return items;

  // Where each rule line starts and whether a fence drops it.
  std::vector<std::pair<std::size_t, bool>> lines;
  {
    RuleWalk walk;
    std::size_t index = 0;
    for_each_line(subscription, strip, [&](std::string_view line) {
      if (places[index++] != Place::kRule) return;
      const auto offset = static_cast<std::size_t>(line.data() - subscription.data());
      lines.emplace_back(offset, fence_step(walk, line));
    });
  }
  const auto fenced = [&](std::size_t offset) {
    auto it = std::upper_bound(lines.begin(), lines.end(), std::make_pair(offset, true));
    return it != lines.begin() && std::prev(it)->second &&
           offset < (it == lines.end() ? subscription.size() : it->first);
  };

  std::size_t span = 0;
  for (std::size_t j = 0; j < rules->size(); ++j) {
    while (span < doc->spans.size() && doc->spans[span].index < j) ++span;
    const yaml::NodeSpan* at =
        span < doc->spans.size() && doc->spans[span].index == j ? &doc->spans[span] : nullptr;
    if (at != nullptr && fenced(at->begin)) continue;
    const json::OrderedJson& v = (*rules)[j];
    if (!v.is_string()) continue;
    RuleItem item{v.get<std::string>(), at != nullptr ? at->anchor : std::string()};
    items.bytes += item.value.size() + item.anchor.size() + 16;
    items.list.push_back(std::move(item));
  }
  return items;
}

// Memory: besides the caller's input, only the output buffer grows with the
// subscription. The input is walked three times instead of keeping a list of
// line views (16 bytes per line, more than the line itself for short YAML
// lines): first to size the output exactly and find the catch-all target,
// then to write the rules, then the body. Walk 1 keeps where each line goes
// (one byte per line), so the later walks need not read the YAML again. At
// most two copies of the input are alive, and the output is allocated once.
// `wanted`, when given: the node and group names among them that the body
// defines (as far as a line-by-line reading is certain) go to `seen`.
std::string write_config(std::string_view subscription, const HelperSettings& settings,
                         std::string_view controller_secret,
                         const std::unordered_set<std::string>* wanted = nullptr,
                         std::unordered_set<std::string>* seen = nullptr) {
  const std::size_t strip = whole_indent(subscription);
  // Walk 1: output size bound and the first usable proxy group.
  std::size_t rule_bytes = 0;
  std::size_t body_bytes = 0;
  GroupSearch groups;
  GroupSearch node_names;
  node_names.section = "proxies";
  GroupSearch group_names;
  for (GroupSearch* g : {&node_names, &group_names}) {
    g->names = seen;
    g->only = wanted;
  }
  const bool watch = wanted != nullptr && seen != nullptr;
  std::vector<Place> places;
  bool rules_need_yaml = false;
  {
    SplitState split;
    for_each_line(subscription, strip, [&](std::string_view line) {
      const Place place = place_line(split, line);
      places.push_back(place);
      switch (place) {
        case Place::kRule:
          rule_bytes += line.size() + 7;  // "\n  - " and quotes; escapes may need more
          if (!split.rules_need_yaml && !is_simple_rule_line(line)) split.rules_need_yaml = true;
          break;
        case Place::kBody:
          body_bytes += line.size() + 1;
          feed_group_search(groups, line);
          if (watch) {
            feed_group_search(node_names, line);
            feed_group_search(group_names, line);
          }
          break;
        case Place::kBodyText:
          body_bytes += line.size() + 1;
          break;
        case Place::kDrop:
          break;
      }
    });
    rules_need_yaml = split.rules_need_yaml;
  }
  finish_group_search(groups);
  if (watch) {
    finish_group_search(node_names);
    finish_group_search(group_names);
  }
  const std::string_view target = groups.found ? std::string_view(groups.name) : kFallbackMatchTarget;

  // Rules a line-by-line reading gets wrong come from a YAML reading of the
  // whole subscription; one that does not read as YAML keeps the lines.
  std::optional<RuleItems> items;
  if (rules_need_yaml) {
    items = read_rule_items(subscription, strip, places);
    if (items) rule_bytes = items->bytes;
  }

  std::string out;
  out.reserve(kHeaderReserve + kFixedRulesReserve + rule_bytes + body_bytes + settings_rules_size(settings) +
              target.size());
  append_header(out, settings, controller_secret);

  // Walk 2: the rules block.
  out += "rules:";
  append_front_rules(out, settings);
  std::optional<std::string> subscription_match;
  if (items) {
    for (const RuleItem& item : items->list) {
      const RuleLineKind kind = classify_rule_value(item.value);
      if (kind == RuleLineKind::kRule) append_rule_item(out, item.value, item.anchor);
      if (kind == RuleLineKind::kMatch) subscription_match = item.value;
    }
  } else {
    RuleWalk walk;
    std::size_t index = 0;
    for_each_line(subscription, strip, [&](std::string_view line) {
      if (places[index++] != Place::kRule) return;
      const RuleLine rule = classify_rule_line(walk, line);
      if (rule.kind == RuleLineKind::kRule) append_rule_item(out, rule_line_value(rule.text));
      if (rule.kind == RuleLineKind::kMatch) subscription_match = rule_line_value(rule.text);
    });
  }
  append_back_rules(out, settings, subscription_match, target);
  out += '\n';

  // Walk 3: the body, its leading white space removed.
  {
    bool started = false;
    std::size_t index = 0;
    for_each_line(subscription, strip, [&](std::string_view line) {
      const Place place = places[index++];
      if (place != Place::kBody && place != Place::kBodyText) return;
      if (started) {
        out += '\n';
        out += line;
        return;
      }
      // Spaces and tabs only: other white space is text to the core.
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return;
      const std::string_view rest = line.substr(first);
      out += rest;
      started = true;
    });
  }
  return out;
}

}  // namespace

std::string generate_mihomo_config(std::string_view subscription, const HelperSettings& settings,
                                   std::string_view controller_secret,
                                   std::vector<LeftOutRule>* left_out) {
  if (left_out != nullptr) left_out->clear();
  // The targets the rules name, looked for while the file is written: when
  // each one is there and no rule is refused for its own sake (its type,
  // form or payload), nothing is left out and the file is written once.
  // None: no rule needs names.
  const std::unordered_set<std::string> wanted = settings_rule_targets(settings);
  RuleNames seen;
  seen.known = true;
  std::string out = wanted.empty() ? write_config(subscription, settings, controller_secret)
                                   : write_config(subscription, settings, controller_secret,
                                                  &wanted, &seen.targets);
  if (!any_refused_rule(settings, seen)) return out;

  // A target is missing, or was not read with certainty (a rule set or
  // sub-rule is not looked for that way): the written file's names decide.
  // Otherwise the targets found are all the names the rules need.
  const RuleNames names = any_stale_rule(settings, seen) ? rule_names_of(out, &wanted) : seen;
  HelperSettings kept = settings;
  std::vector<LeftOutRule> refused = drop_refused_rules(kept, names);
  if (!refused.empty()) {
    std::string().swap(out);
    out = write_config(subscription, kept, controller_secret);
  }
  if (left_out != nullptr) *left_out = std::move(refused);
  return out;
}

}  // namespace zarn::config
