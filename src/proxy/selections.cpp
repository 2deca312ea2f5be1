#include "proxy/selections.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "proxy/core_start.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

constexpr std::size_t kMaxSelectionsFile = 1u << 20;
constexpr std::string_view kBadSuffix = ".bad";

// One selections file as read: absent, a JSON object of strings (maybe
// empty), or present but unreadable (`why` says how).
struct SelectionsFile {
  GroupSelections map;
  std::string why;
};

SelectionsFile read_selections(const std::string& path) {
  SelectionsFile f;
  auto text = sys::read_file_if_exists(path, kMaxSelectionsFile);
  if (!text.ok()) {
    f.why = text.error();
    return f;
  }
  if (!*text) return f;
  if (!text::is_valid_utf8(**text)) {
    f.why = "不是有效的 UTF-8 文本";
    return f;
  }
  auto doc = json::parse_strict(**text);
  if (!doc.ok()) {
    f.why = doc.error();
    return f;
  }
  if (!doc->value.is_object()) {
    f.why = "不是 JSON 对象";
    return f;
  }
  for (const auto& [group, node] : doc->value.items()) {
    if (!node.is_string()) {
      f.map.clear();
      f.why = "含有不是文本的值";
      return f;
    }
    f.map[group] = node.get<std::string>();
  }
  return f;
}

// The copy, read only from a safe folder and never through a link (a link
// counts as absent: the next merge replaces it).
SelectionsFile read_copy(const std::string& copy_path) {
  struct stat st {};
  if (!is_safe_work_dir(sys::parent_dir(copy_path)) || ::lstat(copy_path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return {};
  }
  return read_selections(copy_path);
}

// Renames `path` to "<path>.bad", or "<path>.bad.<unix time>" when that is
// taken; never replaces a file. The new name, or the system's error.
Result<std::string> move_aside(const std::string& path) {
  struct stat st {};
  std::string target = path + std::string(kBadSuffix);
  if (::lstat(target.c_str(), &st) == 0) {
    target += fmt::format(".{}", static_cast<long long>(::time(nullptr)));
    if (::lstat(target.c_str(), &st) == 0) return fail(target + " 已存在");
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(sys::os_error(errno));
  return target;
}

// Moves `file`, read from `path`, aside when it could not be read; logs and
// returns what happened ("" when there was nothing to do). `stuck` is set
// when the file could not be moved and so must not be written over.
std::string set_aside(const std::string& path, const SelectionsFile& file, bool& stuck) {
  stuck = false;
  if (file.why.empty()) return {};
  auto moved = move_aside(path);
  if (!moved.ok()) {
    stuck = true;
    std::string note = fmt::format("节点选择文件 {} 无法读取（{}），移走失败（{}），保留原文件不覆盖",
                                   path, file.why, moved.error());
    log::error("{}", note);
    return note;
  }
  std::string note = fmt::format("节点选择文件 {} 无法读取（{}），已移至 {}", path, file.why, *moved);
  log::warn("{}", note);
  return note;
}

std::mutex& merge_lock() {
  static auto* lock = new std::mutex;  // outlives exit-time threads
  return *lock;
}

}  // namespace

GroupSelections load_group_selections(const std::string& config_dir,
                                      const std::string& copy_path) {
  if (SelectionsFile f = read_selections(config_dir + "/" + kSelectionsFile); !f.map.empty()) {
    return std::move(f.map);
  }
  return read_copy(copy_path).map;
}

std::vector<std::string> set_aside_unreadable_selections(const std::string& config_dir,
                                                         const std::string& copy_path) {
  std::lock_guard lock(merge_lock());
  std::vector<std::string> notes;
  bool stuck = false;
  const std::string primary_path = config_dir + "/" + kSelectionsFile;
  for (const auto& [path, file] : {std::pair{primary_path, read_selections(primary_path)},
                                   std::pair{copy_path, read_copy(copy_path)}}) {
    if (std::string note = set_aside(path, file, stuck); !note.empty()) notes.push_back(note);
  }
  return notes;
}

void merge_group_selections(const std::string& config_dir,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& copy_path) {
  std::lock_guard lock(merge_lock());
  const std::string primary_path = config_dir + "/" + kSelectionsFile;
  const SelectionsFile primary = read_selections(primary_path);
  const SelectionsFile copy = read_copy(copy_path);
  bool primary_stuck = false;
  bool copy_stuck = false;
  (void)set_aside(primary_path, primary, primary_stuck);
  (void)set_aside(copy_path, copy, copy_stuck);

  GroupSelections saved = !primary.map.empty() ? primary.map : copy.map;
  for (const auto& [group, node] : pairs) saved[group] = node;
  const std::string text = json::dump_compact(json::Json(saved));
  if (text.size() > kMaxSelectionsFile) {
    // Written, it could never be read back: every choice in it would be lost.
    log::error("节点选择共 {} 字节，超过读取上限 {} 字节，未保存", text.size(), kMaxSelectionsFile);
    return;
  }
  if (!primary_stuck) (void)sys::write_file_atomic(primary_path, text, 0644);
  if (copy_stuck) return;
  const std::string dir = sys::parent_dir(copy_path);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
  if (is_safe_work_dir(dir)) (void)sys::write_file_atomic(copy_path, text, 0644);
}

void flush_conntrack() {
  sys::RunOptions opts;
  opts.timeout = kChildTimeout;
  (void)sys::run_shell(
      "if command -v conntrack >/dev/null 2>&1; then conntrack -D -p tcp --dport 7892 "
      "2>/dev/null || true; conntrack -D -d 198.18.0.0/16 2>/dev/null || true; fi",
      opts);
}

}  // namespace zarn::proxy
