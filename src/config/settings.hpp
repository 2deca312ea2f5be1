// HelperSettings: the user's choices, kept in "helper_settings.json" in the
// configuration folder, and the strict rules for reading them from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::config {

/// How LAN traffic reaches the core.
enum class TunMode { kEnhanced, kTun, kMixed };
/// The TUN network stack written into the core configuration.
enum class TunStack { kMips, kSystem, kGvisor, kMixed };
/// The core's routing mode.
enum class RoutingMode { kRule, kGlobal, kDirect };

std::string_view tun_mode_name(TunMode m);
std::string_view tun_mode_display(TunMode m);
std::string_view tun_stack_name(TunStack s);
std::string_view routing_mode_name(RoutingMode m);
std::string_view routing_mode_display(RoutingMode m);

/// The settings record; field order is the order of the JSON file.
struct HelperSettings {
  bool proxy_enabled = false;
  bool autostart = false;
  TunMode tun_mode = TunMode::kEnhanced;
  TunStack tun_stack = TunStack::kMips;
  RoutingMode routing_mode = RoutingMode::kRule;
  std::uint16_t lan_port = 7893;
  bool enable_ipv6 = false;
  bool dns_takeover_53 = true;
  std::uint16_t dnsmasq_upstream_port = 54;
  bool fake_ip_bypass_china = true;
  bool block_quic = true;
  bool block_dot = true;
  std::vector<std::string> prepend_rules;
  std::vector<std::string> append_rules;
  std::string node_select_mode;
  std::string selected_node;

  bool operator==(const HelperSettings&) const = default;
};

/// Index of a JSON key among the sixteen fields (0..15), or kSkipField.
inline constexpr int kSkipField = 16;
int helper_settings_field_key(std::string_view key);

std::vector<std::string> default_prepend_rules();
std::vector<std::string> default_append_rules();
std::string default_node_select_mode();
/// Every field at its default.
HelperSettings default_helper_settings();

/// Reads the record from a parsed JSON value; missing keys take defaults.
/// The error is the reader's message (used for 422 replies).
Result<HelperSettings> read_helper_settings(const json::JsonDoc& doc, const json::Json& value);
/// Parses and reads a whole JSON text.
Result<HelperSettings> decode_helper_settings(std::string_view text);

/// The record as JSON, keys in declared order, enumerations as names.
json::OrderedJson helper_settings_json(const HelperSettings& s);

/// Path of the settings file in `config_dir`.
std::string helper_settings_path(const std::string& config_dir);

/// Loads the file; defaults when missing or unreadable (silently) or when
/// it does not decode (with a WARN line). Never fails.
HelperSettings load_helper_settings(const std::string& config_dir);

/// Replaces the file atomically. Errors: "创建配置目录失败: …",
/// "序列化设置失败: …", "写入设置失败: …". Logs nothing.
Result<void> save_helper_settings(const HelperSettings& s, const std::string& config_dir);

}  // namespace zarn::config
