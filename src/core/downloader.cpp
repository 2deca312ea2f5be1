/*
 * Installs the core binary. install_core takes the install lock, clears leftovers, checks the
 * architecture, the mirror whitelist and whether an update is needed, then tries mirrors in order
 * through install_core_from_mirror. Each attempt looks up the latest release and picks and vets an
 * asset. It then streams the asset through a Download, whose on_head and on_chunk callbacks write
 * a temporary file, cap its size and hash it, before finish flushes it and unpack_and_deploy_core
 * puts it in place. Every step reports through the shared progress record, and an InstallRun
 * carries archive failures from one attempt to the next.
 */
#include "core/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/asset.hpp"
#include "core/mirrors.hpp"
#include "core/release.hpp"
#include "core/status.hpp"
#include "core/unpack.hpp"
#include "core/update.hpp"
#include "core/version.hpp"
#include "crypto/sha256.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/revision.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
constexpr char kTooLarge[] = "核心压缩包超过 128 MiB 限制";

// A bare name or a file directly under the root gives an empty string, and on_head then creates no
// directory. For example, "a/b/c" gives "a/b".
std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// The archive being received: its file, count, digest and progress clock.
class Download {
 public:
  Download(const CoreDownloader& core, std::string path, std::string asset_name)
      : core_(core), path_(std::move(path)), asset_name_(std::move(asset_name)) {}
  // An object that still holds an open file removes the partial archive when destroyed, so every
  // early return in the install drops it. After finish the descriptor is -1 and the file stays for
  // unpacking.
  ~Download() { discard(); }

  // Steps between the response head and the first byte: status, progress,
  // folder, file, declared size. False with failure() set stops the download.
  bool on_head(long status, std::optional<std::uint64_t> length) {
    head_seen_ = true;
    // A non-2xx head sets the error step but keeps the current percent. Returning false ends the
    // fetch before any body byte arrives.
    if (status < 200 || status > 299) {
      failure_ = "下载失败，HTTP " + net::http_status_text(status);
      set_progress(core_, "error", failure_, progress_snapshot(core_).percent);
      return false;
    }
    total_ = length;
    const std::string size_text =
        length ? fmt::format("{:.1f}MB", static_cast<double>(*length) / 1048576.0) : "未知大小";
    set_progress(core_, "downloading", fmt::format("开始下载 {} ({})", asset_name_, size_text), 20);
    if (const auto dir = parent_dir(core_.core_path); !dir.empty()) {
      if (auto made = sys::create_dirs(dir); !made.ok()) {
        failure_ = "创建目标目录失败: " + made.error();
        return false;
      }
    }
    // O_TRUNC overwrites any partial archive already there, O_NOFOLLOW refuses a symbolic link at
    // that name, and mode 0600 limits the file to its owner.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failure_ = "创建压缩临时文件失败: " + sys::os_error(errno);
      return false;
    }
    // The declared length is checked only after the file is opened, so stop closes and removes it.
    // A body with no declared length is capped in on_chunk instead.
    if (length && *length > kMaxArchiveBytes) return stop(kTooLarge);
    last_progress_ = Clock::now();
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    // Saturating addition: a count that would wrap past the 64-bit maximum is held at the maximum,
    // which still fails the cap check on the next line.
    received_ = chunk.size() > std::numeric_limits<std::uint64_t>::max() - received_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : received_ + chunk.size();
    if (received_ > kMaxArchiveBytes) return stop(kTooLarge);
    // write may store fewer bytes than asked or be interrupted, so the loop retries on EINTR and
    // keeps writing the remainder until the whole chunk is stored.
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return stop("写入压缩临时文件失败: " + sys::os_error(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The hash takes exactly the bytes written, in arrival order, so finish returns the digest of
    // the stored file.
    hash_.update(chunk);
    // Progress is rewritten at most once per 150 ms. Only the message and percent change here, so
    // no revision bump happens mid-download, unlike a step change through set_progress.
    if (const auto now = Clock::now(); now - last_progress_ >= kProgressInterval) {
      last_progress_ = now;
      const auto shown = download_progress(received_, total_);
      auto p = core_.progress->write();
      p->message = shown.message;
      p->percent = shown.percent;
    }
    return true;
  }

  // Forces the archive to storage and closes it; the digest of its bytes.
  Result<std::string> finish() {
    // A failed fsync goes through stop_text, which closes and unlinks the file before the error is
    // returned.
    if (::fsync(fd_) != 0) return Error{stop_text("同步压缩临时文件失败: " + sys::os_error(errno))};
    // The descriptor is cleared before close, so neither the destructor nor discard closes it a
    // second time.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      (void)::unlink(path_.c_str());
      return fail("同步压缩临时文件失败: " + sys::os_error(errno));
    }
    return hash_.hex_digest();
  }

