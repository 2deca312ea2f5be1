// The command line: six arguments, five with an environment fallback
// (option, then variable, then built-in default).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn {

inline constexpr const char* kVersion = ZARN_VERSION;

struct CliArgs {
  std::string bind = "0.0.0.0:19090";
  std::optional<std::string> core_path;
  std::string config_dir = "/etc/mihomo";
  std::optional<std::string> proxy;
  std::optional<std::string> api_token;
  bool net_restore = false;
};

/// Parsing ended the process: help, version or a rejected command line.
struct CliExit {
  int status = 0;        // 0 for help/version, 2 for a rejected command line
  std::string out_text;  // for standard output
  std::string err_text;  // for standard error
};

/// Looks up an environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// The process environment; an empty variable counts as unset.
std::optional<std::string> process_env(const char* name);

/// Parses `args` (without the program name) with `env` as the fallback.
std::variant<CliArgs, CliExit> parse_cli_args(const std::vector<std::string>& args,
                                              const EnvLookup& env);

}  // namespace zarn
