#include "sys/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "sys/files.hpp"
#include "sys/log.hpp"

namespace zarn::sys {
namespace {

constexpr std::string_view kTempMark = ".tmp.";
constexpr std::size_t kTokenDigits = 16;
constexpr std::size_t kMaxPidDigits = 10;
constexpr std::size_t kMaxCounterDigits = 20;

// The token only keeps names apart, it guards nothing: when the kernel's
// pool is not ready yet (early boot) it need not wait, and the boot clock,
// the wall clock and the PID mixed do the same job.
std::string make_token() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec boot{}, wall{};
    (void)::clock_gettime(CLOCK_BOOTTIME, &boot);
    (void)::clock_gettime(CLOCK_REALTIME, &wall);
    bits = (static_cast<std::uint64_t>(boot.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(boot.tv_nsec)) ^
           (static_cast<std::uint64_t>(wall.tv_nsec) << 20) ^
           (static_cast<std::uint64_t>(wall.tv_sec) << 32) ^
           static_cast<std::uint64_t>(::getpid());
  }
  return fmt::format("{:016x}", bits);
}

const std::string& process_token() {
  static const std::string token = make_token();
  return token;
}

// 32 bits: lock-free on the 32-bit router without libatomic; a wrapped
// number still in use is skipped (claim_temp, O_EXCL).
std::atomic<std::uint32_t> g_counter{0};

// The temp names (not paths: each holds this process's token and its own
// number) of the writes under way in this process.
struct Claims {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};
Claims& claims() {
  static Claims c;
  return c;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool digits_only(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_token(std::string_view s) {
  return s.size() == kTokenDigits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether this process may remove leftovers: only once it knows it is the
// only daemon, since another one's running writes look just the same.
std::atomic<bool> g_removal_allowed{false};

// The folder of `path` as the kernel finds it when it opens the path: every
// link on the way followed, ".." taken in the folder a link led to (never
// lexically, which would name another folder). One spelling per folder, so
// two spellings get one pass. Empty when the folder can't be reached.
std::string folder_key(std::string_view path) {
  char* real = ::realpath(parent_dir(path).c_str(), nullptr);
  if (real == nullptr) return {};
  std::string dir(real);
  std::free(real);
  return dir;
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Unlinks `name` in the folder `dir_fd` when it is a regular file: 0 when
// removed, -1 when there was none, else the errno of the failure.
int unlink_regular(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? -1 : errno;
  if (!S_ISREG(st.st_mode)) return -1;
  // Should it have been swapped for a folder since, unlinkat refuses; for a
  // link, only the link goes.
  if (::unlinkat(dir_fd, name, 0) != 0) return errno == ENOENT ? -1 : errno;
  return 0;
}

// Logs what unlink_regular did to `shown`; true when it removed the file.
bool report(const std::string& shown, int outcome) {
  if (outcome == 0) log::info("已删除遗留的临时文件: {}", shown);
  if (outcome > 0) log::warn("删除遗留的临时文件 {} 失败: {}", shown, os_error(outcome));
  return outcome == 0;
}

void sweep_folder(const std::string& dir, const std::set<std::string, std::less<>>& stems,
                  std::vector<std::string>& removed) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    const auto mark = name.find(kTempMark);
    if (mark == std::string_view::npos) continue;
    bool ours = false;
    // A stem may itself hold ".tmp." ("a.tmp.b"): try every place.
    for (auto at = mark; at != std::string_view::npos; at = name.find(kTempMark, at + 1)) {
      const auto stem = name.substr(0, at);
      if (stems.contains(stem) && is_temp_name_of(name, stem)) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    int outcome = -1;
    {
      // Held across the removal, so a write of this process that claims a
      // name now is never undone.
      std::lock_guard<std::mutex> held(claims().lock);
      if (!claims().names.contains(name)) outcome = unlink_regular(::dirfd(d), entry->d_name);
    }
    const std::string shown = joined(dir, name);
    if (report(shown, outcome)) removed.push_back(shown);
  }
  ::closedir(d);
}

}  // namespace

std::string next_temp_path(std::string_view path) {
  return fmt::format("{}{}{}.{}", path, kTempMark, process_token(), g_counter.fetch_add(1));
}

bool is_temp_name_of(std::string_view name, std::string_view stem) {
  if (stem.empty() || !name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (!name.starts_with(kTempMark)) return false;
  name.remove_prefix(kTempMark.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const auto token = name.substr(0, dot);
  const auto counter = name.substr(dot + 1);
  return (is_token(token) || digits_only(token, kMaxPidDigits)) &&
         digits_only(counter, kMaxCounterDigits);
}

bool claim_temp(std::string_view temp_path) {
  std::lock_guard<std::mutex> held(claims().lock);
  return claims().names.emplace(base_name(temp_path)).second;
}

void release_temp(std::string_view temp_path) {
  std::lock_guard<std::mutex> held(claims().lock);
  if (auto it = claims().names.find(base_name(temp_path)); it != claims().names.end()) {
    claims().names.erase(it);
  }
}

void set_leftover_removal(bool allowed) { g_removal_allowed.store(allowed); }

std::vector<std::string> remove_leftover_temps(const std::vector<std::string>& paths) {
  if (!g_removal_allowed.load()) return {};
  std::map<std::string, std::set<std::string, std::less<>>> folders;
  for (const auto& path : paths) {
    const auto stem = base_name(path);
    if (stem.empty() || stem == "." || stem == "..") continue;
    if (auto dir = folder_key(path); !dir.empty()) folders[std::move(dir)].emplace(stem);
  }
  std::vector<std::string> removed;
  for (const auto& [dir, stems] : folders) sweep_folder(dir, stems, removed);
  return removed;
}

bool remove_leftover_file(const std::string& path) {
  if (!g_removal_allowed.load()) return false;
  return report(path, unlink_regular(AT_FDCWD, path.c_str()));
}

}  // namespace zarn::sys