  // Closes and removes the archive (a failed removal is ignored).
  void discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      (void)::unlink(path_.c_str());
    }
  }

  bool head_seen() const { return head_seen_; }
  const std::string& failure() const { return failure_; }

 private:
  // stop_text records the failure and removes the file. stop wraps it for callbacks, which must
  // return false to end the transfer.
  bool stop(std::string text) {
    stop_text(std::move(text));
    return false;
  }
  const std::string& stop_text(std::string text) {
    failure_ = std::move(text);
    discard();
    return failure_;
  }

  const CoreDownloader& core_;
  std::string path_, asset_name_;
  int fd_ = -1;
  bool head_seen_ = false;
  std::string failure_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  Clock::time_point last_progress_;
  crypto::Sha256 hash_;
};

}  // namespace

ShownProgress download_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  constexpr double kMiB = 1048576.0;
  const double received_mb = static_cast<double>(received) / kMiB;
  if (!total) {
    // With no declared total, each whole MiB adds two points from 20, capped at 75. Thus 10 MiB
    // shows 40, and 28 MiB or more shows 75.
    const std::uint64_t steps = std::min<std::uint64_t>(2 * (received >> 20), 55);
    return {static_cast<std::uint8_t>(20 + steps), fmt::format("正在下载: {:.1f}MB", received_mb)};
  }
  std::uint8_t percent = 50;
  if (*total != 0) {
    // With a total, the bar runs from 20 toward 80 by the truncated share of bytes: 64 MiB of 128
    // MiB gives 20 + 30 = 50. A body longer than declared is held at 100, and a declared total of
    // 0 shows 50.
    const double share = 60.0 * static_cast<double>(received) / static_cast<double>(*total);
    percent = static_cast<std::uint8_t>(std::min(100.0, 20.0 + std::trunc(share)));
  }
  return {percent, fmt::format("正在下载: {:.1f}MB / {:.1f}MB ({}%)", received_mb,
                               static_cast<double>(*total) / kMiB, percent)};
}

void set_progress(const CoreDownloader& core, std::string status, std::string message,
                  std::uint8_t percent) {
  // Status, message and percent are replaced under one write lock, so a reader never sees a new
  // status paired with an old message.
  auto p = core.progress->write();
  // A new step is a stored change a page should hear of; the percent and
  // message within a step are what its polls are for.
  if (p->status != status) (void)sys::revision_bump();
  p->status = std::move(status);
  p->message = std::move(message);
  p->percent = percent;
}

DownloadProgress progress_snapshot(const CoreDownloader& core) { return *core.progress->read(); }

json::OrderedJson progress_json(const DownloadProgress& progress) {
  json::OrderedJson v = json::OrderedJson::object();
  v["status"] = progress.status;
  v["message"] = progress.message;
  v["percent"] = progress.percent;
  return v;
}

InstallOutcome install_core_from_mirror(const CoreDownloader& core, const Arch& arch,
                                        const std::string& mirror, InstallRun& run) {
  const auto patterns = asset_patterns(arch);
  set_progress(core, "fetching_release",
               fmt::format("自动架构 {} ({})，查询最新 Release...", arch_display_name(arch),
                           patterns.empty() ? std::string() : patterns.front()),
               10);

  // kApiFirst asks the code host's own listing first. A cancelled caller gets a failure here
  // rather than the fallback release.
  auto release = fetch_latest_release(core, mirror, LookupOrder::kApiFirst);
  if (!release.ok()) return Error{release.error()};
  const auto asset = choose_asset(*release, patterns);
  if (!asset) {
    return fail(fmt::format("未在版本 {} 中找到匹配 {} 的核心资产包", release->tag_name,
                            pattern_list_text(patterns)));
  }
  // The check runs on the unmirrored address, and the mirror prefix is added only when the request
  // is built below. A mirror can therefore change where the bytes come from, but not which asset
  // is named.
  if (!is_official_asset_url(asset->browser_download_url, asset->name)) {
    return fail("非官方 MetaCubeX/mihomo 核心发布源，已被安全策略拦截");
  }
  // This is nullopt when the listing has no digest or a malformed one. The archive is then taken
  // on its bytes alone and is tracked by its own digest in run.failed_archives.
  const auto expected_sha256 = listed_sha256(asset->digest);
  log::info("选择核心资产包: {}", asset->name);

  auto client = build_release_client(core);
  if (!client.ok()) return Error{client.error()};
  const auto temp = install_temp_paths(core.core_path);

  // The Download lives until this function returns, so any return before finish removes the
  // partial file through its destructor.
  Download download(core, temp.download, asset->name);
  auto request = release_request(apply_mirror(mirror, asset->browser_download_url));
  request.on_head = [&download](const net::HttpResponse& head) {
    return download.on_head(head.status, head.content_length);
  };
  request.sink = [&download](std::string_view chunk) { return download.on_chunk(chunk); };
  const auto reply = net::http_fetch(client->proxy, request);
  // A failure set by the callbacks is checked before the fetch result. When a callback returns
  // false the transfer aborts, and the fetch's own error would hide the real reason.
  if (!download.failure().empty()) return fail(download.failure());
  if (!reply.ok()) {
    // head_seen separates a broken body stream from a request that never got a response head.
    return fail((download.head_seen() ? "读取下载流失败: " : "下载核心失败: ") + reply.error());
  }
  auto digest = download.finish();
  if (!digest.ok()) return Error{digest.error()};
  // On a digest mismatch the closed file must be unlinked here, because finish leaves it in place
  // for unpacking.
  if (expected_sha256 && *digest != *expected_sha256) {
    (void)::unlink(temp.download.c_str());
    return fail("核心压缩包 SHA256 校验失败，已被安全拦截");
  }
  if (!expected_sha256) {
    // Bytes that already failed would fail again; unpacking them once more
    // would only write up to the unpack cap to storage for nothing.
    for (const auto& [seen, why] : run.failed_archives) {
      if (seen == *digest) {
        (void)::unlink(temp.download.c_str());
        return fail(why);
      }
    }
  }

  set_progress(core, "extracting", "正在解压并写入磁盘...", 80);
  auto deployed =
      unpack_and_deploy_core(temp.download, temp.unpack, core.core_path, elf_expectation(arch));
  if (!deployed.ok()) {
    // An archive with a listed digest is the same file on every mirror, so its failure marks the
    // whole run. An unlisted archive is remembered by its digest, so a later mirror serving
    // identical bytes fails at the loop above.
    if (expected_sha256) {
      run.listed_archive_failed = true;
    } else {
      run.failed_archives.emplace_back(*digest, deployed.error());
    }
    return Error{deployed.error()};
  }

  // An empty normalized tag leaves the stored latest version as it was.
  if (auto version = normalize_version(release->tag_name); !version.empty()) {
    *core.latest_version->write() = std::move(version);
  }
  // The binary itself changed (and its version with it), whatever the
  // progress record said before.
  (void)sys::revision_bump();
  std::string message = fmt::format("已安装 Mihomo {}（{}）→ {}", release->tag_name,
                                    arch_display_name(arch), text::debug_quote(core.core_path));
  set_progress(core, "installed", message, 100);
  return message;
}

