#include "web/console.hpp"

#include <algorithm>
#include <array>

#include "text/utf8.hpp"

namespace zarn::web {

namespace {

struct ConsoleFile {
  std::string_view name;
  std::string_view content;
};

// Sorted by name. The console's files join this table when the console
// itself is built into the program; until then every path gets the 404.
constexpr std::array<ConsoleFile, 0> kConsoleFiles{};

std::string_view media_type(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::to_lower_ascii(last.substr(dot + 1));
  if (ext == "svg") return "image/svg+xml";
  if (ext == "html" || ext == "htm") return "text/html";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> get_console_asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto it = std::lower_bound(kConsoleFiles.begin(), kConsoleFiles.end(), key,
                                   [](const ConsoleFile& f, const std::string& k) { return f.name < k; });
  if (it == kConsoleFiles.end() || it->name != key) return std::nullopt;
  return std::string(it->content);
}

Reply serve_console_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view name = path.empty() ? std::string_view("index.html") : path;
  if (auto file = get_console_asset(name)) {
    return Reply{200, std::string(media_type(name)), std::move(*file), {}};
  }
  if (auto index = get_console_asset("index.html")) {
    return Reply{200, "text/html; charset=utf-8", std::move(*index), {}};
  }
  return text_reply(404, "404 Not Found");
}

}  // namespace zarn::web
