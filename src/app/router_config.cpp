/*
 * Writes the daemon's marks into the router's configuration. One is a UCI package whose section is
 * retyped and whose six download options are reset from the geo catalogue. The other is an nginx
 * location file that is rewritten, with nginx reloaded, only when its content differs.
 */
#include "app/router_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "proxy/dnsmasq.hpp"
#include "proxy/geo.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"

namespace zarn {
namespace {

constexpr std::string_view kUciPackage = "zarn-helper";
constexpr std::string_view kNginxLocationFile = "zarn-helper.locations";

// Serialises ensure_uci_config so one call's staged sets are never committed by another's commit.
std::mutex g_uci_mutex;

// Writes the section text to a package file that does not exist yet; an
// existing file (even one created a moment ago) is never touched.
void create_package_file(const std::string& path) {
  // O_EXCL fails if the file appeared after the existence check, and O_NOFOLLOW refuses a symlink
  // at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written =
      ::write(fd, kUciSectionText.data(), kUciSectionText.size()) ==
          static_cast<ssize_t>(kUciSectionText.size()) &&
      ::fsync(fd) == 0;
  ::close(fd);
  // A short write or failed fsync deletes the partial file, so the next start creates it whole.
  if (!written) ::unlink(path.c_str());
}

}  // namespace

void ensure_uci_config(const RouterConfigPaths& paths) {
  const std::lock_guard lock(g_uci_mutex);
  const std::string package_file = paths.uci_dir + "/" + std::string(kUciPackage);
  // Without the folder no file is created, but the uci commands still run with their failures
  // ignored.
  if (sys::path_exists(paths.uci_dir) && !sys::path_exists(package_file)) {
    create_package_file(package_file);
  }
  proxy::DnsmasqPaths uci;
  uci.uci = paths.uci;
  proxy::run_uci_args({"set", fmt::format("{}.config=openclash", kUciPackage)}, uci);
  for (const auto& [option, file] : kUciDownloadUrlOptions) {
    const auto* entry = proxy::find_geo_entry(file);
    // A row missing from the catalogue leaves that option's stored value untouched.
    if (entry == nullptr) continue;
    proxy::run_uci_args({"set", fmt::format("{}.config.{}={}", kUciPackage, option, entry->source_url)},
                        uci);
  }
  proxy::run_uci_args({"commit", std::string(kUciPackage)}, uci);
}

std::string nginx_location_path(const RouterConfigPaths& paths) {
  return paths.nginx_conf_dir + "/" + std::string(kNginxLocationFile);
}

void ensure_nginx_location(const RouterConfigPaths& paths) {
  if (!sys::path_exists(paths.nginx_conf_dir)) return;
  const std::string file = nginx_location_path(paths);
  // Identical content (read up to 64 KiB) skips both the write and the reload; a failed read falls
  // through to the write.
  if (auto current = sys::read_file(file, 64 * 1024); current.ok() && *current == kNginxLocationBlock) {
    return;
  }
  if (!sys::write_file_atomic(file, kNginxLocationBlock, 0644).ok()) return;
  log::info("已自动部署/更新 Nginx 反向代理配置: {}", file);
  sys::RunOptions options;
  options.timeout = proxy::kChildTimeout;
  auto reload = sys::run_argv({paths.nginx_init_script, "reload"}, options);
  // Only a time-out is logged; a failed spawn or a nonzero exit passes silently.
  if (reload.ok() && reload->timed_out) {
    log::warn("执行 {} reload 失败: 超过 {} 秒未结束，已终止", paths.nginx_init_script,
              proxy::kChildTimeout.count());
  }
}

}  // namespace zarn
