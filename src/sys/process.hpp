// The one way this program starts other programs: argv (or sh -c) run in
// a clean child with captured, bounded output and a deadline, plus
// detached daemons.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace zarn::sys {

/// How run_argv runs a child.
struct RunOptions {
  std::chrono::milliseconds timeout{0};  // 0 = no deadline
  std::size_t max_output = 4u * 1024u * 1024u;  // per stream; extra is dropped
  std::string stdin_data;  // empty = /dev/null
  // A descriptor the child keeps open (-1: none), e.g. a lock it then holds
  // until it ends, also when this process is gone before it.
  int keep_fd = -1;
};

/// What a finished child left behind; out/err are raw bytes.
struct ProcessOutput {
  int exit_code = -1;    // -1 unless it exited normally
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out, err;

  /// Exited normally with 0 before the deadline.
  bool success() const {
    return !timed_out && term_signal == 0 && exit_code == 0;
  }
};

/// Runs argv[0] (searched in PATH) in its own process group with default
/// signal handling and no inherited fds but options.keep_fd; exit 127 when
/// it cannot be executed. A non-zero exit is not an error; failing to start is
/// "启动进程失败 <argv0>: <cause>". On time-out the whole group is killed.
Result<ProcessOutput> run_argv(const std::vector<std::string>& argv,
                               const RunOptions& options = {});

/// `word` as one sh word: unchanged when it holds only characters sh
/// takes literally (letters, digits, "_./:=@%+,-"), else single-quoted.
std::string shell_quote(std::string_view word);

/// Runs `sh -c script` like run_argv.
Result<ProcessOutput> run_shell(std::string_view script,
                                const RunOptions& options = {});

/// Starts argv as a daemon (double fork, new session, stdin /dev/null,
/// stdout and stderr appended to `stdout_path`) and returns its pid; fails
/// when it cannot be started or executed.
Result<int> spawn_detached(const std::vector<std::string>& argv,
                           const std::string& stdout_path = "/dev/null");

/// Makes writes to a closed pipe or socket fail with EPIPE instead of
/// killing the process.
void ignore_sigpipe();

}  // namespace zarn::sys
