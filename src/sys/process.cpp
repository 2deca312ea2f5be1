#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "sys/files.hpp"

namespace zarn::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Everything the child needs, prepared before fork so the child only makes
// system calls.
struct ExecPlan {
  std::vector<std::string> candidates;  // execvp's PATH search, unrolled
  std::vector<const char*> paths;
  std::vector<char*> argv;
  int max_fd = 1024;
};

ExecPlan make_plan(const std::vector<std::string>& argv) {
  ExecPlan plan;
  const std::string& name = argv.front();
  if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else if (!name.empty()) {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon - start);
      plan.candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const auto& c : plan.candidates) plan.paths.push_back(c.c_str());
  for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max > 0) plan.max_fd = static_cast<int>(std::min(open_max, 1L << 20));
  return plan;
}

// Closes fds [lo, hi]; close_range where the kernel has it, else one by one.
void close_span(unsigned lo, unsigned hi, int max_fd) {
  if (lo > hi) return;
#ifdef __NR_close_range
  if (::syscall(__NR_close_range, lo, hi, 0u) == 0) return;
#endif
  for (unsigned fd = lo; fd <= hi && fd < static_cast<unsigned>(max_fd); ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// Closes every fd from 3 up but `a` and `b` (either may be -1).
void close_all_but(int a, int b, int max_fd) {
  if (a > b) std::swap(a, b);
  unsigned from = 3;
  for (const int keep : {a, b}) {
    if (keep < 3) continue;
    close_span(from, static_cast<unsigned>(keep) - 1, max_fd);
    from = static_cast<unsigned>(keep) + 1;
  }
  close_span(from, ~0u, max_fd);
}

// The child after fork: async-signal-safe calls only. `report` (or -1)
// survives until exec and gets errno when exec fails; `keep` (or -1) is
// passed on to the program.
[[noreturn]] void exec_child(const ExecPlan& plan, int in, int out, int err,
                             int report, bool new_group, int keep = -1) {
  if (new_group) ::setpgid(0, 0);

  // Defaults first, then unblock, so nothing pending reaches a handler
  // that belongs to the parent. SIGPIPE matters most: the daemon ignores it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every fd above 2 first so dup2 into 0..2 cannot clobber one.
  const int src[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3),
                      ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                      ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
  if (report >= 0) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (keep >= 0) keep = ::fcntl(keep, F_DUPFD, 3);  // open across exec
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0 || ::dup2(src[i], i) < 0) ::_exit(127);
  }
  close_all_but(report, keep, plan.max_fd);

  int exec_errno = ENOENT;
  for (const char* path : plan.paths) {
    ::execve(path, plan.argv.data(), environ);
    if (errno == EACCES) {
      exec_errno = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      exec_errno = errno;
      break;
    }
  }
  if (report >= 0) {
    const std::int32_t code = exec_errno;
    [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
  }
  ::_exit(127);
}

// Blocks every signal in this thread from before fork until the child has
// reset its handlers; restores the old mask when it goes.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Keeps SIGPIPE from a write to a child that quit from killing us: blocks
// it in this thread and swallows one that became pending meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const struct timespec zero {};
      while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

Error start_failed(const std::string& argv0, int err) {
  return fail("启动进程失败 " + argv0 + ": " + os_error(err));
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// waitpid that rides over EINTR; fills `out` from the status. Returns
// false only for WNOHANG while the child still runs.
bool reap(pid_t pid, ProcessOutput& out, int flags = 0) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r != pid) return true;  // ECHILD: someone else reaped it
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.term_signal = WTERMSIG(status);
  return true;
}

// Milliseconds left until `deadline` (rounded up), 0 when it has passed.
int ms_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// After the child's exit, how long its pipes may still be read.
constexpr std::chrono::milliseconds kDrainAfterExit{100};
// Longest nap between exit checks when no pidfd can be had.
constexpr int kMaxExitNapMs = 50;

