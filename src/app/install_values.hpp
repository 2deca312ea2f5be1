// Installation values: the secrets and access values that ship with the
// package in a root-only file instead of being compiled in. Each one is
// optional; a missing or malformed value turns off only what needs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace zarn::app {

/// Where the package installs the values.
inline constexpr std::string_view kInstallValuesPath = "/etc/zarn-helper/install.json";

/// The values, each absent when the file lacks it, holds null or "", or
/// holds one of the wrong form. JSON keys are the field names.
struct InstallValues {
  std::optional<std::string> envelope_secret;   // 32 bytes: encrypted subscriptions
  std::optional<std::string> bootstrap_key;     // 16 bytes: encrypted bootstrap records
  std::optional<std::string> bootstrap_iv;      // 16 bytes: encrypted bootstrap records
  std::optional<std::string> bootstrap_sources; // comma-separated bootstrap sources
  std::optional<std::string> netflix_speedtest_token;  // 32 Base64 characters
  std::optional<std::string> disney_client_key;        // 27 + "." + 43 Base64url characters

  /// For start-up to log as warnings: one line per absent value, naming its
  /// key and what it turns off, after a line naming a missing file. Never
  /// holds a value itself.
  std::vector<std::string> warnings;
};

/// Reads the values file at `path`. A missing file gives no values; a file
/// that cannot be read or is not a valid "struct InstallValues" (not JSON,
/// a value that is not a string, a duplicated key) fails with
/// "读取安装配置失败: <cause>". A value of the wrong form is dropped with a
/// warning.
Result<InstallValues> read_install_values(const std::string& path);

/// The value, or "安装配置缺少 <key>，<feature>不可用" when it is absent.
Result<std::string> require_install_value(const std::optional<std::string>& value,
                                          std::string_view key,
                                          std::string_view feature);

}  // namespace zarn::app
