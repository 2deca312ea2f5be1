/*
 * Checks the text of each generated takeover script and the order in which install and removal run
 * them. The pure text builders are compared against exact strings, and the generated scripts are
 * parsed with `sh -n`. The firewall clean-up is then run for real against fake iptables, ip6tables
 * and nft tools that only log their arguments. Install and removal go through a recording shell
 * that saves each script it is handed as calls/<n>. The helper `calls` strips the clean-up guard
 * from those saved scripts and counts how many carried it, so the rest can be compared with the
 * bare script texts.
 */
#include "proxy/takeover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "support/files.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;
using testing_support::has;
using testing_support::slurp;
using testing_support::TempDirTest;
using testing_support::write_exec;
using config::TunMode;

// This is the tail shared by every routing script. It adds throw routes in table 0x1a3 for the
// listed private and reserved IPv4 ranges, so lookups for them leave that table, then adds the
// fwmark rule at pref 1890.
constexpr const char* kThrows =
    "ip route replace throw 0.0.0.0/8 table 0x1a3\n"
    "ip route replace throw 10.0.0.0/8 table 0x1a3\n"
    "ip route replace throw 100.64.0.0/10 table 0x1a3\n"
    "ip route replace throw 127.0.0.0/8 table 0x1a3\n"
    "ip route replace throw 169.254.0.0/16 table 0x1a3\n"
    "ip route replace throw 172.16.0.0/12 table 0x1a3\n"
    "ip route replace throw 192.168.0.0/16 table 0x1a3\n"
    "ip rule add fwmark 0x1a3 table 0x1a3 pref 1890\n";

TEST(RoutingScript, PerModeAndFamily) {
  const std::string tun_v4 = std::string("ip route replace default dev utun table 0x1a3\n") +
                             kThrows +
                             "ip rule add to 198.18.0.0/16 table 0x1a3 pref 1891\n"
                             "sysctl -w net.ipv4.conf.utun.rp_filter=0 >/dev/null 2>&1\n";
  // Each IPv6 text is the IPv4 text plus three `ip -6` lines, so the IPv4 part must come out the
  // same either way.
  const std::string tun_v6 = tun_v4 +
                             "ip -6 route replace default dev utun table 0x1a3\n"
                             "ip -6 rule add to fdfe:dcba:9876::/64 table 0x1a3 pref 1891\n"
                             "ip -6 rule add fwmark 0x1a3 table 0x1a3 pref 1890\n";
  const std::string enh_v4 =
      std::string("ip route replace local 0.0.0.0/0 dev lo table 0x1a3\n") + kThrows;
  const std::string enh_v6 = enh_v4 +
                             "ip -6 route replace local ::/0 dev lo table 0x1a3\n"
                             "ip -6 rule add fwmark 0x1a3 table 0x1a3 pref 1890\n";
  struct Case {
    TunMode mode;
    bool ipv6;
    std::string want;
  };
  // Mixed expects exactly the TUN text, so kEnhanced is the only mode with different routing.
  const Case cases[] = {
      {TunMode::kEnhanced, false, enh_v4}, {TunMode::kEnhanced, true, enh_v6},
      {TunMode::kTun, false, tun_v4},      {TunMode::kTun, true, tun_v6},
      {TunMode::kMixed, false, tun_v4},    {TunMode::kMixed, true, tun_v6},
  };
  for (const auto& c : cases) {
    // Neither the DNS switch nor the port changes the routing.
    for (bool dns : {false, true}) {
      // Params are {port, mode, dns, ipv6}, and each case is checked with dns both false and true
      // against one expected text.
      EXPECT_EQ(routing_script({1234, c.mode, dns, c.ipv6}), c.want)
          << config::tun_mode_name(c.mode) << (c.ipv6 ? " ipv6" : "");
    }
  }
}

