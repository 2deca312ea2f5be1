#include "proxy/selections.hpp"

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
  for (const std::string& path : {config_dir + "/" + kSelectionsFile, copy_path}) {
    GroupSelections s = read_selections(path);
    if (!s.empty()) return s;
  }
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
