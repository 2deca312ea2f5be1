// Finding the managed Mihomo core among the router's processes, answering
// whether it runs, stopping it, and removing the files a run leaves behind.
// The core runs detached; it is found through its pid file and /proc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::proxy {

/// The core's working folder; its argv carries "-d" followed by this path.
inline constexpr std::string_view kCoreWorkDir = "/tmp/mihomo";
inline constexpr std::string_view kCorePidFile = "/var/run/zarn-helper-core.pid";
inline constexpr std::string_view kConfigPathFile = "/var/run/zarn-helper-config.path";
inline constexpr std::string_view kCoreLogFile = "/var/log/mihomo.log";

/// Where the tracking code looks; tests point these into a temp folder.
struct CorePaths {
  std::string proc_dir = "/proc";
  std::string pid_file{kCorePidFile};
  std::string config_path_file{kConfigPathFile};
  std::vector<std::string> temp_dirs = {"/dev/shm", "/tmp"};
  std::string work_dir{kCoreWorkDir};
  std::string log_file{kCoreLogFile};
};

/// A pid text the tracking code accepts: ASCII digits only, value > 1 and
/// within the kernel's pid range.
bool valid_pid_text(std::string_view pid);

/// Whether a raw /proc/PID/cmdline (NUL-separated) is the managed core's:
/// some argument "-d" is followed by exactly `work_dir`. A process that
/// merely names the path (an editor, `tail -f /tmp/mihomo/x`) is not.
bool is_core_cmdline(std::string_view raw_cmdline, std::string_view work_dir = kCoreWorkDir);

/// What /proc/PID/status says about a process.
struct ProcStatus {
  bool alive = false;     // its State is neither zombie ("Z") nor dead ("X")
  bool root_owned = false;  // real and effective uid are 0
};

/// Reads a status text. No State line counts as alive; no Uid line as not
/// root-owned.
ProcStatus parse_proc_status(std::string_view text);

/// The pids of the managed core: the pid file's entry first, then /proc in
/// directory order; no duplicates. Each is a uid-0, non-zombie process whose
/// argv names the work folder with "-d".
std::vector<std::string> find_core_pid(const CorePaths& paths = {});

/// The process names (/proc/PID/comm) every start kills, the managed core
/// aside: OpenClash's and any other Clash core.
inline constexpr std::array<std::string_view, 3> kClashProcessNames = {"clash_meta", "clash",
                                                                      "mihomo"};

/// The pids a start stops before it launches the core: the managed core's
/// (find_core_pid) and every process named one of kClashProcessNames.
std::vector<std::string> pids_a_start_stops(const CorePaths& paths = {});

/// Whether a managed core runs; the answer is reused for 1.5 s.
bool is_core_running();

/// Forgets the cached answer, so the next is_core_running looks again.
void invalidate_core_status_cache();

/// Sends `signal` to each managed core; returns how many accepted it.
std::size_t signal_managed_core(int signal, const CorePaths& paths = {});

/// SIGTERM, up to 5 s for the cores to go, SIGKILL to what is left (and up
/// to 2 s for it to vanish), then the runtime files. Returns how many
/// accepted SIGTERM.
std::size_t kill_managed_core(const CorePaths& paths = {});

/// Removes the pid file, the config-path file with the temporary
/// configuration it names (only a ".rt_" file directly in a temp folder),
/// and every ".rt_" / ".nf_" entry of the temp folders. Failures ignored.
void cleanup_core_runtime_files(const CorePaths& paths = {});

/// Undoes the takeover and DNS first (the LAN never points at a dead
/// core), then kills the core. "代理服务已安全关闭" when one was found,
/// else "未发现本助手托管的核心进程".
std::string stop_managed_core(const CorePaths& paths = {});

/// Keeps the core's log (in RAM on a router, or on a disk) bounded: above
/// `max_bytes` only its last `keep_bytes` are kept, cut at a line start.
/// Sizes are 64-bit, so a log past 4 GiB is trimmed right on a 32-bit
/// router too. The core keeps appending through its own descriptor.
void trim_core_log(const std::string& path, std::uint64_t max_bytes = 1u << 20,
                   std::uint64_t keep_bytes = 256u << 10);

}  // namespace zarn::proxy
