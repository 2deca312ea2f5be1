#include "proxy/dnsmasq.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include "support/files.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;
using testing_support::has;
using testing_support::slurp;
using testing_support::TempDirTest;
using testing_support::write_exec;
using Options = std::map<std::string, std::vector<std::string>>;

// A missing file gives an empty vector, which is how an absent call log reads as no calls.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A stand-in uci that keeps each option of dhcp.@dnsmasq[0] as a file
// (one line per list item) and records every call, plus a recording
// dnsmasq init script.
class DnsTakeover : public TempDirTest {
 protected:
  // Every path in paths_ points into the temporary directory, so the backup and lock files stay
  // inside it. The uci script drops -q and splits key=value at the first '='. It keeps each option
  // as state/<key> and joins list lines with spaces on get. get, delete and del_list exit 1 when
  // the file is missing, del_list removes the file once it is empty, and commit does nothing. The
  // init script fails with boom on stderr while a file named fail exists.
  void SetUp() override {
    TempDirTest::SetUp();
    state_ = dir_ / "state";
    fs::create_directories(state_);
    paths_.uci = (dir_ / "uci").string();
    paths_.init_script = (dir_ / "dnsmasq").string();
    paths_.backup_file = (dir_ / "etc/mihomo/.dnsmasq_backup.json").string();
    paths_.lock_file = (dir_ / "takeover.lock").string();
    const std::string d = state_.string();
    write_exec(paths_.uci, "#!/bin/sh\n"
                           "d=" + d + "\necho \"$*\" >> " + (dir_ / "uci.calls").string() + "\n"
                           "[ \"$1\" = -q ] && shift\n"
                           "arg=$2; k=${arg%%=*}; v=${arg#*=}\n"
                           "case \"$1\" in\n"
                           "get) [ -f \"$d/$k\" ] || exit 1; printf '%s\\n' \"$(tr '\\n' ' ' < \"$d/$k\" | sed 's/ $//')\";;\n"
                           "set) printf '%s\\n' \"$v\" > \"$d/$k\";;\n"
                           "delete) [ -f \"$d/$k\" ] || exit 1; rm \"$d/$k\";;\n"
                           "add_list) printf '%s\\n' \"$v\" >> \"$d/$k\";;\n"
                           "del_list) [ -f \"$d/$k\" ] || exit 1; grep -vxF -- \"$v\" \"$d/$k\" > \"$d/new\"\n"
                           "  if [ -s \"$d/new\" ]; then mv \"$d/new\" \"$d/$k\"; else rm -f \"$d/new\" \"$d/$k\"; fi;;\n"
                           "commit) ;;\n"
                           "*) exit 1;;\n"
                           "esac\n");
    write_exec(paths_.init_script, "#!/bin/sh\necho \"$*\" >> " + (dir_ / "init.calls").string() +
                                       "\nif [ -f " + (dir_ / "fail").string() +
                                       " ]; then echo boom >&2; exit 1; fi\n");
  }

  // Replaces the whole option state: earlier files are removed, so any option not named here reads
  // as unset.
  void set_options(const Options& options) {
    fs::remove_all(state_);
    fs::create_directories(state_);
    for (const auto& [name, values] : options) {
      std::ofstream out(state_ / ("dhcp.@dnsmasq[0]." + name));
      for (const auto& v : values) out << v << "\n";
    }
  }

  // Keys are the file names with the dhcp.@dnsmasq[0]. prefix cut off, which assumes every file in
  // state_ carries that prefix.
  Options options() {
    Options out;
    for (const auto& e : fs::directory_iterator(state_)) {
      const std::string name = e.path().filename().string();
      out[name.substr(std::string("dhcp.@dnsmasq[0].").size())] = read_lines(e.path());
    }
    return out;
  }

