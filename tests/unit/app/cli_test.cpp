/*
 * Tests parse_cli_args, which takes an argument list and an environment lookup. It returns either
 * CliArgs to run with or a CliExit holding a status and texts to print. env_of stands in for the
 * process environment with a map. parse_ok and parse_exit unwrap the alternative a test expects.
 * When the other alternative comes back, they record a failure and return a default-built value.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zarn {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after env_of returns. A name not in it
  // gives nullopt, like an unset variable.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

CliArgs parse_ok(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  auto r = parse_cli_args(args, env_of(std::move(vars)));
  EXPECT_TRUE(std::holds_alternative<CliArgs>(r));
  // Shows the parser's error text when it exits instead of returning arguments.
  if (auto* exit = std::get_if<CliExit>(&r)) ADD_FAILURE() << exit->err_text;
  return std::holds_alternative<CliArgs>(r) ? std::get<CliArgs>(r) : CliArgs{};
}

CliExit parse_exit(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  auto r = parse_cli_args(args, env_of(std::move(vars)));
  EXPECT_TRUE(std::holds_alternative<CliExit>(r));
  return std::holds_alternative<CliExit>(r) ? std::get<CliExit>(r) : CliExit{};
}

TEST(Cli, DefaultsWithNothingGiven) {
  const CliArgs a = parse_ok({});
  // With no arguments and an empty environment these defaults apply, and the optional fields stay
  // unset.
  EXPECT_EQ(a.bind, "0.0.0.0:19090");
  EXPECT_EQ(a.config_dir, "/etc/mihomo");
  EXPECT_FALSE(a.core_path);
  EXPECT_FALSE(a.proxy);
  EXPECT_FALSE(a.api_token);
  EXPECT_FALSE(a.net_restore);
}

TEST(Cli, EnvironmentFallbacks) {
  // Each variable fills its field when no option names it.
  const CliArgs a = parse_ok({}, {{"BIND_ADDR", "127.0.0.1:1"},
                                  {"CORE_PATH", "/c"},
                                  {"MIHOMO_DIR", "/d"},
                                  {"HTTP_PROXY", "http://p:1"},
                                  {"API_TOKEN", "t"}});
  EXPECT_EQ(a.bind, "127.0.0.1:1");
  EXPECT_EQ(a.core_path, "/c");
  EXPECT_EQ(a.config_dir, "/d");
  EXPECT_EQ(a.proxy, "http://p:1");
  EXPECT_EQ(a.api_token, "t");
}

TEST(Cli, OptionsWinOverEnvironment) {
  const CliArgs a = parse_ok({"--config-dir", "/opt", "-b[::1]:2", "--api-token=x", "-c", "/core",
                              "-p=http://q"},
                             {{"MIHOMO_DIR", "/env"}, {"BIND_ADDR", "1.1.1.1:1"}, {"API_TOKEN", "y"}});
  EXPECT_EQ(a.config_dir, "/opt");
  EXPECT_EQ(a.bind, "[::1]:2");
  EXPECT_EQ(a.api_token, "x");
  EXPECT_EQ(a.core_path, "/core");
  EXPECT_EQ(a.proxy, "http://q");
}

TEST(Cli, HiddenAliasSetsConfigDir) {
  // The alias also beats MIHOMO_DIR and takes the equals spelling.
  EXPECT_EQ(parse_ok({"--openclash-dir", "/oc"}, {{"MIHOMO_DIR", "/env"}}).config_dir, "/oc");
  EXPECT_EQ(parse_ok({"--openclash-dir=/oc2"}).config_dir, "/oc2");
  // Both spellings name one argument, which may be given once.
  EXPECT_EQ(parse_exit({"--config-dir", "/a", "--openclash-dir", "/b"}).status, 2);
}

TEST(Cli, ValuesAreNotValidatedAtParseTime) {
  // The bind text is kept as given, even when it is no address or has a leading zero.
  EXPECT_EQ(parse_ok({}, {{"BIND_ADDR", "not an address"}}).bind, "not an address");
  EXPECT_EQ(parse_ok({"--bind", "010"}).bind, "010");
}

TEST(Cli, NetRestoreCombinesWithOtherOptions) {
  const CliArgs a = parse_ok({"--net-restore", "--config-dir", "/x"});
  EXPECT_TRUE(a.net_restore);
  EXPECT_EQ(a.config_dir, "/x");
}

TEST(Cli, HelpAndVersionExitZero) {
  // Help names the options and environment variables but leaves out the alias.
  for (const char* flag : {"-h", "--help"}) {
    const CliExit e = parse_exit({flag});
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.out_text.find("--config-dir"), std::string::npos);
    EXPECT_NE(e.out_text.find("MIHOMO_DIR"), std::string::npos);
    EXPECT_NE(e.out_text.find("--net-restore"), std::string::npos);
    EXPECT_EQ(e.out_text.find("--openclash-dir"), std::string::npos) << "the alias is hidden";
  }
  for (const char* flag : {"-V", "--version"}) {
    const CliExit e = parse_exit({flag});
    EXPECT_EQ(e.status, 0);
    // The version text is exact, ending in one line break.
    EXPECT_EQ(e.out_text, "zarn-helper 1.1.2\n");
  }
}

TEST(Cli, HelpNeverShowsTheTokenValue) {
  // Help must not echo the value found in API_TOKEN.
  const CliExit e = parse_exit({"--help"}, {{"API_TOKEN", "s3cret-value"}});
  EXPECT_EQ(e.out_text.find("s3cret-value"), std::string::npos);
}

TEST(Cli, RejectedCommandLinesExitTwo) {
  // Each list fails in its own way: an unknown option, an option with no value, a positional word,
  // or a value on a flag. Others: an option taken as another's value, a repeated option, an
  // unknown short option, and bare -- or -.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--no-such-option"}, {"--bind"}, {"--config-dir"}, {"stray"}, {"--net-restore=yes"},
           {"--bind", "--net-restore"}, {"--bind", "a", "--bind", "b"}, {"-x"}, {"--"}, {"-"}}) {
    // A rejection writes only error text and exits with status 2.
    const CliExit e = parse_exit(args);
    EXPECT_EQ(e.status, 2) << args[0];
    EXPECT_FALSE(e.err_text.empty());
    EXPECT_TRUE(e.out_text.empty());
  }
}

}  // namespace
}  // namespace zarn
