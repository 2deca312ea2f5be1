#include "proxy/takeover_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "proxy/takeover.hpp"
#include "support/files.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::has;
using testing_support::slurp;
using testing_support::TempDirTest;
using testing_support::write_exec;

class TakeoverLockTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    lock_ = (dir_ / "takeover.lock").string();
    gen_ = takeover_generation_file(lock_);
  }

  // Holds the lock through an open of its own, as another process would.
  int hold() {
    const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }

  // A child process that holds the lock, stopped by SIGSTOP (or not).
  pid_t child_holder(bool stop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (stop) ::kill(::getpid(), SIGSTOP);
      for (;;) ::pause();
    }
    // Held (and stopped) before the test goes on.
    if (stop) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      EXPECT_TRUE(WIFSTOPPED(status));
    } else {
      const int probe = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      while (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        ::flock(probe, LOCK_UN);
        std::this_thread::sleep_for(10ms);
      }
      ::close(probe);
    }
    return pid;
  }

  static void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  void lay() { mark_takeover_laid(lock_); }

  // This process's open descriptors of the lock file.
  int opens_of_lock() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec) == fs::path(lock_) ? 1 : 0;
    }
    return n;
  }
  std::string generation() { return fs::exists(gen_) ? slurp(gen_) : ""; }

  std::string lock_, gen_;
};

TEST(TakeoverGeneration, LivesBesideTheLock) {
  EXPECT_EQ(takeover_generation_file("/var/run/zarn-helper-takeover.lock"),
            "/var/run/zarn-helper-takeover.gen");
  EXPECT_EQ(takeover_generation_file("/tmp/other"), "/tmp/other.gen");
}

TEST_F(TakeoverLockTest, OneOperationWaitsOnceInAll) {
  const int held = hold();
  testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  {
    const TakeoverWaitBudget budget(1500ms);
    for (int take = 0; take < 3; ++take) {
      const TakeoverLock lock(lock_);  // each take would wait 60 s alone
      EXPECT_EQ(TakeoverLock::held_fd(), -1);
    }
  }
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 30s) << "each take waited on its own";
  EXPECT_TRUE(has(out, "已满本次操作的 1.5 秒上限，不再等待")) << out;
  ::close(held);

  // The lock free again: the next operation takes it at once.
  const TakeoverWaitBudget budget;
  const TakeoverLock lock(lock_);
  EXPECT_GE(TakeoverLock::held_fd(), 0);
}

TEST_F(TakeoverLockTest, AHolderWhoseProcessIsStoppedIsNotWaitedFor) {
  const pid_t stopped = child_holder(true);
  testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  {
    const TakeoverLock lock(lock_);  // 60 s for a holder that goes on
    EXPECT_EQ(TakeoverLock::held_fd(), -1);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(has(out, "的进程均已暂停（进程 " + std::to_string(stopped) + "），不再等待")) << out;
  end_child(stopped);

  // A holder that runs is waited for, up to the limit.
  const pid_t running = child_holder(false);
  testing::internal::CaptureStdout();
  {
    const TakeoverLock lock(lock_, 1200ms);
    EXPECT_EQ(TakeoverLock::held_fd(), -1);
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(has(out, "均已暂停")) << out;
  EXPECT_TRUE(has(out, "已满本次操作的 1.2 秒上限")) << out;
  end_child(running);
}

TEST_F(TakeoverLockTest, ACleanUpStopsOnceANewerTakeoverIsLaid) {
  testing::internal::CaptureStdout();
  {
    TakeoverCleanup cleanup(lock_);
    EXPECT_EQ(TakeoverCleanup::current(), &cleanup);
    EXPECT_TRUE(generation().starts_with("1 cleared ")) << generation();
    {
      TakeoverCleanup step(lock_);  // a step of the same clean-up
      EXPECT_EQ(TakeoverCleanup::current(), &cleanup);
      EXPECT_TRUE(step.may_go_on());
    }
    EXPECT_TRUE(generation().starts_with("1 cleared ")) << "a step writes no generation of its own";
    lay();
    EXPECT_TRUE(generation().starts_with("2 laid ")) << generation();
    EXPECT_FALSE(cleanup.may_go_on());
    EXPECT_FALSE(cleanup.may_go_on());
  }
  EXPECT_EQ(TakeoverCleanup::current(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "网络接管在本次清理途中已由更新的操作重新布置（代次 1 → 2），保留该接管，"
                       "本次清理到此为止\n"))
      << out;
  EXPECT_EQ(out.find("代次"), out.rfind("代次")) << "logged once";

  // A newer clean-up is no reason to stop: it removes the same.
  TakeoverCleanup first(lock_);
  EXPECT_TRUE(generation().starts_with("3 cleared ")) << generation();
  ASSERT_TRUE(sys::write_file_atomic(gen_, "4 cleared other\n", 0644).ok());
  EXPECT_TRUE(first.may_go_on());
}

TEST_F(TakeoverLockTest, ACleanUpThatWaitedPastANewerTakeoverLeavesIt) {
  const int held = hold();
  testing::internal::CaptureStdout();
  bool went_on = true;
  std::thread waiter([&] {
    TakeoverCleanup cleanup(lock_);
    went_on = cleanup.may_go_on();
  });
  // Once the clean-up has its own open of the lock file it has read the
  // generation and waits: the holder lays a takeover, then lets go.
  while (opens_of_lock() < 2) std::this_thread::sleep_for(10ms);
  lay();
  ::close(held);
  waiter.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(went_on);
  EXPECT_TRUE(generation().starts_with("1 laid ")) << "left as the takeover wrote it";
  EXPECT_TRUE(has(out, "网络接管在本次清理等待期间已由更新的操作布置（代次 0 → 1），保留该接管，不再清理\n"))
      << out;
}

// The guard before a clean-up's script: the first tool the script runs
// lays a newer takeover; nothing after it runs, and the script ends 75.
TEST_F(TakeoverLockTest, AScriptOfTheCleanUpStopsBeforeItsNextCommand) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string log = (dir_ / "log").string();
  fs::create_symlink("/usr/bin/awk", bin / "awk");
  for (const char* tool : {"iptables", "ip6tables", "ip", "uci", "rm"}) {
    write_exec(bin / tool, std::string("#!/bin/sh\necho ") + tool + " \"$*\" >> " + log +
                               "\n[ -e " + (dir_ / "laid").string() + " ] && exit 0\n: > " +
                               (dir_ / "laid").string() + "\necho '9 laid x' > " + gen_ + "\n");
  }
  TakeoverCleanup cleanup(lock_);
  for (const std::string& script : {firewall_cleanup_script(), routing_removal_script(),
                                    include_removal_script((dir_ / "inc").string())}) {
    fs::remove(log);
    fs::remove(dir_ / "laid");
    // Another clean-up's generation: no reason to stop.
    ASSERT_TRUE(sys::write_file_atomic(gen_, "5 cleared other\n", 0644).ok());
    auto r = sys::run_argv({"/bin/sh", "-c", "PATH=" + bin.string() + "; export PATH\n" +
                                                 cleanup.script_guard() + script});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, TakeoverCleanup::kStoppedExit) << script;
    const std::string ran = slurp(log);
    EXPECT_EQ(ran.find('\n'), ran.size() - 1) << "one command ran:\n" << ran;
  }
}

}  // namespace
}  // namespace zarn::proxy