TEST(RemovalScripts, ExactTexts) {
  // The uci section is deleted and committed only if it exists, and the plain path is passed to rm
  // without quotes.
  EXPECT_EQ(include_removal_script("/var/etc/zarn-helper.include"),
            "if uci -q get firewall.zozidu_doriza >/dev/null; then uci -q delete "
            "firewall.zozidu_doriza; uci -q commit firewall; fi\n"
            "rm -f /var/etc/zarn-helper.include");
  // Each rule delete repeats until `ip` fails, so duplicate rules left by repeated installs are
  // all removed; the flush's `|| :` keeps a missing table from failing the script.
  EXPECT_EQ(routing_removal_script(),
            "\nfor ipf in \"\" \"-6\"; do\n"
            "    while ip $ipf rule del fwmark 0x1a3 table 0x1a3 2>/dev/null; do :; done\n"
            "    while ip $ipf rule del table 0x1a3 2>/dev/null; do :; done\n"
            "    ip $ipf route flush table 0x1a3 2>/dev/null || :\n"
            "done\n"
            "ip route del 198.18.0.0/16 dev utun 2>/dev/null || :\n");
  const std::string cleanup = firewall_cleanup_script();
  // `rfind(text, 0)` can only match at position 0, so this is a prefix check that the script opens
  // with the nft and fw4 table test.
  EXPECT_EQ(cleanup.rfind("\nif command -v nft >/dev/null 2>&1 && nft list table inet fw4 "
                          ">/dev/null 2>&1; then\n",
                          0),
            0u);
  EXPECT_TRUE(cleanup.ends_with("fi\n"));
  // The clean-up reads rule text back from the firewall, and this confirms by text alone that it
  // never hands that text to eval.
  EXPECT_FALSE(has(cleanup, "eval")) << "ruleset text must never be evaluated";
}

TEST(RemovalScripts, PathsThatNeedQuotingAreQuoted) {
  // A single quote inside a path becomes '\'' (close the quote, add an escaped quote, reopen), so
  // "it's" ends up as 'it'\''s.include'.
  EXPECT_TRUE(include_removal_script("/tmp/a b/it's.include")
                  .ends_with("rm -f '/tmp/a b/it'\\''s.include'"));
  // Inside single quotes `$(x)` is never expanded, so uci gets the path literally.
  EXPECT_TRUE(has(include_registration_script("/tmp/$(x)/inc", true),
                  "uci -q set firewall.zozidu_doriza.path='/tmp/$(x)/inc'\n"));
}

TEST(IncludeFile, HoldsCleanupThenRulesAndIsRegistered) {
  const TakeoverParams p{7893, TunMode::kTun, true, true};
  // On a firewall reload the include first clears the old rules and then rebuilds them, because
  // the clean-up text comes before the rules.
  EXPECT_EQ(include_file_text(p),
            "#!/bin/sh\n# 由插件生成：firewall reload 后重新应用透明代理规则\n" +
                firewall_cleanup_script() + build_firewall_script(p));
  // Routing lives outside the firewall, so a firewall reload must not re-add ip rules.
  EXPECT_FALSE(has(include_file_text(p), "ip rule")) << "routing is not part of the include";

  // The section is deleted before it is set, so registering again leaves no options from an
  // earlier registration.
  const std::string head =
      "uci -q delete firewall.zozidu_doriza\n"
      "uci -q set firewall.zozidu_doriza=include\n"
      "uci -q set firewall.zozidu_doriza.type=script\n"
      "uci -q set firewall.zozidu_doriza.path=/var/etc/zarn-helper.include\n";
  // With fw4 the include is marked fw4_compatible; without it the include gets reload=1 instead.
  EXPECT_EQ(include_registration_script("/var/etc/zarn-helper.include", true),
            head + "uci -q set firewall.zozidu_doriza.fw4_compatible=1\nuci -q commit firewall\n");
  EXPECT_EQ(include_registration_script("/var/etc/zarn-helper.include", false),
            head + "uci -q set firewall.zozidu_doriza.reload=1\nuci -q commit firewall\n");
}

