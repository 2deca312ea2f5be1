/*
 * Parses the helper's command line into CliArgs, or into a CliExit for help, version or a rejected
 * line, which ends parsing at once. Each value option is described once in kArgs, which drives
 * both the help text and the name lookup. A parsed value lands in the slot with the same index as
 * its table row. After the loop, any empty slot falls back to the environment variable named in
 * that row, and a slot still empty leaves the CliArgs default in place.
 */
#include "app/cli.hpp"

#include <cstdlib>
#include <string_view>

namespace zarn {

// An empty variable is treated like an unset one, so it never replaces a built-in default.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

namespace {

// One value-taking argument of the command line. The table order is the
// help order.
struct ValueArg {
  const char* long_name;
  char short_name;  // 0: none
  const char* value_name;
  const char* env;
  const char* default_text;  // null: none
};

constexpr ValueArg kArgs[] = {
    {"bind", 'b', "BIND", "BIND_ADDR", "0.0.0.0:19090"},
    {"core-path", 'c', "CORE_PATH", "CORE_PATH", nullptr},
    {"config-dir", 0, "CONFIG_DIR", "MIHOMO_DIR", "/etc/mihomo"},
    {"proxy", 'p', "PROXY", "HTTP_PROXY", nullptr},
    {"api-token", 0, "API_TOKEN", "API_TOKEN", nullptr},
};
// Index of config-dir in kArgs; parse_cli_args also reads slots 0, 1, 3 and 4 by position, so the
// table order must stay in step with those reads.
constexpr std::size_t kConfigDir = 2;
constexpr const char* kNetRestoreHelp =
    "仅撤销透明代理接管（防火墙/路由/dnsmasq）后退出，供 init 脚本 stop 调用";

std::string help_text() {
  std::string out = "OpenWrt mihomo\n\nUsage: zarn-helper [OPTIONS]\n\nOptions:\n";
  auto line = [&out](std::string left, const std::string& right) {
    out += "  " + left;
    // Pads the left column to 30 characters, or puts two spaces after a longer entry; "-b, --bind
    // <BIND>" is 17 characters, so it gets 13 spaces.
    out += left.size() < 30 ? std::string(30 - left.size(), ' ') : std::string("  ");
    out += right + "\n";
  };
  for (const ValueArg& a : kArgs) {
    // Options without a short name start with four spaces, so their long names line up with those
    // that have one.
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    left += std::string("--") + a.long_name + " <" + a.value_name + ">";
    std::string right = std::string("[env: ") + a.env + "]";
    if (a.default_text) right += std::string(" [default: ") + a.default_text + "]";
    line(left, right);
  }
  line("    --net-restore", kNetRestoreHelp);
  line("-h, --help", "Print help");
  line("-V, --version", "Print version");
  return out;
}

CliExit rejected(const std::string& why) {
  return CliExit{2, "",
                 "error: " + why + "\n\nUsage: zarn-helper [OPTIONS]\n\n"
                 "For more information, try '--help'.\n"};
}

}  // namespace

std::variant<CliArgs, CliExit> parse_cli_args(const std::vector<std::string>& args,
                                              const EnvLookup& env) {
  std::optional<std::string> values[std::size(kArgs)];
  bool net_restore = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const ValueArg* spec = nullptr;
    std::optional<std::string> inline_value;

    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const auto eq = arg.find('=');
      // For "--bind=x" the '=' is at index 6, so the name is substr(2, 4) = "bind"; without '=',
      // npos takes the rest of the text.
      std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
      if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
      // These three are flags, so "--help=x" and the like are rejected rather than ignored.
      if (name == "help" || name == "version" || name == "net-restore") {
        if (inline_value) return rejected("unexpected value for '--" + std::string(name) + "'");
        if (name == "help") return CliExit{0, help_text(), ""};
        if (name == "version") return CliExit{0, std::string("zarn-helper ") + kVersion + "\n", ""};
        net_restore = true;
        continue;
      }
      // --openclash-dir is a hidden second spelling of --config-dir.
      if (name == "openclash-dir") name = "config-dir";
      for (const ValueArg& a : kArgs) {
        if (name == a.long_name) spec = &a;
      }
      if (spec == nullptr) return rejected("unexpected argument '" + arg + "' found");
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      const char c = arg[1];
      if (c == 'h' && arg.size() == 2) return CliExit{0, help_text(), ""};
      if (c == 'V' && arg.size() == 2) return CliExit{0, std::string("zarn-helper ") + kVersion + "\n", ""};
      for (const ValueArg& a : kArgs) {
        if (a.short_name == c) spec = &a;
      }
      if (spec == nullptr) return rejected("unexpected argument '" + arg + "' found");
      if (arg.size() > 2) inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
    } else {
      return rejected("unexpected argument '" + arg + "' found");
    }

    // The row's position in kArgs, found by pointer difference, is its slot.
    const std::size_t slot = static_cast<std::size_t>(spec - kArgs);
    if (!inline_value) {
      // A following option is not taken as the value ("--bind --net-restore").
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        return rejected(std::string("a value is required for '--") + spec->long_name + " <" +
                        spec->value_name + ">' but none was supplied");
      }
      inline_value = args[++i];
    }
    // Repeats are rejected, including "--openclash-dir" after "--config-dir", because both fill
    // the same slot.
    if (values[slot]) {
      return rejected(std::string("the argument '--") + spec->long_name + " <" + spec->value_name +
                      ">' cannot be used multiple times");
    }
    values[slot] = std::move(inline_value);
  }

  // The environment is read only for options the command line left unset, so an option always wins
  // over its variable.
  for (std::size_t k = 0; k < std::size(kArgs); ++k) {
    if (!values[k]) values[k] = env(kArgs[k].env);
  }

  CliArgs out;
  if (values[0]) out.bind = *values[0];
  out.core_path = values[1];
  if (values[kConfigDir]) out.config_dir = *values[kConfigDir];
  out.proxy = values[3];
  out.api_token = values[4];
  out.net_restore = net_restore;
  return out;
}

}  // namespace zarn
