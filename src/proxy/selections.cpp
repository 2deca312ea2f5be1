#include "proxy/selections.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "proxy/core_start.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

constexpr std::size_t kMaxSelectionsFile = 1u << 20;

// A non-empty object whose values are all strings, else empty.
GroupSelections read_selections(const std::string& path) {
  auto text = sys::read_file(path, kMaxSelectionsFile);
  if (!text.ok() || !text::is_valid_utf8(*text)) return {};
  auto doc = json::parse_strict(*text);
  if (!doc.ok() || !doc->value.is_object()) return {};
  GroupSelections out;
  for (const auto& [group, node] : doc->value.items()) {
    if (!node.is_string()) return {};
    out[group] = node.get<std::string>();
  }
  return out;
}

}  // namespace

GroupSelections load_group_selections(const std::string& config_dir,
                                      const std::string& copy_path) {
  if (GroupSelections s = read_selections(config_dir + "/" + kSelectionsFile); !s.empty()) {
    return s;
  }
  struct stat st {};
  if (is_safe_work_dir(sys::parent_dir(copy_path)) && ::lstat(copy_path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    return read_selections(copy_path);
  }
  return {};
}

void merge_group_selections(const std::string& config_dir,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::string& copy_path) {
  static std::mutex* merge_lock = new std::mutex;  // outlives exit-time threads
  std::lock_guard lock(*merge_lock);
  GroupSelections saved = load_group_selections(config_dir, copy_path);
  for (const auto& [group, node] : pairs) saved[group] = node;
  const std::string text = json::dump_compact(json::Json(saved));
  (void)sys::write_file_atomic(config_dir + "/" + kSelectionsFile, text, 0644);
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
