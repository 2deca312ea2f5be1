#include "monitor/proc_scan.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zarn::monitor {
namespace {

using testing_support::put;

class ProcScan : public testing_support::TempDirTest {
 protected:
  std::string root() const { return (dir_ / "proc").string(); }
  std::string pid_file() const { return (dir_ / "run/zarn-helper-core.pid").string(); }
  void process(const std::string& pid, std::string cmdline, const std::string& state = "S (sleeping)") {
    put(dir_ / "proc" / pid / "cmdline", cmdline);
    put(dir_ / "proc" / pid / "status", "Name:\tx\nState:\t" + state + "\nUid:\t0\t0\t0\t0\nVmRSS:\t 100 kB\n");
  }
};

TEST_F(ProcScan, FindCorePidTakesThePidFileFirstThenProc) {
  using namespace std::string_literals;
  process("7", "/usr/bin/mihomo\0-d\0/tmp/mihomo\0-f\0/dev/shm/.rt_1\0"s);
  process("12", "/usr/bin/mihomo\0-d\0/tmp/mihomo\0"s);
  process("13", "/usr/bin/mihomo\0-d\0/tmp/mihomo\0"s, "Z (zombie)");
  process("14", "/usr/bin/other\0"s);
  process("15", "tail\0-f\0/tmp/mihomo/x.log\0"s);  // names the folder, isn't the core
  put(dir_ / "proc" / "self" / "cmdline", "/tmp/mihomo");
  put(dir_ / "run/zarn-helper-core.pid", " 12\n");
  const auto pids = find_core_pid(root(), pid_file());
  ASSERT_GE(pids.size(), 2u);
  EXPECT_EQ(pids[0], "12");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), "12"), 1);
  EXPECT_NE(std::find(pids.begin(), pids.end(), "7"), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), "13"), pids.end());
  EXPECT_EQ(pids.size(), 2u);
}

TEST_F(ProcScan, PidFileMustHoldANumber) {
  using namespace std::string_literals;
  process("9", "mihomo\0-d\0/tmp/mihomo\0"s);
  put(dir_ / "run/zarn-helper-core.pid", "../9");
  EXPECT_EQ(read_pid_file(pid_file()), "");
  put(dir_ / "run/zarn-helper-core.pid", "9\n");
  EXPECT_EQ(read_pid_file(pid_file()), "9");
  EXPECT_TRUE(find_core_pid(root() + "/missing", pid_file()).empty());
}

TEST_F(ProcScan, IsCoreProcess) {
  using namespace std::string_literals;
  process("20", "/usr/bin/Mihomo\0-d\0/etc/x\0"s);
  process("21", "/usr/bin/zarn-helper\0--core-path\0/usr/bin/mihomo\0"s);
  process("22", "mihomo\0"s, "Z (zombie)");
  process("23", "clash\0"s);
  put(dir_ / "proc/24/cmdline", "mihomo\xff");
  put(dir_ / "proc/24/status", "State:\tS\n");
  put(dir_ / "proc/25/cmdline", "mihomo");
  put(dir_ / "proc/25/status", "Name:\tx\n");  // no State line counts as alive
  const struct {
    const char* pid;
    bool core;
  } cases[] = {{"20", true}, {"21", false}, {"22", false}, {"23", false}, {"24", false}, {"25", true}, {"99", false}};
  for (const auto& c : cases) EXPECT_EQ(is_core_process(root(), c.pid), c.core) << c.pid;
}

}  // namespace
}  // namespace zarn::monitor
