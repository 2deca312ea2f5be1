/*
 * Reads and writes HelperSettings as JSON. Decoding starts from the defaults and overwrites each
 * key that is present; enumeration keys are matched against name tables that also hold aliases.
 * Writing emits every field in declared order with its canonical name, so an alias read in is
 * saved under its canonical name ("dns_driven" is saved as "tun"). Loading never fails and falls
 * back to the defaults. Saving creates the folder and replaces the file through
 * sys::write_file_atomic.
 */
#include "config/settings.hpp"

#include <array>
#include <filesystem>

#include "sys/log.hpp"
#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::config {

namespace {

// Same order as the HelperSettings fields. helper_settings_field_key returns the index here, and
// with 16 entries kSkipField (16) lies just past the last.
constexpr std::array<std::string_view, 16> kFieldKeys = {
    "proxy_enabled",   "autostart",     "tun_mode",         "tun_stack",
    "routing_mode",    "lan_port",      "enable_ipv6",      "dns_takeover_53",
    "dnsmasq_upstream_port", "fake_ip_bypass_china", "block_quic", "block_dot",
    "prepend_rules",   "append_rules",  "node_select_mode", "selected_node"};

// One accepted input name of an enumeration and the value it reads as.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// Accepted names in table order; aliases sit where the messages list them.
constexpr EnumName<TunMode> kTunModeNames[] = {{"enhanced", TunMode::kEnhanced},
                                               {"compatibility", TunMode::kTun},
                                               {"dns_driven", TunMode::kTun},
                                               {"tun", TunMode::kTun},
                                               {"mixed", TunMode::kMixed}};
// Each table is searched on its own, so "mixed" reads as TunStack::kMixed here and as
// TunMode::kMixed in the tun_mode table.
constexpr EnumName<TunStack> kTunStackNames[] = {{"mips", TunStack::kMips},
                                                 {"system", TunStack::kSystem},
                                                 {"gvisor", TunStack::kGvisor},
                                                 {"mixed", TunStack::kMixed}};
constexpr EnumName<RoutingMode> kRoutingModeNames[] = {{"rule", RoutingMode::kRule},
                                                       {"global", RoutingMode::kGlobal},
                                                       {"direct", RoutingMode::kDirect}};

// Returns the reader's result unchanged when the key is absent (false) or the read fails; returns
// true after an exact, case-sensitive match.
template <class E, std::size_t N>
Result<bool> read_enum(const json::ObjectReader& reader, std::string_view key,
                       const EnumName<E> (&names)[N], E& out) {
  json::Json raw;
  auto got = reader.get(key, raw);
  // An absent key leaves `out` at its default.
  if (!got.ok() || !*got) return got;
  if (!raw.is_string()) {
    return fail("invalid type: " + json::describe_kind(raw) + ", expected value (字段 " +
                std::string(key) + ")");
  }
  const auto& text = raw.get_ref<const std::string&>();
  for (const auto& n : names) {
    if (n.name == text) {
      out = n.value;
      return true;
    }
  }
  // The message lists the names in table order, e.g. "unknown variant `x`, expected one of `rule`,
  // `global`, `direct` (字段 routing_mode)".
  std::string expected;
  for (const auto& n : names) {
    expected += (expected.empty() ? "`" : ", `") + std::string(n.name) + "`";
  }
  return fail("unknown variant `" + text + "`, expected one of " + expected + " (字段 " +
              std::string(key) + ")");
}

}  // namespace

std::string_view tun_mode_name(TunMode m) {
  switch (m) {
    case TunMode::kEnhanced: return "enhanced";
    case TunMode::kTun: return "tun";
    case TunMode::kMixed: return "mixed";
  }
  // Reached only for a value outside the enumerators, which gets the first name.
  return "enhanced";
}

std::string_view tun_mode_display(TunMode m) {
  switch (m) {
    case TunMode::kEnhanced: return "Fake-IP（增强）模式";
    case TunMode::kTun: return "Fake-IP（TUN）模式";
    case TunMode::kMixed: return "Fake-IP（TUN-混合）模式";
  }
  return "Fake-IP（增强）模式";
}

std::string_view tun_stack_name(TunStack s) {
  switch (s) {
    case TunStack::kMips: return "mips";
    case TunStack::kSystem: return "system";
    case TunStack::kGvisor: return "gvisor";
    case TunStack::kMixed: return "mixed";
  }
  return "mips";
}

std::string_view routing_mode_name(RoutingMode m) {
  switch (m) {
    case RoutingMode::kRule: return "rule";
    case RoutingMode::kGlobal: return "global";
    case RoutingMode::kDirect: return "direct";
  }
  return "rule";
}

std::string_view routing_mode_display(RoutingMode m) {
  switch (m) {
    case RoutingMode::kRule: return "规则分流";
    case RoutingMode::kGlobal: return "全局代理";
    case RoutingMode::kDirect: return "全局直连";
  }
  return "规则分流";
}

// A linear search; unknown keys give kSkipField.
int helper_settings_field_key(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (kFieldKeys[i] == key) return static_cast<int>(i);
  }
  return kSkipField;
}

