/*
 * Builds the update-check reply. check_core_update reads the installed core's version line,
 * fetches the newest release, records its normalized version in the downloader's latest_version
 * slot and fills a CoreUpdateInfo with update_verdict's decision. core_update_info_json writes
 * that record with keys in field order.
 */
#include "core/update.hpp"

#include <fmt/format.h>

#include "core/arch.hpp"
#include "core/release.hpp"
#include "core/status.hpp"
#include "core/version.hpp"
#include "sys/revision.hpp"

namespace zarn::core {

json::OrderedJson core_update_info_json(const CoreUpdateInfo& info) {
  json::OrderedJson v = json::OrderedJson::object();
  v["installed"] = info.installed;
  v["local_version"] = info.local_version;
  v["local_version_normalized"] = info.local_version_normalized;
  v["remote_version"] = info.remote_version;
  v["remote_version_normalized"] = info.remote_version_normalized;
  v["remote_tag"] = info.remote_tag;
  v["update_available"] = info.update_available;
  v["arch"] = info.arch;
  v["arch_display"] = info.arch_display;
  v["message"] = info.message;
  return v;
}

UpdateVerdict update_verdict(bool installed, const std::string& local, const std::string& remote) {
  if (!installed) return {!remote.empty(), fmt::format("尚未安装核心，可下载最新版 v{}", remote)};
  if (remote.empty()) return {false, "无法解析远端版本号"};
  // Exact text equality: local "1.19.33" against remote "1.19.32" still offers an update, and an
  // empty local version never matches.
  if (!local.empty() && local == remote) return {false, fmt::format("已是最新版本 v{}", remote)};
  return {true, fmt::format("发现新版本：本地 v{} → 最新 v{}", local, remote)};
}

Result<CoreUpdateInfo> check_core_update(const CoreDownloader& core,
                                         const std::optional<std::string>& mirror) {
  const Arch arch = detect_arch();
  CoreUpdateInfo info;
  info.installed = core_binary_exists(core);
  const std::string line =
      info.installed ? read_core_version(core.core_path).value_or(std::string()) : std::string();
  info.local_version_normalized = normalize_version(line);

  auto release = fetch_latest_release(core, mirror);
  if (!release.ok()) return Error{release.error()};
  info.remote_version_normalized = normalize_version(release->tag_name);
  {
    // The write guard is held for the whole block, so the comparison with the old value and the
    // revision bump see the same value.
    auto latest = core.latest_version->write();
    const std::optional<std::string> before = *latest;
    // A tag with no version clears the record instead of keeping the previous one.
    if (info.remote_version_normalized.empty()) {
      latest->reset();
    } else {
      *latest = info.remote_version_normalized;
    }
    if (*latest != before) (void)sys::revision_bump();
  }

  auto verdict = update_verdict(info.installed, info.local_version_normalized,
                                info.remote_version_normalized);
  info.update_available = verdict.update_available;
  info.message = std::move(verdict.message);
  info.local_version = line.empty() ? "未安装" : line;
  info.remote_version = "v" + info.remote_version_normalized;
  info.remote_tag = release->tag_name;
  info.arch = arch_name(arch);
  info.arch_display = arch_display_name(arch);
  return info;
}

}  // namespace zarn::core