TEST(GeneratedScripts, ParseInPosixSh) {
  // `sh -n` parses without running anything, so these are syntax checks only, covering one
  // enhanced include and one mixed IPv6 routing script.
  for (const std::string& s :
       {firewall_cleanup_script(), routing_removal_script(),
        include_removal_script(std::string(kIncludeFile)),
        include_file_text({7893, TunMode::kEnhanced, true, true}),
        routing_script({7893, TunMode::kMixed, true, true})}) {
    auto r = sys::run_argv({"sh", "-n", "-c", s});
    // `ok()` covers starting the shell, and `success()` covers the parse result.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << r->err << "\n" << s;
  }
}

TEST(RunShellScript, ReportsHowTheScriptEnded) {
  struct Case {
    const char* script;
    bool ok;
    const char* log;  // expected in the log output, or "" for none
  };
  // The three endings are a clean exit with no log, a non-zero exit logged as WARN with the stderr
  // text trimmed, and death by signal 9 logged as ERROR.
  const Case cases[] = {
      {"true", true, ""},
      {"echo '  bad thing ' >&2; exit 3", false, " WARN 网络接管脚本返回非零: bad thing\n"},
      {"kill -9 $$", false, "ERROR 执行网络接管脚本失败: 被信号 9 终止\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_shell_script(c.script), c.ok) << c.script;
    const std::string out = testing::internal::GetCapturedStdout();
    // An empty expected log means the captured output must be empty, not merely missing a line.
    if (*c.log == '\0') {
      EXPECT_EQ(out, "") << c.script;
    } else {
      EXPECT_TRUE(has(out, c.log)) << out;
    }
  }
}

// The clean-up against stand-ins: nothing in PATH but the fakes below, so
// no real firewall tool can be reached. Each fake logs its arguments one by
// one in brackets, so the log shows exactly the words it was given.
class CleanupWithFakes : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // The clean-up script needs awk, grep and cat, and PATH holds only bin_, so they are linked in
    // from /usr/bin.
    for (const char* tool : {"awk", "grep", "cat"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool);
    }
    log_ = dir_ / "log";
    for (const char* ipt : {"iptables", "ip6tables"}) {
      // "-t T -S" prints ipt.T.S; a delete of an old untagged rule finds
      // nothing, so the clean-up's while loops end.
      write_exec(bin_ / ipt, fake(ipt) + "[ \"$3\" = -S ] && cat " + (dir_ / ipt).string() +
                                 ".$2.S 2>/dev/null\n"
                                 "case \" $* \" in *\" -D \"*) exit 1;; esac\nexit 0\n");
    }
  }

  // A tool that logs "name [arg] [arg]…".
  std::string fake(const std::string& name) {
    // `printf %s` writes the name without a newline, and each argument is bracketed on its own.
    // For example, `iptables -t nat` logs `iptables [-t] [nat]`, and an argument with spaces or a
    // newline stays inside one bracket.
    return "#!/bin/sh\n{ printf %s " + name + "; for a; do printf ' [%s]' \"$a\"; done; echo; } >> " +
           log_.string() + "\n";
  }

  void add_file(const std::string& name, const std::string& text) {
    // The file is opened in binary mode so the ruleset bytes, including embedded newlines, reach
    // the file unchanged.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // The fake save tool only prints the stored ruleset, standing in for the real `*-save` output.
  void add_save_tool(const char* ipt, const std::string& ruleset) {
    add_file(std::string(ipt) + ".rules", ruleset);
    write_exec(bin_ / (std::string(ipt) + "-save"),
               "#!/bin/sh\ncat " + (dir_ / ipt).string() + ".rules\n");
  }

  std::string run_cleanup() {
    auto r = sys::run_argv(
        {"/bin/sh", "-c", "PATH=" + bin_.string() + "; export PATH\n" + firewall_cleanup_script()});
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
    return slurp(log_);
  }

  fs::path bin_, log_;
};

