// Finding the core's process in /proc: the managed core (its command line
// names the core's working folder /tmp/mihomo) and, for the metrics, any
// running Mihomo that isn't this daemon. The /proc root is passed in so
// tests can use a fixture folder.
#pragma once

#include <string>
#include <vector>

namespace zarn::monitor {

/// One numeric /proc entry whose command line could be read.
struct ProcessEntry {
  std::string pid;
  std::string cmdline;  // NUL bytes as blanks, invalid UTF-8 replaced
  bool cmdline_utf8 = true;  // whether the command line was valid UTF-8
};

/// Every numeric entry of `proc_root` in directory order, with its command
/// line; unreadable entries are skipped.
std::vector<ProcessEntry> list_processes(const std::string& proc_root);

/// The command line of one process, NUL bytes as blanks; "" when unreadable.
std::string read_process_cmdline(const std::string& proc_root, const std::string& pid);

/// False when <pid>/status can't be read or its State: line holds "Z".
bool process_is_alive(const std::string& proc_root, const std::string& pid);

/// The pid text in `pid_file`, trimmed, when it is all digits; else "".
std::string read_pid_file(const std::string& pid_file);

/// The managed core's pids: first the one in `pid_file` when it passes the
/// checks, then every other entry of `listing` that passes them.
std::vector<std::string> find_core_pid(const std::string& proc_root, const std::string& pid_file,
                                       const std::vector<ProcessEntry>& listing);
/// The same over a fresh listing of `proc_root`.
std::vector<std::string> find_core_pid(const std::string& proc_root, const std::string& pid_file);

/// A running Mihomo other than this daemon: the command line names
/// "mihomo" (any case) and not "zarn-helper", and the process is no zombie.
bool is_core_process(const std::string& proc_root, const std::string& pid);
/// The same for an entry of a listing (its command line already read).
bool is_core_process(const std::string& proc_root, const ProcessEntry& entry);

}  // namespace zarn::monitor
