/*
 * Scans a /proc tree for the proxy core. list_processes reads each numeric entry's raw command
 * line once. That listing can be handed to find_core_pid and to the entry overload of
 * is_core_process, so one directory pass serves several checks. find_core_pid applies the strict
 * managed-core test (a command line the proxy module accepts, and a status that is alive and
 * root-owned) and puts the pid file's own pid first. is_core_process is a looser name test used
 * for other Mihomo instances.
 */
#include "monitor/proc_scan.hpp"

#include <dirent.h>

#include <algorithm>

#include "proxy/core_process.hpp"
#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::monitor {

namespace {

// Picks pid directories, so names such as "self" or "net" are skipped.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The core manager's own test: argv names the work folder with "-d", and
// the process is a live one of root.
bool is_managed_core(const std::string& proc_root, const std::string& pid, std::string_view raw_cmdline) {
  // The command-line test runs first, so status is read only for candidates.
  if (!proxy::is_core_cmdline(raw_cmdline)) return false;
  auto status = sys::read_file(proc_root + "/" + pid + "/status", 64 * 1024);
  if (!status) return false;
  const proxy::ProcStatus st = proxy::parse_proc_status(*status);
  return st.alive && st.root_owned;
}

}  // namespace

std::vector<ProcessEntry> list_processes(const std::string& proc_root) {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return out;
  while (const dirent* ent = readdir(dir)) {
    const std::string_view name = ent->d_name;
    // An entry whose cmdline can't be read is left out of the listing.
    if (!all_digits(name)) continue;
    std::string pid(name);
    auto raw = sys::read_file(proc_root + "/" + pid + "/cmdline", 64 * 1024);
    if (!raw) continue;
    // Validity is recorded here, so is_core_process can reject a non-UTF-8 command line without
    // reading it again.
    const bool utf8 = text::is_valid_utf8(*raw);
    out.push_back({std::move(pid), std::move(*raw), utf8});
  }
  closedir(dir);
  return out;
}

bool process_is_alive(const std::string& proc_root, const std::string& pid) {
  auto status = sys::read_file(proc_root + "/" + pid + "/status", 64 * 1024);
  if (!status) return false;
  for (std::string_view line : text::lines(*status)) {
    // Only the State: line counts: any 'Z' after the label, as in "Z (zombie)", means dead. A
    // status without that line counts as alive.
    if (line.substr(0, 6) == "State:") return line.substr(6).find('Z') == std::string_view::npos;
  }
  return true;
}

std::string read_pid_file(const std::string& pid_file) {
  auto raw = sys::read_file(pid_file, 4096);
  if (!raw) return {};
  const std::string_view pid = text::trim(*raw);
  // Only a number may become part of a /proc path.
  return proxy::valid_pid_text(pid) ? std::string(pid) : std::string();
}

std::vector<std::string> find_core_pid(const std::string& proc_root, const std::string& pid_file,
                                       const std::vector<ProcessEntry>& listing) {
  std::vector<std::string> pids;
  const std::string first = read_pid_file(pid_file);
  if (!first.empty()) {
    auto raw = sys::read_file(proc_root + "/" + first + "/cmdline", 64 * 1024);
    // The pid file's process leads the result when it passes, and the listing loop skips it so it
    // never appears twice.
    if (raw && is_managed_core(proc_root, first, *raw)) pids.push_back(first);
  }
  for (const auto& p : listing) {
    if (std::find(pids.begin(), pids.end(), p.pid) != pids.end()) continue;
    if (is_managed_core(proc_root, p.pid, p.cmdline)) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<std::string> find_core_pid(const std::string& proc_root, const std::string& pid_file) {
  return find_core_pid(proc_root, pid_file, list_processes(proc_root));
}

bool is_core_process(const std::string& proc_root, const ProcessEntry& entry) {
  // The lower-cased command line must name mihomo but not zarn-helper, which keeps this daemon's
  // own processes out even when their arguments mention mihomo.
  if (!entry.cmdline_utf8) return false;
  const std::string lower = text::to_lower_ascii(entry.cmdline);
  if (lower.find("zarn-helper") != std::string::npos) return false;
  if (lower.find("mihomo") == std::string::npos) return false;
  return process_is_alive(proc_root, entry.pid);
}

bool is_core_process(const std::string& proc_root, const std::string& pid) {
  // Reads the command line itself and applies the entry test; an unreadable one gives false.
  auto raw = sys::read_file(proc_root + "/" + pid + "/cmdline", 64 * 1024);
  if (!raw) return false;
  const bool utf8 = text::is_valid_utf8(*raw);
  return is_core_process(proc_root, ProcessEntry{pid, std::move(*raw), utf8});
}

}  // namespace zarn::monitor
