#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::sys {
namespace {

using namespace std::chrono_literals;

ProcessOutput run_ok(const std::vector<std::string>& argv,
                     const RunOptions& options = {}) {
  auto r = run_argv(argv, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ProcessOutput{};
}

ProcessOutput shell_ok(std::string_view script, const RunOptions& options = {}) {
  return run_ok({"/bin/sh", "-c", std::string(script)}, options);
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& name) {
  for (auto line : text::lines(status)) {
    if (line.substr(0, name.size() + 1) == name + ":") {
      return std::string(text::trim(line.substr(name.size() + 1)));
    }
  }
  return "?";
}

// State letter of a process ('Z' zombie), or 0 once it is gone.
char proc_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return 0;
  const auto paren = all.rfind(')');
  return paren + 2 < all.size() ? all[paren + 2] : 0;
}

// Waits (bounded) until `pid` is dead or a zombie; true when it got there.
bool ends_up_dead(int pid) {
  for (int i = 0; i < 500; ++i) {
    const char s = proc_state(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunArgv, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code, term_signal;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, true},
      {"exit 3", 3, 0, false},
      {"exit 255", 255, 0, false},
      {"kill -TERM $$", -1, SIGTERM, false},
      {"kill -KILL $$", -1, SIGKILL, false},
  };
  for (const auto& c : cases) {
    const ProcessOutput out = shell_ok(c.script);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(out.success(), c.success) << c.script;
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(RunArgv, CapturesStdoutAndStderrSeparatelyAsRawBytes) {
  const ProcessOutput out =
      shell_ok(R"(printf 'out\000\377'; printf 'err' >&2; printf 'more')");
  EXPECT_EQ(out.out, std::string("out\0\xFFmore", 9));
  EXPECT_EQ(out.err, "err");
  EXPECT_TRUE(out.success());

  // The script reaches sh as one argument, quotes and spacing intact.
  auto via_shell = run_shell("echo 'a  \"b\"' $#; echo hi >&2; exit 4");
  ASSERT_TRUE(via_shell.ok());
  EXPECT_EQ(via_shell->out, "a  \"b\" 0\n");
  EXPECT_EQ(via_shell->err, "hi\n");
  EXPECT_EQ(via_shell->exit_code, 4);
}

TEST(RunArgv, FeedsStdinOrDevNull) {
  RunOptions opts;
  opts.stdin_data = std::string("line1\n\0binary", 13);
  EXPECT_EQ(run_ok({"cat"}, opts).out, opts.stdin_data);

  // More than a pipe holds, so writing and reading must interleave.
  opts.stdin_data = std::string(3 * 1024 * 1024, 'z');
  const ProcessOutput big = run_ok({"cat"}, opts);
  EXPECT_EQ(big.out.size(), opts.stdin_data.size());
  EXPECT_EQ(big.out, opts.stdin_data);

  // A child that never reads its input must not hang us or raise SIGPIPE.
  EXPECT_EQ(shell_ok("exit 7", opts).exit_code, 7);

  EXPECT_EQ(run_ok({"cat"}).out, "");
  EXPECT_EQ(shell_ok("readlink /proc/self/fd/0").out, "/dev/null\n");
}

TEST(RunArgv, TimeOutKillsTheWholeProcessGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const ProcessOutput out = shell_ok("sleep 30 & echo $!; sleep 30", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_FALSE(out.success());
  EXPECT_LT(took, 20s);  // it did not wait for either sleep

  // The background sleep was in the group and died too.
  const int bg = std::atoi(out.out.c_str());
  ASSERT_GT(bg, 0) << out.out;
  EXPECT_TRUE(ends_up_dead(bg));

  // Also when the child has closed its outputs and only waiting is left.
  const ProcessOutput quiet = shell_ok("exec >/dev/null 2>&1; sleep 30", opts);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.term_signal, SIGKILL);

  // A child that finishes in time is not marked.
  opts.timeout = 20s;
  const ProcessOutput fast = shell_ok("echo done", opts);
  EXPECT_FALSE(fast.timed_out);
  EXPECT_TRUE(fast.success());
  EXPECT_EQ(fast.out, "done\n");
}

TEST(RunArgv, TheChildsExitEndsTheRunNotItsPipes) {
  // The background sleep keeps both pipes open long after the child exits.
  for (const auto timeout : {2000ms, 0ms}) {
    RunOptions opts;
    opts.timeout = timeout;
    const auto start = std::chrono::steady_clock::now();
    const ProcessOutput out = shell_ok("echo started; sleep 30 & echo $!; exit 0", opts);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.timed_out) << timeout.count();
    EXPECT_TRUE(out.success()) << timeout.count();
    EXPECT_EQ(out.out.rfind("started\n", 0), 0u) << out.out;
    EXPECT_LT(took, 10s) << "waited for the background sleep";
    const int bg = std::atoi(out.out.substr(out.out.find('\n') + 1).c_str());
    ASSERT_GT(bg, 0) << out.out;
    ::kill(bg, SIGKILL);
  }

  // Everything the child wrote before it exited is read, also past what
  // the pipe holds at once.
  const ProcessOutput big = shell_ok("head -c 1000000 /dev/zero; sleep 30 & echo $! >&2; exit 3");
  EXPECT_EQ(big.exit_code, 3);
  EXPECT_EQ(big.out.size(), 1000000u);
  const int bg = std::atoi(big.err.c_str());
  ASSERT_GT(bg, 0) << big.err;
  ::kill(bg, SIGKILL);
}

TEST(RunArgv, ChildStartsClean) {
  // A descriptor without CLOEXEC, parked high so nothing reuses its number.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ::close(leaky);

  // The test process ignores SIGPIPE and blocks SIGUSR1, as a daemon might.
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  const ProcessOutput fds = run_ok({"ls", "/proc/self/fd"});
  const ProcessOutput status = run_ok({"cat", "/proc/self/status"});
  const ProcessOutput pgid = shell_ok("echo $$; cut -d' ' -f5 /proc/$$/stat");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(100);

  // 0-2 plus the one ls opened to list the folder.
  std::set<std::string> listed;
  for (auto l : text::lines(fds.out)) listed.insert(std::string(l));
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3"})) << fds.out;

  EXPECT_EQ(status_field(status.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(status.out, "SigBlk"), "0000000000000000");

  // Its own process group: the group id is its pid.
  const auto parts = text::lines(pgid.out);
  ASSERT_EQ(parts.size(), 2u) << pgid.out;
  EXPECT_EQ(text::trim(parts[0]), text::trim(parts[1]));
}

TEST(RunArgv, ExecFailureExits127) {
  for (const char* prog : {"/nonexistent/prog", "zarn-no-such-program", "/tmp"}) {
    const ProcessOutput out = run_ok({prog, "arg"});
    EXPECT_EQ(out.exit_code, 127) << prog;
    EXPECT_FALSE(out.success());
  }
  auto empty = run_argv({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("启动进程失败", 0), 0u);
}

TEST(RunArgv, OutputPastTheLimitIsDroppedNotBlocking) {
  RunOptions opts;
  opts.max_output = 1000;
  opts.timeout = 60s;
  const ProcessOutput out =
      shell_ok("head -c 20000000 /dev/zero; head -c 5000000 /dev/zero >&2; echo end",
               opts);
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, std::string(1000, '\0'));
  EXPECT_EQ(out.err, std::string(1000, '\0'));
}

TEST(SpawnDetached, StartsAnOrphanedDaemonWritingToItsLog) {
  char tmpl[] = "/tmp/zarn-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/out.log";
  { std::ofstream(log) << "old\n"; }

  auto pid = spawn_detached({"sh", "-c", "echo out; echo err >&2; exec sleep 30"}, log);
  ASSERT_TRUE(pid.ok()) << pid.error();
  ASSERT_GT(*pid, 0);
  EXPECT_EQ(::kill(*pid, 0), 0);

  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state;
  int ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(ppid, ::getpid());
  EXPECT_NE(session, ::getsid(0));

  std::string content;
  for (int i = 0; i < 500 && content != "old\nout\nerr\n"; ++i) {
    std::this_thread::sleep_for(10ms);
    content = read_file(log).value_or("");
  }
  EXPECT_EQ(content, "old\nout\nerr\n");

  EXPECT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(ends_up_dead(*pid));
  EXPECT_EQ(std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}

TEST(SpawnDetached, FailsWhenTheProgramCannotRun) {
  auto missing = spawn_detached({"/nonexistent/daemon"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "启动进程失败 /nonexistent/daemon: No such file or directory (os error 2)");

  auto bad_log = spawn_detached({"true"}, "/nonexistent/dir/log");
  ASSERT_FALSE(bad_log.ok());
  EXPECT_NE(bad_log.error().find("/nonexistent/dir/log"), std::string::npos);
}

}  // namespace
}  // namespace zarn::sys