// Both sources of the ruleset (iptables-save, or iptables -S per table when
// the save tool is missing) hold the same rules; the same deletes follow.
TEST_F(CleanupWithFakes, DeletesTaggedRulesWordByWordAndLegacyRulesOfIPv4Only) {
  // A rule comment holds `$(touch pwned)`, so the file would appear if rule text were ever run by
  // the shell.
  const std::string pwned = (dir_ / "pwned").string();
  // Three tagged comments carry quotes, backslashes and a newline, and their delete commands must
  // reproduce those words exactly. The port 22 rule and the empty-comment rule are untagged and
  // must stay.
  const std::string filter =
      "-A INPUT -m comment --comment \"zozidu_doriza $(touch " + pwned + ")\" -j ACCEPT\n"
      "-A INPUT -m comment --comment \"zozidu_doriza \\\"q\\\" \\\\ \\'s\" -j ACCEPT\n"
      "-A INPUT -m comment --comment \"zozidu_doriza\n#x \\\"\" -j ACCEPT\n"
      "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
      "-A INPUT -m comment --comment \"\" -j ACCEPT\n"
      "-A zone_wan_input -p udp -m udp --dport 7890 -m comment --comment zozidu_doriza -j REJECT\n";
  const std::string nat =
      "-A PREROUTING -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053\n"
      "-A PREROUTING -p tcp -j ZOZIDU_DORIZA_NAT\n"
      "-A PREROUTING -p tcp -m tcp --dport 80 -j REDIRECT --to-ports 8080\n"
      "-A OUTPUT -d 198.18.0.0/16 -p tcp -j REDIRECT --to-ports 7892\n"
      "-A ZOZIDU_DORIZA_NAT -p tcp -j REDIRECT --to-ports 7892\n";
  // In IPv6 only the jump is removed; the udp 53 redirect stays because the legacy deletes apply
  // to IPv4 only.
  const std::string nat6 =
      "-A PREROUTING -p udp -m udp --dport 53 -j REDIRECT --to-ports 1053\n"
      "-A PREROUTING -p tcp -j ZOZIDU_DORIZA_NAT\n";
  // This rule sits inside the tagged chain, so it goes away when the chain is flushed and is never
  // deleted on its own.
  const std::string mangle6 = "-A ZOZIDU_DORIZA -j MARK --set-xmark 0x1a3/0xffffffff\n";

  // Each pass runs the same ruleset from a different source, so the same delete lines must appear
  // both times.
  for (const bool save_tool : {true, false}) {
    SCOPED_TRACE(save_tool ? "iptables-save" : "iptables -S");
    fs::remove(log_);
    // The save tools from the first pass are removed so that the second pass falls back to `-S`
    // per table.
    fs::remove(bin_ / "iptables-save");
    fs::remove(bin_ / "ip6tables-save");
    if (save_tool) {
      add_save_tool("iptables", "# Generated by iptables-save\n*filter\n:INPUT ACCEPT [0:0]\n"
                                ":zone_wan_input - [0:0]\n" + filter + "COMMIT\n*nat\n"
                                ":PREROUTING ACCEPT [0:0]\n:ZOZIDU_DORIZA_NAT - [0:0]\n"
                                ":zozidu_doriza_lan - [0:0]\n" + nat + "COMMIT\n");
      add_save_tool("ip6tables", "*nat\n:PREROUTING ACCEPT [0:0]\n" + nat6 +
                                     "COMMIT\n*mangle\n:ZOZIDU_DORIZA - [0:0]\n" + mangle6 + "COMMIT\n");
    } else {
      // The `-S` form declares chains with -N lines instead of the save format's `:` lines.
      add_file("iptables.filter.S", "-P INPUT ACCEPT\n-N zone_wan_input\n" + filter);
      add_file("iptables.nat.S", "-N ZOZIDU_DORIZA_NAT\n-N zozidu_doriza_lan\n" + nat);
      add_file("ip6tables.nat.S", nat6);
      add_file("ip6tables.mangle.S", "-N ZOZIDU_DORIZA\n" + mangle6);
    }
    const std::string log = run_cleanup();

    for (const std::string& want : {
             "iptables [-t] [filter] [-D] [INPUT] [-m] [comment] [--comment] [zozidu_doriza $(touch " +
                 pwned + ")] [-j] [ACCEPT]\n",
             std::string("iptables [-t] [filter] [-D] [INPUT] [-m] [comment] [--comment] "
                         "[zozidu_doriza \"q\" \\ 's] [-j] [ACCEPT]\n"),
             std::string("iptables [-t] [filter] [-D] [INPUT] [-m] [comment] [--comment] "
                         "[zozidu_doriza\n#x \"] [-j] [ACCEPT]\n"),
             std::string("iptables [-t] [filter] [-D] [zone_wan_input] [-p] [udp] [-m] [udp] "
                         "[--dport] [7890] [-m] [comment] [--comment] [zozidu_doriza] [-j] [REJECT]\n"),
             std::string("iptables [-t] [nat] [-D] [PREROUTING] [-p] [udp] [-m] [udp] [--dport] [53] "
                         "[-j] [REDIRECT] [--to-ports] [1053]\n"),
             std::string("iptables [-t] [nat] [-D] [PREROUTING] [-p] [tcp] [-j] [ZOZIDU_DORIZA_NAT]\n"),
             std::string("iptables [-t] [nat] [-D] [OUTPUT] [-d] [198.18.0.0/16] [-p] [tcp] [-j] "
                         "[REDIRECT] [--to-ports] [7892]\n"),
             std::string("ip6tables [-t] [nat] [-D] [PREROUTING] [-p] [tcp] [-j] [ZOZIDU_DORIZA_NAT]\n"),
             std::string("iptables [-t] [nat] [-F] [ZOZIDU_DORIZA_NAT]\n"),
             std::string("iptables [-t] [nat] [-F] [zozidu_doriza_lan]\n"),
             std::string("iptables [-t] [nat] [-X] [ZOZIDU_DORIZA_NAT]\n"),
             std::string("iptables [-t] [nat] [-X] [zozidu_doriza_lan]\n"),
             std::string("ip6tables [-t] [mangle] [-F] [ZOZIDU_DORIZA]\n"),
             std::string("ip6tables [-t] [mangle] [-X] [ZOZIDU_DORIZA]\n"),
             std::string("iptables [-D] [INPUT] [-i] [utun] [-j] [ACCEPT]\n"),
         }) {
      EXPECT_TRUE(has(log, want)) << "missing:\n" << want << "\nlog:\n" << log;
    }
    // These are the untagged rules, the rules inside the tagged chains and the IPv6 legacy rule,
    // none of which may show up in the log.
    for (const char* kept : {"[22]", "[8080]", "[-D] [ZOZIDU_DORIZA_NAT]", "[-D] [ZOZIDU_DORIZA]",
                             "[--comment] [] ", "ip6tables [-t] [nat] [-D] [PREROUTING] [-p] [udp]"}) {
      EXPECT_FALSE(has(log, kept)) << kept << "\nlog:\n" << log;
    }
    EXPECT_FALSE(fs::exists(pwned)) << "rule text was run by the shell";
    // Chains are emptied before any is deleted: one may jump to another.
    EXPECT_LT(log.rfind("\niptables [-t] [nat] [-F] "), log.find("\niptables [-t] [nat] [-X] "));
  }
}

