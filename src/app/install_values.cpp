#include "app/install_values.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "sys/files.hpp"
#include "text/json.hpp"

namespace zarn::app {
namespace {

constexpr std::string_view kStep = "读取安装配置";
// The file holds a handful of short texts.
constexpr std::size_t kMaxInstallFile = 64u * 1024u;
// AES-128 takes a 16-byte key and a 16-byte initialisation vector.
constexpr std::size_t kBootstrapKeyBytes = 16;

Result<void> read_text(const json::ObjectReader& r, std::string_view key,
                       std::optional<std::string>& out) {
  auto got = r.get(key, out);
  if (!got.ok()) return Error{got.error()};
  if (out && out->empty()) out.reset();
  return {};
}

Result<void> check_length(const std::optional<std::string>& value,
                          std::string_view key, std::size_t bytes) {
  if (!value || value->size() == bytes) return {};
  return fail(std::string(key) + " 须为 " + std::to_string(bytes) + " 字节，实为 " +
              std::to_string(value->size()) + " 字节");
}

Result<InstallValues> decode(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc.ok()) return Error{doc.error()};
  auto opened = json::ObjectReader::open(*doc, doc->value, "", "InstallValues");
  if (!opened.ok()) return Error{opened.error()};
  const json::ObjectReader& r = *opened;

  InstallValues v;
  Result<void> steps[] = {
      read_text(r, "envelope_secret", v.envelope_secret),
      read_text(r, "bootstrap_key", v.bootstrap_key),
      read_text(r, "bootstrap_iv", v.bootstrap_iv),
      read_text(r, "bootstrap_sources", v.bootstrap_sources),
      read_text(r, "netflix_speedtest_token", v.netflix_speedtest_token),
      read_text(r, "disney_client_key", v.disney_client_key),
      check_length(v.bootstrap_key, "bootstrap_key", kBootstrapKeyBytes),
      check_length(v.bootstrap_iv, "bootstrap_iv", kBootstrapKeyBytes),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return Error{step.error()};
  }
  return v;
}

}  // namespace

Result<InstallValues> read_install_values(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return InstallValues{};
  auto text = sys::read_file(path, kMaxInstallFile);
  if (!text.ok()) return step_failed(kStep, text.error());
  auto values = decode(*text);
  if (!values.ok()) return step_failed(kStep, values.error());
  return values;
}

Result<std::string> require_install_value(const std::optional<std::string>& value,
                                          std::string_view key,
                                          std::string_view feature) {
  if (value) return *value;
  return fail("安装配置缺少 " + std::string(key) + "，" + std::string(feature) + "不可用");
}

}  // namespace zarn::app
