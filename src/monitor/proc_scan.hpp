// Finding the core's process in /proc in one pass: the managed core (by
// the core manager's own test) and, for the metrics, any running Mihomo
// that isn't this daemon. The /proc root is passed in so tests can use a
// fixture folder.
#pragma once

#include <string>
#include <vector>

namespace zarn::monitor {

/// One numeric /proc entry whose command line could be read.
struct ProcessEntry {
  std::string pid;
  std::string cmdline;       // as read: arguments separated by NUL bytes
  bool cmdline_utf8 = true;  // whether the command line is valid UTF-8
};

/// Every numeric entry of `proc_root` in directory order, with its command
/// line; unreadable entries are skipped.
std::vector<ProcessEntry> list_processes(const std::string& proc_root);

/// False when <pid>/status can't be read or its State: line holds "Z".
bool process_is_alive(const std::string& proc_root, const std::string& pid);

/// The pid text in `pid_file`, trimmed, when it is a valid pid; else "".
std::string read_pid_file(const std::string& pid_file);

/// The managed core's pids: first the one in `pid_file` when it passes the
/// core manager's checks (argv "-d /tmp/mihomo", alive, root's), then every
/// other entry of `listing` that passes them.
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