// Without JSON support in nft, only rules listed whole on one line are
// deleted: a handle is never taken from a line a comment may have forged.
TEST_F(CleanupWithFakes, NftWithoutJsonDeletesOnlyWholeRules) {
  // Handle 3 is a whole tagged rule on one line. Handle 4's comment holds a newline and a fake "#
  // handle 2", so the line that begins "x # handle 2" must yield no handle.
  add_file("nft.input",
           "table inet fw4 {\n\tchain input { # handle 1\n"
           "\t\ttcp dport 22 accept comment \"ssh\" # handle 2\n"
           "\t\tcounter accept comment \"zozidu_doriza\" # handle 3\n"
           "\t\taccept comment \"zozidu_doriza\nx # handle 2\" # handle 4\n\t}\n}\n");
  // The `-j` JSON call exits 1 to act as an nft without JSON. `nft -a list chain inet fw4 input`
  // puts `input` in $6, and only that listing prints the file.
  write_exec(bin_ / "nft", fake("nft") +
                               "case \"$1\" in -j) exit 1;; -a) [ \"$6\" = input ] && cat " +
                               (dir_ / "nft.input").string() + ";; esac\nexit 0\n");
  const std::string log = run_cleanup();
  EXPECT_TRUE(has(log, "nft [delete] [rule] [inet] [fw4] [input] [handle] [3]\n")) << log;
  // Neither the real ssh rule nor the forged line may lead to a delete of handle 2.
  EXPECT_FALSE(has(log, "[handle] [2]")) << log;
}