InstallOutcome install_core(const CoreDownloader& core, const std::optional<std::string>& mirror,
                            bool force) {
  // try_to_lock makes a concurrent second request fail at once instead of waiting behind the
  // first.
  std::unique_lock<std::mutex> one_at_a_time(*core.install_guard, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) return fail("已有核心安装任务正在进行，请稍后再试");
  // No install runs now: whatever sits at the temporary names was left by
  // one that was cut off.
  remove_install_leftovers(core.core_path);

  const Arch arch = detect_arch();
  if (arch.kind == Arch::Kind::Unknown) {
    return fail(fmt::format("无法识别设备架构 ({})，请检查 /etc/openwrt_release", arch_name(arch)));
  }

  // A failed version check does not stop the install; it goes ahead as if forced.
  if (!force && core_binary_exists(core)) {
    auto info = check_core_update(core, mirror);
    if (!info.ok()) {
      log::warn("安装前版本检查失败，继续强制下载: {}", info.error());
    } else if (!info->update_available) {
      return fmt::format("已是最新版本 v{}，无需重复下载", info->remote_version_normalized);
    }
  }

  std::optional<std::string> chosen;
  if (mirror) {
    const std::string trimmed(text::trim(*mirror));
    // Mode words pass through unchanged. Any other text must name a table row by its id, name or
    // url, and is replaced by that row's url.
    if (trimmed != kDirectMirror && trimmed != kAutoMirror) {
      chosen = whitelisted_mirror(trimmed);
      if (!chosen) return fail("拒绝使用未在安全白名单内的核心加速源");
    } else {
      chosen = trimmed;
    }
  }

  // A new run starts from a clean record, so the console never shows the
  // previous run's percent or error as this one's.
  set_progress(core, "fetching_release", "", 0);
  std::vector<std::string> attempts;
  if (!chosen || *chosen == kAutoMirror) {
    // attempt_order returns every table row (answered ones fastest first), so the loop below has
    // at least one attempt.
    attempts = attempt_order(ping_mirrors(core));
  } else {
    attempts = {*chosen};
  }

  // run outlives each attempt, so later mirrors see what earlier ones learned about the archives.
  InstallRun run;
  std::string last_error;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const std::string& candidate = attempts[i];
    const bool direct = candidate == kDirectMirror;
    set_progress(core, "fetching_release",
                 fmt::format("尝试加速源 {}/{}: {}", i + 1, attempts.size(),
                             direct ? "GitHub 直连" : candidate),
                 5);
    auto outcome = install_core_from_mirror(core, arch, candidate, run);
    if (!outcome.ok()) {
      last_error = outcome.error();
      log::warn("mirror {} failed: {}", candidate, last_error);
      if (run.listed_archive_failed) {
        log::warn("核心压缩包与发布列出的 SHA256 一致却无法部署，其余加速源提供的是同一文件，不再尝试");
        break;
      }
      continue;
    }
    (void)check_core_update(core, candidate);
    return fmt::format("{}（源: {}）", *outcome, direct ? "直连" : candidate);
  }
  // This is reached only when every attempt failed or the loop broke. The error step keeps the
  // last percent shown.
  set_progress(core, "error", last_error, progress_snapshot(core).percent);
  return fail(last_error);
}

}  // namespace zarn::core