// A descriptor that polls readable when `pid` exits, or -1. The kernel
// sets close-on-exec on it.
int open_pidfd(pid_t pid) {
#ifdef __NR_pidfd_open
  const long fd = ::syscall(__NR_pidfd_open, pid, 0u);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

// Reads what is there from `fd` into `dst` (up to `max`, the rest dropped);
// closes `fd` at EOF or on error.
void drain(Fd& fd, std::string& dst, std::size_t max) {
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    const auto got = static_cast<std::size_t>(n);
    if (dst.size() < max) dst.append(buf, std::min(got, max - dst.size()));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

Result<ProcessOutput> run_argv(const std::vector<std::string>& argv,
                               const RunOptions& options) {
  if (argv.empty()) return fail("启动进程失败: 命令为空");
  const ExecPlan plan = make_plan(argv);

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    return start_failed(argv[0], errno);
  }
  if (!options.stdin_data.empty()) {
    if (!make_pipe(in_r, in_w)) return start_failed(argv[0], errno);
  } else {
    in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.open()) return start_failed(argv[0], errno);
  }

  std::optional<SigpipeGuard> sigpipe;
  if (in_w.open()) sigpipe.emplace();

  pid_t pid;
  {
    SignalBlock block;
    pid = ::fork();
    if (pid == 0) {
      exec_child(plan, in_r.get(), out_w.get(), err_w.get(), -1, true, options.keep_fd);
    }
  }
  if (pid < 0) return start_failed(argv[0], errno);
  // Also from this side, so a kill of the group cannot miss a child that
  // has not run yet; EACCES after its exec is harmless.
  ::setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  if (in_w.open()) set_nonblocking(in_w.get());

  ProcessOutput result;
  const bool has_deadline = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  std::string_view pending_in = options.stdin_data;

  // The child's exit ends the run, not the closing of its pipes: a
  // background process it started may hold them open for as long as it
  // lives. A pidfd wakes poll() at the exit; without one (kernels before
  // 5.3) poll() naps for short, growing spans between exit checks.
  Fd exit_fd(open_pidfd(pid));
  int nap_ms = 1;
  bool exited = false;
  Clock::time_point drain_end;

  for (;;) {
    if (!exited && reap(pid, result, WNOHANG)) {
      exited = true;
      in_w.reset();
      exit_fd.reset();
      drain_end = Clock::now() + kDrainAfterExit;
    }
    if (exited && !out_r.open() && !err_r.open()) break;

    int wait_ms = -1;
    if (exited) {
      // What the child wrote is already in the pipes: take it, then stop.
      wait_ms = 0;
      if (ms_left(drain_end) == 0) break;
    } else {
      if (has_deadline) {
        wait_ms = ms_left(deadline);
        if (wait_ms == 0) {
          result.timed_out = true;
          break;
        }
      }
      if (!exit_fd.open()) {
        wait_ms = wait_ms < 0 ? nap_ms : std::min(wait_ms, nap_ms);
        nap_ms = std::min(nap_ms * 2, kMaxExitNapMs);
      }
    }

    pollfd fds[4];
    Fd* owners[4];
    nfds_t n = 0;
    for (Fd* fd : {&out_r, &err_r, &exit_fd}) {
      if (fd->open()) {
        owners[n] = fd;
        fds[n++] = pollfd{fd->get(), POLLIN, 0};
      }
    }
    if (in_w.open()) {
      owners[n] = &in_w;
      fds[n++] = pollfd{in_w.get(), POLLOUT, 0};
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (!exited) {
        ::kill(-pid, SIGKILL);
        reap(pid, result);
      }
      return fail("运行进程失败 " + argv[0] + ": " + os_error(err));
    }
    if (ready == 0 && exited) break;  // the pipes hold nothing more
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || owners[i] == &exit_fd) continue;
      if (owners[i] == &in_w) {
        const ssize_t w = ::write(in_w.get(), pending_in.data(),
                                  std::min<std::size_t>(pending_in.size(), 65536));
        if (w > 0) {
          pending_in.remove_prefix(static_cast<std::size_t>(w));
          if (pending_in.empty()) in_w.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          in_w.reset();  // EPIPE: the child does not want the rest
        }
      } else {
        drain(*owners[i], owners[i] == &out_r ? result.out : result.err,
              options.max_output);
      }
    }
  }

  out_r.reset();
  err_r.reset();
  in_w.reset();
  if (!exited) {
    // Timed out: the whole group goes, then the child is reaped.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid, result);
  }
  return result;
}

Result<ProcessOutput> run_shell(std::string_view script,
                                const RunOptions& options) {
  return run_argv({"/bin/sh", "-c", std::string(script)}, options);
}

Result<int> spawn_detached(const std::vector<std::string>& argv,
                           const std::string& stdout_path) {
  if (argv.empty()) return fail("启动进程失败: 命令为空");
  const ExecPlan plan = make_plan(argv);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.open()) return start_failed(argv[0], errno);
  Fd log(::open(stdout_path.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log.open()) {
    return fail("启动进程失败 " + argv[0] + ": 打开 " + stdout_path +
                " 失败: " + os_error(errno));
  }
  // The middle child sends the grandchild's pid (or -errno of its fork) on
  // one pipe; the grandchild sends errno on another if exec fails, else that
  // pipe just closes. Two pipes, because the grandchild may well write
  // before the middle child does.
  Fd pid_r, pid_w, report_r, report_w;
  if (!make_pipe(pid_r, pid_w) || !make_pipe(report_r, report_w)) {
    return start_failed(argv[0], errno);
  }

  pid_t middle;
  {
    SignalBlock block;
    middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        exec_child(plan, null_in.get(), log.get(), log.get(), report_w.get(),
                   false);
      }
      const std::int32_t msg = grandchild > 0 ? grandchild : -errno;
      [[maybe_unused]] auto n = ::write(pid_w.get(), &msg, sizeof msg);
      ::_exit(0);
    }
  }
  if (middle < 0) return start_failed(argv[0], errno);
  pid_w.reset();
  report_w.reset();

  // Reads one int32 from `fd`; false at EOF.
  auto read_int = [](int fd, std::int32_t& v) {
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(&v);
    while (got < sizeof v) {
      const ssize_t n = ::read(fd, p + got, sizeof v - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::int32_t pid = 0;
  const bool got_pid = read_int(pid_r.get(), pid);
  ProcessOutput ignored;
  reap(middle, ignored);
  if (!got_pid) return start_failed(argv[0], ECHILD);
  if (pid < 0) return start_failed(argv[0], -pid);
  std::int32_t exec_errno = 0;
  if (read_int(report_r.get(), exec_errno)) return start_failed(argv[0], exec_errno);
  return static_cast<int>(pid);
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string shell_quote(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace zarn::sys
