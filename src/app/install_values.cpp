/*
 * Loads the installation values file. A missing file yields no values, only warnings; an
 * unreadable file, or one that fails strict JSON or object reading, fails the step. decode walks
 * the kFields table and reads each key into its InstallValues member through a member pointer. It
 * turns empty strings into absent values and drops values that fail the row's form check, adding
 * one warning for each absent or dropped value. require_install_value later turns an absent value
 * into an error naming the same key and feature.
 */
#include "app/install_values.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/files.hpp"
#include "text/json.hpp"

namespace zarn::app {
namespace {

constexpr std::string_view kStep = "读取安装配置";
// The file holds a handful of short texts.
constexpr std::size_t kMaxInstallFile = 64u * 1024u;

// Letters and digits only; each caller supplies its own two extra symbols ("+/" or "-_"), and the
// padding '=' is never accepted.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool base64_run(std::string_view s, std::size_t n, std::string_view extra) {
  return s.size() == n && std::ranges::all_of(s, [&](char c) {
           return is_base64_char(c) || extra.find(c) != std::string_view::npos;
         });
}

// Checks the byte length only; any content passes.
bool bytes_32(std::string_view s) { return s.size() == 32; }
// AES-128 takes a 16-byte key and a 16-byte initialisation vector.
bool bytes_16(std::string_view s) { return s.size() == 16; }
bool any_text(std::string_view) { return true; }
bool netflix_token(std::string_view s) { return base64_run(s, 32, "+/"); }
// Splits at the first dot: the part before it must be 27 characters and the rest 43, so a second
// dot fails because '.' is not among the extras.
bool disney_key(std::string_view s) {
  const std::size_t dot = s.find('.');
  return dot != std::string_view::npos && base64_run(s.substr(0, dot), 27, "-_") &&
         base64_run(s.substr(dot + 1), 43, "-_");
}

// One value of the file: its key, where it goes, what needs it and the
// form it must have.
struct Field {
  std::string_view key;
  std::optional<std::string> InstallValues::*member;
  std::string_view feature;
  bool (*well_formed)(std::string_view);
  std::string_view form;
};

constexpr Field kFields[] = {
    {"envelope_secret", &InstallValues::envelope_secret, "加密订阅解密", bytes_32,
     "须为 32 字节"},
    {"bootstrap_key", &InstallValues::bootstrap_key, "加密引导记录解密", bytes_16,
     "须为 16 字节"},
    {"bootstrap_iv", &InstallValues::bootstrap_iv, "加密引导记录解密", bytes_16,
     "须为 16 字节"},
    {"bootstrap_sources", &InstallValues::bootstrap_sources, "内置引导源探测", any_text,
     ""},
    {"netflix_speedtest_token", &InstallValues::netflix_speedtest_token,
     "Netflix 测速接口检测", netflix_token, "须为 32 个 Base64 字符"},
    {"disney_client_key", &InstallValues::disney_client_key, "Disney+ 检测", disney_key,
     "须为 27 与 43 个 Base64url 字符以 . 相连"},
};

std::string missing_text(std::string_view key, std::string_view feature) {
  return "安装配置缺少 " + std::string(key) + "，" + std::string(feature) + "不可用";
}

Result<InstallValues> decode(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc.ok()) return Error{doc.error()};
  auto opened = json::ObjectReader::open(*doc, doc->value, "", "InstallValues");
  if (!opened.ok()) return Error{opened.error()};

  InstallValues v;
  for (const Field& f : kFields) {
    // The row's member pointer picks which InstallValues field this key fills.
    std::optional<std::string>& out = v.*f.member;
    auto got = opened->get(f.key, out);
    if (!got.ok()) return Error{got.error()};
    // An empty string counts as absent, so it gets the "missing" warning rather than a format
    // warning.
    if (out && out->empty()) out.reset();
    if (out && !f.well_formed(*out)) {
      out.reset();
      // The value itself stays out of the message: it may be a secret.
      v.warnings.push_back("安装配置 " + std::string(f.key) + " 格式不符（" +
                           std::string(f.form) + "），已忽略，" + std::string(f.feature) +
                           "不可用");
    } else if (!out) {
      v.warnings.push_back(missing_text(f.key, f.feature));
    }
  }
  return v;
}

}  // namespace

Result<InstallValues> read_install_values(const std::string& path) {
  struct stat st {};
  // Only a stat failure with ENOENT counts as a missing file; any other stat failure goes on to
  // read_file.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // Decoding "{}" leaves every field absent, so the warnings already hold one missing line per
    // field; the line about the file is put in front of them.
    auto none = decode("{}");
    none->warnings.insert(none->warnings.begin(), "安装配置文件 " + path + " 不存在");
    return none;
  }
  auto text = sys::read_file(path, kMaxInstallFile);
  if (!text.ok()) return step_failed(kStep, "读取文件失败 " + path + ": " + text.error());
  auto values = decode(*text);
  if (!values.ok()) return step_failed(kStep, values.error());
  return values;
}

Result<std::string> require_install_value(const std::optional<std::string>& value,
                                          std::string_view key,
                                          std::string_view feature) {
  if (value) return *value;
  return fail(missing_text(key, feature));
}

}  // namespace zarn::app
