#include "proxy/selections.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "proxy/core_start.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"
#include "text/json_push.hpp"
#include "text/utf8.hpp"
#include "sys/revision.hpp"

namespace zarn::proxy {

namespace {

constexpr std::string_view kBadSuffix = ".bad";
constexpr std::string_view kGlobalGroup = "GLOBAL";

// The saved choices in file order, oldest first. A group set again moves
// to the end. Move-only: the index points into the list's own nodes.
struct Choices {
  using Pair = std::pair<std::string, std::string>;
  std::list<Pair> order;
  std::unordered_map<std::string_view, std::list<Pair>::iterator> where;

  Choices() = default;
  Choices(Choices&&) = default;
  Choices& operator=(Choices&&) = default;
  Choices(const Choices&) = delete;
  Choices& operator=(const Choices&) = delete;

  bool empty() const { return order.empty(); }

  void set(std::string group, std::string node) {
    if (const auto it = where.find(group); it != where.end()) {
      const auto node_at = it->second;
      where.erase(it);
      order.erase(node_at);
    }
    order.emplace_back(std::move(group), std::move(node));
    const auto last = std::prev(order.end());
    where.emplace(last->first, last);
  }

  void erase(std::list<Pair>::iterator it) {
    where.erase(it->first);
    order.erase(it);
  }
};

// One selections file as read: absent, a JSON object of strings (maybe
// empty), or present but unreadable (`why` says how).
struct SelectionsFile {
  Choices choices;
  std::string why;
};

// Reads the members of one JSON object of strings in file order (a key
// given twice keeps its last value and place); anything else stops it
// with the reason in `why`.
class ChoicesReader final : public json::PushHandler {
 public:
  explicit ChoicesReader(Choices& out) : out_(out) {}

  std::string why;