// install/remove with a recording shell: each script it is given lands in
// calls/<n>, nothing runs.
class InstallTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "calls");
    fs::create_directories(dir_ / "net");
    paths_.shell = (dir_ / "record-sh").string();
    paths_.include_file = (dir_ / "var/etc/zarn-helper.include").string();
    paths_.net_class_dir = (dir_ / "net").string();
    paths_.fw4_program = (dir_ / "fw4").string();
    paths_.lock_file = (dir_ / "takeover.lock").string();
    // The recording shell names each file by how many files calls already holds, so calls/0,
    // calls/1… follow run order; it stores its second argument, the script text.
    write_exec(paths_.shell, "#!/bin/sh\nn=$(ls " + (dir_ / "calls").string() +
                                 " | wc -l)\nprintf '%s' \"$2\" > " + (dir_ / "calls").string() +
                                 "/$n\n");
  }

  // The scripts run, a clean-up's without the guard put before it, which
  // `guarded` counts.
  std::vector<std::string> calls(std::size_t* guarded = nullptr) {
    // This is the guard's last line. A saved script that starts with "# " and contains it has
    // everything up to and including it stripped.
    constexpr std::string_view kGuardEnd = "command rm \"$@\"; }; fi\n";
    std::vector<std::string> out;
    if (guarded != nullptr) *guarded = 0;
    // Reading stops at the first missing index, which is one past the last script run.
    for (int i = 0; fs::exists(dir_ / "calls" / std::to_string(i)); ++i) {
      std::string script = slurp(dir_ / "calls" / std::to_string(i));
      if (const auto end = script.find(kGuardEnd); script.starts_with("# ") && end != std::string::npos) {
        script.erase(0, end + kGuardEnd.size());
        if (guarded != nullptr) ++*guarded;
      }
      out.push_back(std::move(script));
    }
    return out;
  }

  // Every path points into the temp dir, so install and removal touch nothing outside it.
  TakeoverPaths paths_;
};

TEST_F(InstallTest, RemovalRunsItsThreeScriptsInOrder) {
  remove_transparent_proxy(paths_);
  std::size_t guarded = 0;
  EXPECT_EQ(calls(&guarded), (std::vector<std::string>{include_removal_script(paths_.include_file),
                                                       firewall_cleanup_script(),
                                                       routing_removal_script()}));
  // All three removal scripts carry the guard.
  EXPECT_EQ(guarded, 3u);
}

