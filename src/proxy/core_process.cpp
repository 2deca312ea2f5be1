#include "proxy/core_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "proxy/dnsmasq.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kCacheLife = std::chrono::milliseconds(1500);
constexpr auto kPollStep = std::chrono::milliseconds(100);
constexpr int kTermChecks = 50;
constexpr int kKillChecks = 20;

struct StatusCache {
  std::mutex mu;
  std::optional<std::pair<Clock::time_point, bool>> entry;  // guarded by mu
};

// Never destroyed: the background threads may still ask while the process
// exits.
StatusCache& status_cache() {
  static auto* cache = new StatusCache;
  return *cache;
}

bool is_managed_core(const CorePaths& paths, const std::string& pid) {
  if (!valid_pid_text(pid)) return false;
  const std::string base = paths.proc_dir + "/" + pid;
  auto cmdline = sys::read_file(base + "/cmdline", 64u << 10);
  if (!cmdline.ok() || !is_core_cmdline(*cmdline, paths.work_dir)) return false;
  auto status = sys::read_file(base + "/status", 64u << 10);
  if (!status.ok()) return false;
  const ProcStatus st = parse_proc_status(*status);
  return st.alive && st.root_owned;
}

// The first "Name:" line's value, or nullopt.
std::optional<std::string_view> status_field(std::string_view text, std::string_view name) {
  for (std::string_view line : text::lines(text)) {
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Calls f(name) for each entry of the folder `dir` (none when it can't be
// read).
template <class F>
void for_each_entry(const std::string& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    f(it->path().filename().string());
  }
}

// Calls f(name) for each entry of `proc_dir` that names a process.
template <class F>
void for_each_pid(const std::string& proc_dir, F&& f) {
  for_each_entry(proc_dir, [&f](const std::string& name) {
    if (valid_pid_text(name)) f(name);
  });
}

bool is_runtime_temp_name(std::string_view name) {
  return name.starts_with(".rt_") || name.starts_with(".nf_");
}

}  // namespace

bool valid_pid_text(std::string_view pid) {
  if (pid.empty() || pid.size() > 10) return false;
  for (char c : pid) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), v);
  return v > 1 && v <= 0x7fffffffu;
}

bool is_core_cmdline(std::string_view raw, std::string_view work_dir) {
  std::string_view previous;
  bool first = true;
  while (!raw.empty()) {
    const auto nul = raw.find('\0');
    const std::string_view arg = raw.substr(0, nul);
    if (!first && previous == "-d" && arg == work_dir) return true;
    previous = arg;
    first = false;
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return false;
}

ProcStatus parse_proc_status(std::string_view text) {
  ProcStatus st;
  const auto state = status_field(text, "State");
  // A zombie ("Z") or a thread on its way to release ("X (dead)").
  st.alive = !state || state->find_first_of("ZX") == std::string_view::npos;
  if (const auto uid = status_field(text, "Uid")) {
    // "real effective saved fs", tab separated.
    std::vector<std::string_view> ids;
    std::string_view rest = *uid;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t");
      ids.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    st.root_owned = ids.size() >= 2 && ids[0] == "0" && ids[1] == "0";
  }
  return st;
}

std::vector<std::string> find_core_pid(const CorePaths& paths) {
  std::vector<std::string> pids;
  if (auto text = sys::read_file(paths.pid_file, 4096); text.ok()) {
    const std::string p(text::trim(*text));
    if (is_managed_core(paths, p)) pids.push_back(p);
  }
  for_each_pid(paths.proc_dir, [&](const std::string& name) {
    if ((pids.empty() || pids.front() != name) && is_managed_core(paths, name)) {
      pids.push_back(name);
    }
  });
  return pids;
}

std::vector<std::string> pids_a_start_stops(const CorePaths& paths) {
  std::vector<std::string> pids = find_core_pid(paths);
  for_each_pid(paths.proc_dir, [&](const std::string& name) {
    if (std::find(pids.begin(), pids.end(), name) != pids.end()) return;
    auto comm = sys::read_file(paths.proc_dir + "/" + name + "/comm", 4096);
    if (!comm.ok()) return;
    const std::string_view process = text::trim(*comm);
    if (std::find(kClashProcessNames.begin(), kClashProcessNames.end(), process) !=
        kClashProcessNames.end()) {
      pids.push_back(name);
    }
  });
  return pids;
}

bool is_core_running() {
  StatusCache& cache = status_cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.entry && Clock::now() - cache.entry->first < kCacheLife) {
      return cache.entry->second;
    }
  }
  // /proc is read without the lock; two callers may both scan.
  const bool answer = !find_core_pid().empty();
  std::lock_guard lock(cache.mu);
  cache.entry.emplace(Clock::now(), answer);
  return answer;
}

