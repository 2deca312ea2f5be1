#include "config/engine.hpp"

#include <array>
#include <optional>

#include "config/rules.hpp"
#include "config/yaml_text.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

// Top-level keys whose block the header replaces: the key line and its
// block are dropped.
constexpr std::array<std::string_view, 5> kOwnedBlockKeys = {
    "tun:", "dns:", "geox-url:", "prepend-rules:", "append-rules:"};

// Top-level keys the header writes: only the key line is dropped.
constexpr std::array<std::string_view, 21> kOwnedLineKeys = {
    "port:",          "socks-port:",      "redir-port:",          "tproxy-port:",
    "mixed-port:",    "routing-mark:",    "find-process-mode:",   "external-controller:",
    "external-ui:",   "secret:",          "log-level:",           "mode:",
    "allow-lan:",     "bind-address:",    "external-controller-tls:",
    "unified-delay:", "tcp-concurrent:",  "interface-name:",      "ipv6:",
    "geo-auto-update:", "geo-update-interval:"};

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

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Calls f(line) for each line: split at LF, one trailing CR dropped, no
// empty line after a final LF (same as text::lines, without the vector).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    pos = end + 1;
  }
}

// Where a subscription line goes.
enum class Place { kRule, kBody, kDrop };

struct SplitState {
  bool in_rules = false;
  bool skipping = false;
};

Place place_line(SplitState& state, std::string_view line) {
  if (is_block_line(line)) {
    if (state.in_rules) return Place::kRule;
    if (state.skipping) return Place::kDrop;
    return Place::kBody;
  }
  state.in_rules = false;
  state.skipping = false;
  const std::string_view key = trim_line_start(line);
  if (key.starts_with("rules:")) {
    state.in_rules = true;  // an inline value after "rules:" is lost
    return Place::kDrop;
  }
  if (starts_with_any(key, kOwnedBlockKeys)) {
    state.skipping = true;
    return Place::kDrop;
  }
  if (starts_with_any(key, kOwnedLineKeys)) return Place::kDrop;
  return Place::kBody;
}

void append_line(std::string& out, std::string_view a, std::string_view b = {}) {
  out += a;
  out += b;
  out += '\n';
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The header, every line ending in a line feed.
void append_header(std::string& out, const HelperSettings& s, std::string_view secret) {
  append_line(out, "port: 7890");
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
  append_line(out, "  stack: ", tun_stack_name(s.tun_stack));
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

}  // namespace

// Memory: besides the caller's input, only the output buffer grows with the
// subscription. The input is walked three times instead of keeping a list of
// line views (16 bytes per line, more than the line itself for short YAML
// lines): first to size the output exactly and find the catch-all target,
// then to write the rules, then the body. So at most two copies of the
// input are alive, and the output is allocated once.
std::string generate_mihomo_config(std::string_view subscription, const HelperSettings& settings,
                                   std::string_view controller_secret) {
  // Walk 1: output size bound and the first usable proxy group.
  std::size_t rule_bytes = 0;
  std::size_t body_bytes = 0;
  GroupSearch groups;
  {
    SplitState split;
    for_each_line(subscription, [&](std::string_view line) {
      switch (place_line(split, line)) {
        case Place::kRule:
          rule_bytes += line.size() + 5;  // "\n  - " at most replaces the indent
          break;
        case Place::kBody:
          body_bytes += line.size() + 1;
          feed_group_search(groups, line);
          break;
        case Place::kDrop:
          break;
      }
    });
  }
  const std::string_view target = groups.found ? groups.name : kFallbackMatchTarget;

  std::string out;
  out.reserve(kHeaderReserve + kFixedRulesReserve + rule_bytes + body_bytes + settings_rules_size(settings) +
              target.size());
  append_header(out, settings, controller_secret);

  // Walk 2: the rules block.
  out += "rules:";
  append_front_rules(out, settings);
  std::optional<std::string_view> subscription_match;
  {
    SplitState split;
    RuleWalk walk;
    for_each_line(subscription, [&](std::string_view line) {
      if (place_line(split, line) != Place::kRule) return;
      const RuleLine rule = classify_rule_line(walk, line);
      if (rule.kind == RuleLineKind::kRule) append_rule_item(out, rule.text);
      if (rule.kind == RuleLineKind::kMatch) subscription_match = rule.text;
    });
  }
  append_back_rules(out, settings, subscription_match, target);
  out += '\n';

  // Walk 3: the body, its leading white space removed.
  {
    SplitState split;
    bool started = false;
    for_each_line(subscription, [&](std::string_view line) {
      if (place_line(split, line) != Place::kBody) return;
      if (started) {
        out += '\n';
        out += line;
        return;
      }
      const std::string_view rest = trim_line_start(line);
      if (rest.empty()) return;
      out += rest;
      started = true;
    });
  }
  return out;
}

}  // namespace zarn::config
