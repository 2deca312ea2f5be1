#include "proxy/core_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using testing_support::put;
using testing_support::slurp;
using testing_support::TempDirTest;
namespace fs = std::filesystem;

using namespace std::string_literals;

TEST(CoreIdentityTest, PidTexts) {
  const struct {
    const char* pid;
    bool ok;
  } cases[] = {
      {"2", true},        {"31337", true},    {"2147483647", true}, {"1", false},
      {"0", false},       {"", false},        {"-5", false},        {"12a", false},
      {" 12", false},     {"2147483648", false}, {"99999999999", false}, {"../1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_pid_text(c.pid), c.ok) << c.pid;
}

TEST(CoreIdentityTest, CommandLines) {
  const struct {
    std::string raw;
    bool core;
  } cases[] = {
      {"/etc/mihomo/core/mihomo\0-d\0/tmp/mihomo\0-f\0/dev/shm/.rt_1\0"s, true},
      {"mihomo\0-f\0x.yaml\0-d\0/tmp/mihomo"s, true},  // no trailing NUL
      {"tail\0-f\0/tmp/mihomo/x\0"s, false},
      {"vi\0/tmp/mihomo\0"s, false},
      {"sh\0-c\0mihomo -d /tmp/mihomo\0"s, false},      // one argument naming it
      {"mihomo\0-d\0/tmp/mihomo2\0"s, false},
      {"mihomo\0-d\0/tmp/mihomo/\0"s, false},
      {"-d\0/tmp/mihomo\0"s, true},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_core_cmdline(c.raw), c.core) << c.raw;
}

TEST(CoreIdentityTest, StatusTexts) {
  const struct {
    const char* text;
    bool alive, root;
  } cases[] = {
      {"Name:\tmihomo\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\n", true, true},
      {"State:\tZ (zombie)\nUid:\t0\t0\t0\t0\n", false, true},
      {"State:\tX (dead)\nUid:\t0\t0\t0\t0\n", false, true},
      {"State:\tR (running)\nUid:\t1000\t1000\t1000\t1000\n", true, false},
      {"State:\tR (running)\nUid:\t0\t1000\t0\t0\n", true, false},
      {"Uid:\t0\t0\t0\t0\n", true, true},
      {"State:\tS (sleeping)\n", true, false},
  };
  for (const auto& c : cases) {
    const ProcStatus st = parse_proc_status(c.text);
    EXPECT_EQ(st.alive, c.alive) << c.text;
    EXPECT_EQ(st.root_owned, c.root) << c.text;
  }
}

class CoreTrackingTest : public TempDirTest {
 protected:
  CorePaths paths() const {
    CorePaths p;
    p.proc_dir = (dir_ / "proc").string();
    p.pid_file = (dir_ / "run/core.pid").string();
    p.config_path_file = (dir_ / "run/config.path").string();
    p.temp_dirs = {(dir_ / "shm").string(), (dir_ / "tmp").string()};
    p.log_file = (dir_ / "mihomo.log").string();
    return p;
  }
  void process(const std::string& pid, const std::string& cmdline,
               const std::string& state = "S (sleeping)", const std::string& uid = "0\t0\t0\t0") {
    put(dir_ / "proc" / pid / "cmdline", cmdline);
    put(dir_ / "proc" / pid / "status", "State:\t" + state + "\nUid:\t" + uid + "\n");
  }
};

TEST_F(CoreTrackingTest, FindsTheCoreByPidFileThenProc) {
  const std::string core = "mihomo\0-d\0/tmp/mihomo\0"s;
  process("300", core);
  process("40", core);
  process("41", core, "Z (zombie)");
  process("42", core, "S (sleeping)", "1000\t1000\t1000\t1000");
  process("43", "tail\0-f\0/tmp/mihomo/x\0"s);
  process("1", core);  // pid 1 is never ours
  put(dir_ / "proc/self/cmdline", core);
  put(dir_ / "run/core.pid", "300\n");
  auto pids = find_core_pid(paths());
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(pids.front(), "300");
  std::sort(pids.begin() + 1, pids.end());
  EXPECT_EQ(pids, (std::vector<std::string>{"300", "40"}));
}

TEST_F(CoreTrackingTest, AStartStopsTheCoreAndEveryClashProcess) {
  process("300", "mihomo\0-d\0/tmp/mihomo\0"s);
  put(dir_ / "proc/300/comm", "renamed\n");
  put(dir_ / "run/core.pid", "300\n");
  const struct {
    const char* pid;
    const char* comm;
  } others[] = {{"50", "clash\n"}, {"51", "clash_meta\n"}, {"52", "mihomo\n"},
                {"53", "clash-verge\n"}, {"54", "dnsmasq\n"}, {"55", "xclash\n"}};
  for (const auto& o : others) put(dir_ / "proc" / o.pid / "comm", o.comm);
  put(dir_ / "proc/56/cmdline", "clash\0"s);  // no comm to read
  auto pids = pids_a_start_stops(paths());
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(pids.front(), "300");
  std::sort(pids.begin() + 1, pids.end());
  EXPECT_EQ(pids, (std::vector<std::string>{"300", "50", "51", "52"}));
}

TEST_F(CoreTrackingTest, StalePidFileIsNotTrusted) {
  process("77", "sshd\0"s);
  put(dir_ / "run/core.pid", "77\n");
  EXPECT_TRUE(find_core_pid(paths()).empty());
  put(dir_ / "run/core.pid", "../77");
  EXPECT_TRUE(find_core_pid(paths()).empty());
}

TEST_F(CoreTrackingTest, CleanupRemovesOnlyOurTemporaryFiles) {
  put(dir_ / "run/core.pid", "300\n");
  put(dir_ / "shm/.rt_abc", "config");
  put(dir_ / "tmp/.nf_old", "x");
  put(dir_ / "tmp/keep.yaml", "x");
  put(dir_ / "victim", "do not delete");
  // A config-path file naming something that is not our temporary file.
  put(dir_ / "run/config.path", (dir_ / "victim").string());
  cleanup_core_runtime_files(paths());
  EXPECT_FALSE(fs::exists(dir_ / "run/core.pid"));
  EXPECT_FALSE(fs::exists(dir_ / "run/config.path"));
  EXPECT_FALSE(fs::exists(dir_ / "shm/.rt_abc"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp/.nf_old"));
  EXPECT_TRUE(fs::exists(dir_ / "tmp/keep.yaml"));
  EXPECT_EQ(slurp(dir_ / "victim"), "do not delete");

  put(dir_ / "shm/.rt_def", "config");
  put(dir_ / "run/config.path", (dir_ / "shm/.rt_def").string() + "\n");
  cleanup_core_runtime_files(paths());
  EXPECT_FALSE(fs::exists(dir_ / "shm/.rt_def"));
}

TEST_F(CoreTrackingTest, LogIsTrimmedToItsTailAtALineStart) {
  const fs::path log = dir_ / "mihomo.log";
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  put(log, text);
  trim_core_log(log.string(), text.size(), 100);  // not above the limit: untouched
  EXPECT_EQ(slurp(log), text);
  trim_core_log(log.string(), 1000, 100);
  const std::string kept = slurp(log);
  EXPECT_LE(kept.size(), 100u);
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(kept.starts_with("line "));
  EXPECT_TRUE(text.ends_with(kept));
}

// A log past 4 GiB (on a disk) is trimmed by its real size: a 32-bit size
// would wrap to a few hundred KiB (not trimmed at all) or cut the tail from
// the wrong place. The files are sparse: only the last lines hold bytes.
TEST_F(CoreTrackingTest, LogPastFourGibKeepsItsRealTail) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kKeep = 256 * kKiB;
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "time=" + std::to_string(i) + " level=info msg=line\n";
  lines += "time=last level=error msg=the newest line\n";
  for (const std::uint64_t extra : {300 * kKiB, 2048 * kKiB}) {
    const std::uint64_t size = (std::uint64_t{1} << 32) + extra;
    const fs::path log = dir_ / "mihomo.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), static_cast<off_t>(size - lines.size())),
              static_cast<ssize_t>(lines.size()));
    ::close(fd);

    trim_core_log(log.string());
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // Checked before reading: an untrimmed log is far too big to read here.
    ASSERT_LE(static_cast<std::uint64_t>(st.st_size), kKeep) << extra;
    const std::string kept = slurp(log);
    EXPECT_FALSE(kept.empty()) << extra;
    EXPECT_TRUE(kept.ends_with("time=last level=error msg=the newest line\n")) << extra;
    EXPECT_TRUE(kept.starts_with("time=")) << extra;  // cut at a line start
    EXPECT_TRUE(lines.ends_with(kept)) << extra;
  }
}

}  // namespace
}  // namespace zarn::proxy