  bool null() override { return not_text(); }
  bool boolean(bool) override { return not_text(); }
  bool number_integer(std::int64_t) override { return not_text(); }
  bool number_unsigned(std::uint64_t) override { return not_text(); }
  bool number_float(double) override { return not_text(); }
  bool string(std::string& v) override {
    if (!in_object_) return not_text();
    out_.set(std::move(key_), std::move(v));
    return true;
  }
  bool key(std::string& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object() override {
    if (in_object_) return not_text();
    in_object_ = true;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array() override { return not_text(); }
  bool end_array() override { return true; }
  std::optional<std::size_t> text_room(bool) override { return kMaxSelectionsBytes; }
  bool text_too_long() override {
    why = "文件超过 " + std::to_string(kMaxSelectionsBytes) + " 字节";
    return false;
  }

 private:
  // A value that is not a text, or a root that is not an object.
  bool not_text() {
    why = in_object_ ? "含有不是文本的值" : "不是 JSON 对象";
    return false;
  }

  Choices& out_;
  std::string key_;
  bool in_object_ = false;
};

SelectionsFile read_selections(const std::string& path) {
  SelectionsFile f;
  auto text = sys::read_file_if_exists(path, kMaxSelectionsBytes);
  if (!text.ok()) {
    f.why = text.error();
    return f;
  }
  if (!*text) return f;
  if (!text::is_valid_utf8(**text)) {
    f.why = "不是有效的 UTF-8 文本";
    return f;
  }
  ChoicesReader reader(f.choices);
  json::PushParser parser(reader);
  auto read = parser.feed(**text);
  if (read.ok()) read = parser.finish();
  if (!read.ok()) {
    f.choices = Choices();
    f.why = reader.why.empty() ? read.error() : reader.why;
  }
  return f;
}

// One text as the file writes it: a JSON string.
std::string json_text(const std::string& s) { return json::dump_compact(json::Json(s)); }

// The file's text: one compact JSON object, members in list order.
std::string selections_text(const Choices& choices) {
  std::string out = "{";
  for (const auto& [group, node] : choices.order) {
    if (out.size() > 1) out += ',';
    out += json_text(group);
    out += ':';
    out += json_text(node);
  }
  return out + "}";
}

// Lets the oldest choices for groups outside `keep` go until the text of
// `choices`, now `bytes` long, fits the cap; the number that went.
std::size_t make_room(Choices& choices, std::size_t bytes,
                      const std::unordered_set<std::string>& keep) {
  std::size_t dropped = 0;
  for (auto it = choices.order.begin(); it != choices.order.end() && bytes > kMaxSelectionsBytes;) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    const std::size_t member = json_text(it->first).size() + 1 + json_text(it->second).size();
    bytes -= member + (choices.order.size() > 1 ? 1 : 0);  // and its comma
    const auto gone = it++;
    choices.erase(gone);
    ++dropped;
  }
  return dropped;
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
  SelectionsFile f = read_selections(config_dir + "/" + kSelectionsFile);
  if (f.choices.empty()) f = read_copy(copy_path);
  GroupSelections out;
  for (auto& [group, node] : f.choices.order) out[std::move(group)] = std::move(node);
  return out;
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

Result<void> merge_group_selections(const std::string& config_dir,
                                    const std::vector<std::pair<std::string, std::string>>& all_pairs,
                                    const std::string& copy_path, const HeldGroups& held,
                                    const MergeOrder& order) {
  std::lock_guard lock(merge_lock());
  std::vector<std::pair<std::string, std::string>> kept;
  if (order.keep) {
    for (const auto& pair : all_pairs) {
      if (order.keep(pair.first)) kept.push_back(pair);
    }
    if (kept.empty()) return {};
  }
  const auto& pairs = order.keep ? kept : all_pairs;
  const std::string primary_path = config_dir + "/" + kSelectionsFile;
  SelectionsFile primary = read_selections(primary_path);
  SelectionsFile copy = read_copy(copy_path);
  bool primary_stuck = false;
  bool copy_stuck = false;
  const std::string primary_note = set_aside(primary_path, primary, primary_stuck);
  (void)set_aside(copy_path, copy, copy_stuck);

  Choices saved = std::move(!primary.choices.empty() ? primary.choices : copy.choices);
  for (const auto& [group, node] : pairs) saved.set(group, node);
  std::string text = selections_text(saved);
  if (text.size() > kMaxSelectionsBytes) {
    std::unordered_set<std::string> keep;
    if (held) {
      for (std::string& group : held()) keep.insert(std::move(group));
    }
    keep.emplace(kGlobalGroup);
    for (const auto& [group, node] : pairs) keep.insert(group);
    if (const std::size_t dropped = make_room(saved, text.size(), keep); dropped > 0) {
      text = selections_text(saved);
      log::warn("节点选择文件将超过 {} 字节，已让出 {} 个订阅中没有的策略组的旧选择",
                kMaxSelectionsBytes, dropped);
    }
  }
  if (text.size() > kMaxSelectionsBytes) {
    // Written, it could never be read back: every choice in it would be lost.
    std::string why = fmt::format("节点选择文件将有 {} 字节，超过 {} 字节上限，且余下的都是订阅中的策略组的选择",
                                  text.size(), kMaxSelectionsBytes);
    log::error("{}，未保存", why);
    return step_failed("保存节点选择", why);
  }
  // A choice the primary file refused is written nowhere: the copy is what
  // the next start or merge reads when the primary is missing or unreadable.
  if (primary_stuck) return step_failed("保存节点选择", primary_note);
  if (auto w = sys::write_file_atomic(primary_path, text, 0644); !w.ok()) {
    log::error("写入节点选择文件 {} 失败: {}", primary_path, w.error());
    return step_failed("保存节点选择", w.error());
  }
  (void)sys::revision_bump();
  if (order.stored) order.stored();
  if (copy_stuck) return {};
  const std::string dir = sys::parent_dir(copy_path);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {};
  if (is_safe_work_dir(dir)) (void)sys::write_file_atomic(copy_path, text, 0644);
  return {};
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
