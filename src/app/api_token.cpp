#include "app/api_token.hpp"

#include "sys/log.hpp"

#include <filesystem>

#include "sys/files.hpp"
#include "sys/random.hpp"
#include "text/utf8.hpp"

namespace zarn {

std::string api_secret_path(const std::string& config_dir) {
  return (std::filesystem::path(config_dir) / ".api_secret").string();
}

Result<std::string> resolve_api_token(const std::optional<std::string>& option,
                                      const std::string& config_dir) {
  if (option) {
    const auto t = text::trim(*option);
    if (!t.empty()) return std::string(t);
  }

  const std::string path = api_secret_path(config_dir);
  if (auto stored = sys::read_file(path, 64 * 1024); stored.ok()) {
    const auto t = text::trim(stored.value());
    if (!t.empty()) return std::string(t);
  }

  auto bytes = sys::random_bytes(16);
  if (!bytes.ok()) return step_failed("生成安全管理 API Token", bytes.error());
  std::string token = sys::hex_lower(bytes.value());

  // The file is created with owner-only rights from the start; a failed
  // write still leaves the token valid for this run.
  (void)sys::create_dirs(config_dir);
  (void)sys::write_file_atomic(path, token, 0600);
  log::info("已生成新的安全管理 API Token 并保存至: {}", path);
  return token;
}

}  // namespace zarn