std::vector<std::string> default_prepend_rules() {
  return {"DOMAIN-SUFFIX,steamcontent.com,DIRECT", "DOMAIN-SUFFIX,lan,DIRECT",
          "DOMAIN-SUFFIX,local,DIRECT", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
          "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"};
}

// "MATCH,Proxy" equals kMatchRuleProxy, which append_back_rules retargets to the real group.
std::vector<std::string> default_append_rules() { return {"GEOIP,CN,DIRECT", "MATCH,Proxy"}; }

std::string default_node_select_mode() { return "auto"; }

HelperSettings default_helper_settings() {
  HelperSettings s;
  s.prepend_rules = default_prepend_rules();
  s.append_rules = default_append_rules();
  s.node_select_mode = default_node_select_mode();
  return s;
}

Result<HelperSettings> read_helper_settings(const json::JsonDoc& doc, const json::Json& value) {
  auto opened = json::ObjectReader::open(doc, value, "", "HelperSettings");
  if (!opened.ok()) return Error{opened.error()};
  const json::ObjectReader& r = *opened;

  // Starting from the defaults is what lets missing keys keep their default values.
  HelperSettings s = default_helper_settings();
  // Each step reads one key; the first failure ends the decode.
  Result<bool> steps[] = {
      r.get("proxy_enabled", s.proxy_enabled),
      r.get("autostart", s.autostart),
      read_enum(r, "tun_mode", kTunModeNames, s.tun_mode),
      read_enum(r, "tun_stack", kTunStackNames, s.tun_stack),
      read_enum(r, "routing_mode", kRoutingModeNames, s.routing_mode),
      r.get("lan_port", s.lan_port),
      r.get("enable_ipv6", s.enable_ipv6),
      r.get("dns_takeover_53", s.dns_takeover_53),
      r.get("dnsmasq_upstream_port", s.dnsmasq_upstream_port),
      r.get("fake_ip_bypass_china", s.fake_ip_bypass_china),
      r.get("block_quic", s.block_quic),
      r.get("block_dot", s.block_dot),
      r.get("prepend_rules", s.prepend_rules),
      r.get("append_rules", s.append_rules),
      r.get("node_select_mode", s.node_select_mode),
      r.get("selected_node", s.selected_node),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return Error{step.error()};
  }
  return s;
}

Result<HelperSettings> decode_helper_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  // Parse errors are returned unchanged.
  if (!doc.ok()) return Error{doc.error()};
  return read_helper_settings(*doc, doc->value);
}

json::OrderedJson helper_settings_json(const HelperSettings& s) {
  json::OrderedJson j;
  j["proxy_enabled"] = s.proxy_enabled;
  j["autostart"] = s.autostart;
  // Enumerations are written through the name functions, so aliases come out canonical.
  // OrderedJson keeps keys in insertion order.
  j["tun_mode"] = tun_mode_name(s.tun_mode);
  j["tun_stack"] = tun_stack_name(s.tun_stack);
  j["routing_mode"] = routing_mode_name(s.routing_mode);
  j["lan_port"] = s.lan_port;
  j["enable_ipv6"] = s.enable_ipv6;
  j["dns_takeover_53"] = s.dns_takeover_53;
  j["dnsmasq_upstream_port"] = s.dnsmasq_upstream_port;
  j["fake_ip_bypass_china"] = s.fake_ip_bypass_china;
  j["block_quic"] = s.block_quic;
  j["block_dot"] = s.block_dot;
  j["prepend_rules"] = s.prepend_rules;
  j["append_rules"] = s.append_rules;
  j["node_select_mode"] = s.node_select_mode;
  j["selected_node"] = s.selected_node;
  return j;
}

std::string helper_settings_path(const std::string& config_dir) {
  return (std::filesystem::path(config_dir) / "helper_settings.json").string();
}

HelperSettings load_helper_settings(const std::string& config_dir) {
  const std::string path = helper_settings_path(config_dir);
  auto text = sys::read_file(path);
  // A read failure and text that is not valid UTF-8 both fall back to the defaults without a log
  // line, before any decoding.
  if (!text.ok() || !text::is_valid_utf8(*text)) return default_helper_settings();
  auto decoded = decode_helper_settings(*text);
  if (!decoded.ok()) {
    log::warn("设置文件解析失败，使用默认值: {} ({})", path, decoded.error());
    return default_helper_settings();
  }
  log::info("已加载持久化设置: {}", path);
  return std::move(decoded).value();
}

Result<void> save_helper_settings(const HelperSettings& s, const std::string& config_dir) {
  const std::string path = helper_settings_path(config_dir);
  // Empty only when the path has no folder part, e.g. an empty config_dir; then no directory is
  // created.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (auto r = sys::create_dirs(parent); !r.ok()) return step_failed("创建配置目录", r.error());
  }
  std::string text;
  // A serializer exception becomes a step_failed result, not a throw.
  try {
    text = json::dump_pretty(helper_settings_json(s));
  } catch (const std::exception& e) {
    return step_failed("序列化设置", e.what());
  }
  // Replaced through a temporary file, so a power cut leaves the old or the
  // new file, never a truncated one.
  if (auto r = sys::write_file_atomic(path, text, 0644); !r.ok()) {
    return step_failed("写入设置", r.error());
  }
  return {};
}

}  // namespace zarn::config