void invalidate_core_status_cache() {
  StatusCache& cache = status_cache();
  std::lock_guard lock(cache.mu);
  cache.entry.reset();
}

std::size_t signal_managed_core(int signal, const CorePaths& paths) {
  std::size_t n = 0;
  for (const std::string& pid : find_core_pid(paths)) {
    int value = 0;
    std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (::kill(static_cast<pid_t>(value), signal) == 0) ++n;
  }
  return n;
}

namespace {

// Whether the status file at `path` names a live thread or process.
bool status_alive(const std::string& path) {
  auto status = sys::read_file(path, 64u << 10);
  return status.ok() && parse_proc_status(*status).alive;
}

// Whether any of `pids` is still a live process. A core on its way out
// stops showing its command line before it has closed its sockets, so it
// is waited for by its pid until it is gone. Its first thread can be a
// zombie while another thread of the same process still holds its
// descriptors (a many-threaded core on a busy router): a process counts as
// gone once none of its threads is alive.
bool any_alive(const CorePaths& paths, const std::vector<std::string>& pids) {
  for (const std::string& pid : pids) {
    const std::string base = paths.proc_dir + "/" + pid;
    if (status_alive(base + "/status")) return true;
    bool thread_alive = false;
    for_each_entry(base + "/task", [&](const std::string& tid) {
      thread_alive = thread_alive || (valid_pid_text(tid) && status_alive(base + "/task/" + tid + "/status"));
    });
    if (thread_alive) return true;
  }
  return false;
}

}  // namespace

std::size_t kill_managed_core(const CorePaths& paths) {
  const std::vector<std::string> signalled = find_core_pid(paths);
  // Gone: no managed core left, and none of those signalled still exiting
  // with its listeners open (the next core would fail to bind, or a check
  // of the LAN port would take them for another program's).
  const auto gone = [&] { return find_core_pid(paths).empty() && !any_alive(paths, signalled); };
  const std::size_t n = signal_managed_core(SIGTERM, paths);
  for (int i = 0; i < kTermChecks && !gone(); ++i) {
    std::this_thread::sleep_for(kPollStep);
  }
  if (signal_managed_core(SIGKILL, paths) > 0) {
    for (int i = 0; i < kKillChecks && !gone(); ++i) {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  cleanup_core_runtime_files(paths);
  invalidate_core_status_cache();
  return n;
}

void cleanup_core_runtime_files(const CorePaths& paths) {
  ::unlink(paths.pid_file.c_str());
  if (auto text = sys::read_file(paths.config_path_file, 4096); text.ok()) {
    // The file only names what to delete; a forged or stale entry must not
    // remove anything but one of our own temporary configurations.
    const fs::path target(std::string(text::trim(*text)));
    const std::string name = target.filename().string();
    const std::string dir = target.parent_path().string();
    bool ours = name.starts_with(".rt_") && name.find('/') == std::string::npos;
    bool in_temp = false;
    for (const std::string& d : paths.temp_dirs) in_temp = in_temp || dir == d;
    if (ours && in_temp) ::unlink(target.c_str());
  }
  ::unlink(paths.config_path_file.c_str());
  for (const std::string& dir : paths.temp_dirs) {
    for_each_entry(dir, [&dir](const std::string& name) {
      if (text::is_valid_utf8(name) && is_runtime_temp_name(name)) {
        ::unlink((fs::path(dir) / name).c_str());
      }
    });
  }
}

std::string stop_managed_core(const CorePaths& paths) {
  log::info("Stopping helper-managed Mihomo core...");
  undo_lan_takeover();
  const std::size_t n = kill_managed_core(paths);
  return n > 0 ? "代理服务已安全关闭" : "未发现本助手托管的核心进程";
}

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit (large-file build flags)");

void trim_core_log(const std::string& path, std::uint64_t max_bytes, std::uint64_t keep_bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // off_t is 64-bit on every build (large-file flags on 32-bit glibc, musl
  // always); no size passes through size_t, which is 32-bit on the router.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t keep =
      std::min({keep_bytes, size, std::uint64_t{std::numeric_limits<std::size_t>::max()}});
  std::string tail(static_cast<std::size_t>(keep), '\0');
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - keep));
  if (got > 0) {
    tail.resize(static_cast<std::size_t>(got));
    if (const auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
    // Writers append (O_APPEND), so rewriting the front and cutting the
    // rest keeps the file consistent for them.
    if (::pwrite(fd, tail.data(), tail.size(), 0) == static_cast<ssize_t>(tail.size())) {
      (void)::ftruncate(fd, static_cast<off_t>(tail.size()));
    }
  }
  ::close(fd);
}

}  // namespace zarn::proxy