TEST_F(InstallTest, RemovalStopsOnceANewerTakeoverIsLaid) {
  // Its first script done, a start lays a newer takeover (as one does while
  // this clean-up is stopped): nothing more is removed.
  write_exec(paths_.shell, "#!/bin/sh\nn=$(ls " + (dir_ / "calls").string() +
                               " | wc -l)\nprintf '%s' \"$2\" > " + (dir_ / "calls").string() +
                               "/$n\necho '7 laid x' > " + takeover_generation_file(paths_.lock_file) +
                               "\n");
  testing::internal::CaptureStdout();
  // After the first script the recording shell writes generation 7 as laid, and the removal must
  // notice this before its second script.
  remove_transparent_proxy(paths_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls(), (std::vector<std::string>{include_removal_script(paths_.include_file)}));
  // The removal's own clean-up wrote generation 1 into the empty temp dir, so the log reports 1 →
  // 7.
  EXPECT_TRUE(has(out, "（代次 1 → 7），保留该接管，本次清理到此为止")) << out;
}

TEST_F(InstallTest, InstallCleansUpThenRoutesThenRulesThenRegisters) {
  for (bool fw4 : {false, true}) {
    fs::remove_all(dir_ / "calls");
    fs::create_directories(dir_ / "calls");
    // The presence of an fw4 program file is what switches the registration to the fw4 form.
    if (fw4) std::ofstream(paths_.fw4_program) << "";
    const TakeoverParams p{7893, TunMode::kEnhanced, true, fw4};
    testing::internal::CaptureStdout();
    // Install runs six scripts: the three guarded clean-up scripts, then routing, then the include
    // text, then the registration.
    ASSERT_TRUE(install_transparent_proxy(p, paths_).ok());
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t guarded = 0;
    EXPECT_EQ(calls(&guarded), (std::vector<std::string>{
                                   include_removal_script(paths_.include_file), firewall_cleanup_script(),
                                   routing_removal_script(), routing_script(p), include_file_text(p),
                                   include_registration_script(paths_.include_file, fw4)}));
    EXPECT_EQ(guarded, 3u) << "only the clean-up's scripts are guarded";
    // The include file on disk holds the same text that was run as the rules.
    EXPECT_EQ(slurp(paths_.include_file), include_file_text(p));
    // The log's ipv6 flag follows the fourth param, which here equals fw4.
    EXPECT_TRUE(has(out, " INFO 已接管局域网流量 (模式=Fake-IP（增强）模式, dns_hijack=true, ipv6=" +
                             std::string(fw4 ? "true" : "false") + ")\n"))
        << out;
  }
}

TEST_F(InstallTest, TunModesNeedTheTunDeviceAndChangeNothingWithoutIt) {
  for (TunMode mode : {TunMode::kTun, TunMode::kMixed}) {
    auto r = install_transparent_proxy({7893, mode, true, false}, paths_);
    // TUN and mixed modes need net/utun under net_class_dir, and they fail before any script runs
    // or the include is written.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TUN 网卡 utun 不存在");
  }
  auto bad = install_transparent_proxy({7893, static_cast<TunMode>(7), true, false}, paths_);
  ASSERT_FALSE(bad.ok());
  // A mode outside the enum is rejected with its number in the message.
  EXPECT_EQ(bad.error(), "未知的 TUN 模式 (7)");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(paths_.include_file));

  // Creating the utun directory is enough to pass the device check, and mixed mode then runs all
  // six scripts.
  fs::create_directories(dir_ / "net" / "utun");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(install_transparent_proxy({7893, TunMode::kMixed, false, false}, paths_).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(InstallTest, UnwritableIncludeIsLoggedAndNotRegistered) {
  // A plain file named var blocks the creation of var/etc, so writing the include fails.
  std::ofstream(dir_ / "var") << "a file where the folder should be";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(install_transparent_proxy({7893, TunMode::kEnhanced, false, false}, paths_).ok());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, " WARN 写入防火墙 include 失败: ")) << out;
  const auto got = calls();
  // Only the registration is dropped; the clean-up, routing and rule scripts still run.
  ASSERT_EQ(got.size(), 5u) << "no registration without the file";
  EXPECT_TRUE(has(got.back(), "if command -v nft")) << "the rules themselves still ran";
}

}  // namespace
}  // namespace zarn::proxy