namespace zarn::proxy {
namespace {

// A real process that looks like a core of `work_dir`: a shell whose argv
// holds "-d <work_dir>" and that waits in a built-in `read` on a pipe. It never
// forks (a forked copy of the shell would carry the same argv until it execs,
// and be counted as a second core), and it leaves no grandchild behind. The
// test keeps the pipe's write end; when the test process ends, the read sees
// end of file and the shell exits on its own.
struct Lookalike {
  pid_t pid = -1;
  int hold = -1;  // write end of the shell's stdin
};

Lookalike start_lookalike(const std::string& work_dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fds[0], 0) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", "read line", "-d", work_dir.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return {};
  }
  return {pid, fds[1]};
}

// The work folder is this test's own, so no other core on the machine (a
// test box's, say) is ever signalled.
TEST_F(CoreTrackingTest, FindsAndKillsALiveCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the core is a uid-0 process";
  CorePaths p = paths();
  p.proc_dir = "/proc";
  p.work_dir = (dir_ / "work").string();
  const Lookalike child = start_lookalike(p.work_dir);
  const pid_t pid = child.pid;
  ASSERT_GT(pid, 0);
  const std::vector<std::string> want = {std::to_string(pid)};
  for (int i = 0; i < 100 && find_core_pid(p) != want; ++i) ::usleep(20000);
  EXPECT_EQ(find_core_pid(p), want);
  put(dir_ / "run/core.pid", want[0] + "\n");

  // It is our child: reap it as it dies so it does not linger as a zombie.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  EXPECT_EQ(kill_managed_core(p), 1u);
  reaper.join();
  ::close(child.hold);
  EXPECT_TRUE(find_core_pid(p).empty());
  EXPECT_FALSE(fs::exists(dir_ / "run/core.pid"));
}

}  // namespace
}  // namespace zarn::proxy