  // Runs set_dns_takeover and returns its log output.
  std::string takeover(bool enable) {
    // Log lines go to stdout, so capturing it is how the tests see them.
    testing::internal::CaptureStdout();
    set_dns_takeover(enable, paths_);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<std::string> uci_calls() { return read_lines(dir_ / "uci.calls"); }
  std::vector<std::string> init_calls() { return read_lines(dir_ / "init.calls"); }
  // Removing both logs lets the next run's calls be checked on their own.
  void forget_calls() {
    fs::remove(dir_ / "uci.calls");
    fs::remove(dir_ / "init.calls");
  }

  fs::path state_;
  DnsmasqPaths paths_;
};

// The server list already contains the core's upstream; the backup written from it keeps only the
// other two entries.
const Options kUserOptions = {
    {"server", {"8.8.8.8", "127.0.0.1#1053", "1.1.1.1"}},
    {"resolvfile", {"/tmp/resolv.conf.d/resolv.conf.auto"}},
    {"cachesize", {"150"}},
};

TEST_F(DnsTakeover, FirstTakeoverSavesTheUserOptionsAndRestoreBringsThemBack) {
  set_options(kUserOptions);
  std::string out = takeover(true);
  EXPECT_EQ(slurp(paths_.backup_file),
            "{\n"
            "  \"server\": [\n"
            "    \"8.8.8.8\",\n"
            "    \"1.1.1.1\"\n"
            "  ],\n"
            "  \"noresolv\": null,\n"
            "  \"resolvfile\": \"/tmp/resolv.conf.d/resolv.conf.auto\",\n"
            "  \"cachesize\": \"150\",\n"
            "  \"localuse\": null\n"
            "}");
  EXPECT_EQ(options(), (Options{{"server", {"127.0.0.1#1053"}},
                                {"noresolv", {"1"}},
                                {"cachesize", {"0"}},
                                {"localuse", {"1"}}}));
  EXPECT_EQ(uci_calls(), (std::vector<std::string>{
                             "-q get dhcp.@dnsmasq[0].server",
                             "-q get dhcp.@dnsmasq[0].noresolv",
                             "-q get dhcp.@dnsmasq[0].resolvfile",
                             "-q get dhcp.@dnsmasq[0].cachesize",
                             "-q get dhcp.@dnsmasq[0].localuse",
                             "-q delete dhcp.@dnsmasq[0].server",
                             "-q add_list dhcp.@dnsmasq[0].server=127.0.0.1#1053",
                             "-q delete dhcp.@dnsmasq[0].resolvfile",
                             "-q set dhcp.@dnsmasq[0].noresolv=1",
                             "-q set dhcp.@dnsmasq[0].cachesize=0",
                             "-q set dhcp.@dnsmasq[0].localuse=1",
                             "-q commit dhcp",
                         }));
  EXPECT_EQ(init_calls(), (std::vector<std::string>{"restart"}));
  EXPECT_TRUE(has(out, " INFO dnsmasq 上游指向 Mihomo DNS 127.0.0.1#1053\n")) << out;
  EXPECT_TRUE(has(out, " INFO dnsmasq 已重启\n")) << out;

  // A second takeover leaves the first backup alone.
  const std::string first = slurp(paths_.backup_file);
  // With a backup present, the second takeover reads no option and rewrites nothing, so the first
  // saved state survives repeated starts.
  set_options({{"server", {"9.9.9.9"}}});
  forget_calls();
  takeover(true);
  EXPECT_EQ(slurp(paths_.backup_file), first);
  EXPECT_FALSE(has(slurp(dir_ / "uci.calls"), " get ")) << "the backup is not rebuilt";

  // Exactly the saved values come back. Options saved as null, including noresolv and localuse
  // written by the takeover, end up absent.
  out = takeover(false);
  EXPECT_EQ(options(), (Options{{"server", {"8.8.8.8", "1.1.1.1"}},
                                {"resolvfile", {"/tmp/resolv.conf.d/resolv.conf.auto"}},
                                {"cachesize", {"150"}}}));
  EXPECT_FALSE(fs::exists(paths_.backup_file));
  EXPECT_TRUE(has(out, " INFO 按备份还原 dnsmasq 配置\n")) << out;

  // Restoring again finds neither a backup nor the core's upstream.
  forget_calls();
  out = takeover(false);
  EXPECT_EQ(uci_calls(), (std::vector<std::string>{"-q get dhcp.@dnsmasq[0].server"}));
  EXPECT_TRUE(init_calls().empty());
  EXPECT_EQ(out, "");
  EXPECT_EQ(options().at("server"), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
}

// Writing the generation file next to the lock makes the restore see a newer generation after its
// first change. It then stops after that one delete, neither commits nor restarts, keeps the
// backup, and logs generation 9.
TEST_F(DnsTakeover, ARestoreStopsOnceANewerTakeoverIsLaid) {
  set_options(kUserOptions);
  takeover(true);
  const std::string backup = slurp(paths_.backup_file);
  forget_calls();
  // The restore's first change done, a start lays a newer takeover.
  const std::string real = paths_.uci;
  paths_.uci = (dir_ / "uci-then-lay").string();
  // The wrapper runs the real script first, so the change still lands. It then writes the newer
  // generation for every subcommand except get ($2, since $1 is -q).
  write_exec(paths_.uci, "#!/bin/sh\n" + real + " \"$@\"\ncase \"$2\" in get) ;; *) echo '9 laid x' > " +
                             takeover_generation_file(paths_.lock_file) + ";; esac\n");
  const std::string out = takeover(false);
  EXPECT_EQ(uci_calls(), (std::vector<std::string>{"-q delete dhcp.@dnsmasq[0].server"}));
  EXPECT_TRUE(init_calls().empty()) << "nothing committed, dnsmasq not restarted";
  EXPECT_EQ(slurp(paths_.backup_file), backup) << "the newer takeover's backup stays";
  EXPECT_TRUE(has(out, "→ 9），保留该接管，本次清理到此为止")) << out;
}

TEST_F(DnsTakeover, WithoutBackupOnlyTheCoreUpstreamIsRemoved) {
  struct Case {
    Options before, after;
    bool restarted;
  };
  const Case cases[] = {
      {{{"server", {"127.0.0.1#1053"}}, {"noresolv", {"1"}}},
       {{"noresolv", {"0"}}, {"resolvfile", {"/tmp/resolv.conf.d/resolv.conf.auto"}}},
       true},
      {{{"server", {"1.1.1.1", "127.0.0.1#1053"}}, {"noresolv", {"1"}}},
       {{"server", {"1.1.1.1"}}, {"noresolv", {"1"}}},
       true},
      {{{"server", {"1.1.1.1"}}, {"noresolv", {"1"}}},
       {{"server", {"1.1.1.1"}}, {"noresolv", {"1"}}},
       false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    set_options(c.before);
    forget_calls();
    const std::string out = takeover(false);
    EXPECT_EQ(options(), c.after);
    EXPECT_EQ(init_calls().size(), c.restarted ? 1u : 0u);
    EXPECT_EQ(has(out, " INFO 移除旧版本遗留的 dnsmasq 上游 127.0.0.1#1053\n"), c.restarted) << out;
  }
}

TEST_F(DnsTakeover, UnreadableBackupRestoresNothingAndIsKeptAside) {
  const char* corrupt[] = {
      "not json",
      "{\"noresolv\": \"1\"}",                 // server is required
      "{\"server\": \"8.8.8.8\"}",             // not a list
      "{\"server\": [], \"server\": [\"x\"]}",  // given twice
      "{\"server\": [], \"cachesize\": 0}",    // not a text
      "",
  };
  // For every corrupt text the restore still removes all four takeover options. It moves the
  // backup to this .bad path with its bytes unchanged and warns with that path.
  const std::string bad = paths_.backup_file + ".bad";
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    fs::create_directories(fs::path(paths_.backup_file).parent_path());
    std::ofstream(paths_.backup_file, std::ios::binary) << text;
    set_options({{"server", {"127.0.0.1#1053"}}, {"noresolv", {"1"}},
                 {"cachesize", {"0"}}, {"localuse", {"1"}}});
    const std::string out = takeover(false);
    EXPECT_EQ(options(), Options{});
    EXPECT_FALSE(fs::exists(paths_.backup_file));
    EXPECT_EQ(slurp(bad), text) << "the user may still recover the servers from it";
    EXPECT_TRUE(has(out, " WARN dnsmasq 备份无法解析 (")) << out;
    EXPECT_TRUE(has(out, "原文件已移至 " + bad + "\n")) << out;
  }
}

TEST_F(DnsTakeover, BackupThatCannotBeWrittenStopsBeforeAnyChange) {
  // A regular file named etc blocks creating etc/mihomo, so the backup write fails. By then only
  // gets have run, no option has changed and dnsmasq has not been restarted.
  std::ofstream(dir_ / "etc") << "a file where the folder should be";
  set_options(kUserOptions);
  const std::string out = takeover(true);
  EXPECT_TRUE(has(out, "ERROR 备份 dnsmasq 配置失败，放弃接管 DNS: ")) << out;
  EXPECT_EQ(options(), kUserOptions);
  for (const auto& call : uci_calls()) EXPECT_TRUE(call.starts_with("-q get ")) << call;
  EXPECT_TRUE(init_calls().empty());
}

TEST_F(DnsTakeover, RestartOutcomeIsLogged) {
  std::ofstream(dir_ / "fail") << "";
  std::string out = takeover(true);
  // Untrimmed, its line break escaped by the log writer like any other.
  EXPECT_TRUE(has(out, "ERROR dnsmasq 重启失败: boom\\u{a}\n")) << "stderr is logged untrimmed: " << out;

  // Without an init script the restore still commits, and no restart appears in the log.
  fs::remove(paths_.init_script);
  forget_calls();
  out = takeover(false);
  EXPECT_EQ(uci_calls().back(), "-q commit dhcp");
  EXPECT_TRUE(init_calls().empty());
  EXPECT_FALSE(has(out, "重启")) << out;
}

// Decoding ignores unknown keys such as extra and maps null to an unset optional. The fields run
// server, noresolv, resolvfile, cachesize, localuse. Encoding then decoding returns every field,
// including a server containing a space, and the encoded text has no trailing newline.
TEST(DnsmasqBackupText, ReadsLeniently) {
  auto b = decode_dnsmasq_backup(
      R"({"server": ["1.1.1.1", "114.114.114.114#53"], "noresolv": null, "cachesize": "0",
          "extra": {"anything": [1, 2]}})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, (DnsmasqBackup{{"1.1.1.1", "114.114.114.114#53"}, std::nullopt, std::nullopt,
                               "0", std::nullopt}));

  const DnsmasqBackup full{{"a", "b c"}, "1", "/tmp/r", "0", "1"};
  auto text = encode_dnsmasq_backup(full);
  ASSERT_TRUE(text.ok());
  auto back = decode_dnsmasq_backup(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);
  EXPECT_FALSE(text->ends_with("\n"));
}

}  // namespace
}  // namespace zarn::proxy
