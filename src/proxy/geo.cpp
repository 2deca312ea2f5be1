#include "proxy/geo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "proxy/geo_kind.hpp"
#include "sys/cancel.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/revision.hpp"
#include "sys/temp_files.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 5;

std::string geo_path(const std::string& config_dir, std::string_view name) {
  return (fs::path(config_dir) / std::string(name)).string();
}

// What orders the writes of one catalogue file. One download of the file
// at a time (`turn`): a second update waits for the first to end (at most
// its time-out), then fetches its own copy, so an older body is never
// renamed over a newer one. A delete takes the turn too, after ending the
// download under way (`running`) and counting itself (`deletes`), so an
// update that began before it never writes the file back.
struct RowOrder {
  std::timed_mutex turn;
  std::mutex lock;  // guards the two below; held only to read or swap them
  std::uint64_t deletes = 0;
  sys::CancelFlag* running = nullptr;
};

RowOrder& row_order(const GeoFileEntry& entry) {
  static std::array<RowOrder, kGeoCatalog.size()> rows;
  return rows[static_cast<std::size_t>(&entry - kGeoCatalog.data())];
}

std::uint64_t deletes_of(const GeoFileEntry& entry) {
  auto& row = row_order(entry);
  std::lock_guard hold(row.lock);
  return row.deletes;
}

// Marks `flag` as the download of `entry` under way, unless the file was
// deleted since `seen`; false then.
bool start_download(const GeoFileEntry& entry, std::uint64_t seen, sys::CancelFlag& flag) {
  auto& row = row_order(entry);
  std::lock_guard hold(row.lock);
  if (row.deletes != seen) return false;
  row.running = &flag;
  return true;
}

void end_download(const GeoFileEntry& entry) {
  auto& row = row_order(entry);
  std::lock_guard hold(row.lock);
  row.running = nullptr;
}

constexpr char kDeletedMeanwhile[] = "更新开始后该文件已被删除，未写回";

Error refused(const GeoFileEntry& entry, std::string_view why) {
  return fail(fmt::format("{} 未更新：{}", entry.name, why));
}

// What a symbolic link at `link` says, as a path: absolute as written,
// relative from the link's own folder (the kernel resolves it the same way).
Result<std::string> link_destination(const std::string& link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return fail(sys::os_error(errno));
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    if (text.size() >= 65536) return fail(sys::os_error(ENAMETOOLONG));
    text.resize(text.size() * 2);
  }
  if (text.empty()) return fail(sys::os_error(ENOENT));
  if (text.front() == '/') return text;
  return sys::parent_dir(link) + "/" + text;
}

}  // namespace

const GeoFileEntry* find_geo_entry(std::string_view name) {
  for (const auto& entry : kGeoCatalog) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool geo_row_selected(const GeoFileEntry& entry,
                      const std::optional<std::vector<std::string>>& files) {
  if (!files) return true;
  for (const auto& wanted : *files) {
    if (std::string_view(wanted).ends_with(entry.name)) return true;
  }
  return false;
}

std::vector<GeoFileStatus> geo_status(const std::string& config_dir) {
  std::vector<GeoFileStatus> rows;
  rows.reserve(kGeoCatalog.size());
  for (const auto& entry : kGeoCatalog) {
    GeoFileStatus row{&entry};
    struct stat st {};
    const std::string path = geo_path(config_dir, entry.name);
    if (::stat(path.c_str(), &st) == 0) {
      row.exists = true;
      row.size = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // Something may be there (a dangling or unreadable link): it exists,
      // its length is unknown.
      struct stat lst {};
      row.exists = ::lstat(path.c_str(), &lst) == 0;
    }
    rows.push_back(row);
  }
  return rows;
}

namespace {

// Streams `entry`'s source into a temp file beside `target`, which replaces
// `target` once the whole body is there. Temp files of the row that no
// download of this process is writing (an earlier run's, cut off by a power
// cut or a kill) go first, beside the target and the catalogue path.
Result<void> fetch_into(const std::string& config_dir, const std::string& target,
                        const GeoFileEntry& entry, const GeoFetchOptions& options) {
  (void)sys::remove_leftover_temps({target, geo_path(config_dir, entry.name)});

  std::optional<sys::AtomicFileWriter> file;
  GeoKindCheck kind(entry.name);
  std::string failure;
  auto stop = [&failure, &file](std::string why) {
    failure = std::move(why);
    if (file) file->discard();
    return false;
  };

  net::HttpRequest request;
  request.url = std::string(entry.source_url);
  request.timeout = options.timeout;
  request.max_redirects = kMaxRedirects;
  request.https_only = true;
  request.on_head = [&](const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      return stop("HTTP " + net::http_status_text(head.status));
    }
    if (head.content_length && *head.content_length > entry.max_bytes) {
      return stop("文件超过大小上限");
    }
    auto opened = sys::AtomicFileWriter::open(target, 0644);
    if (!opened.ok()) return stop(opened.error());
    file.emplace(std::move(*opened));
    return true;
  };
  request.sink = [&](std::string_view chunk) {
    if (!file) return stop("下载中断");
    if (file->size() + chunk.size() > entry.max_bytes) return stop("文件超过大小上限");
    if (auto written = file->write(chunk); !written.ok()) return stop(written.error());
    // A body that can't be of its kind is not downloaded to its end.
    if (!kind.add(chunk)) return stop(kind.verdict().error());
    return true;
  };

  auto response = net::http_fetch(options.proxy, request);
  if (!failure.empty()) return fail(failure);
  if (!response.ok()) return Error{response.error()};
  if (!file) return fail("下载中断");
  if (file->size() == 0) {
    file->discard();
    return fail("下载内容为空");
  }
  if (auto checked = kind.verdict(); !checked.ok()) {
    file->discard();
    return checked;
  }
  // A delete that came during the download wins: the body is dropped.
  if (sys::cancelled(sys::current_cancel())) {
    file->discard();
    return fail(kDeletedMeanwhile);
  }
  auto committed = file->commit();
  if (committed.ok()) (void)sys::revision_bump();
  return committed;
}

}  // namespace

Result<std::string> geo_write_target(const std::string& config_dir, const GeoFileEntry& entry) {
  std::string path = geo_path(config_dir, entry.name);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      // Nothing there yet: the download creates the file in the folder.
      if (hops == 0 && err == ENOENT) return path;
      if (hops > 0 && (err == ENOENT || err == ENOTDIR)) {
        return refused(entry, fmt::format("符号链接指向的 {} 不存在", path));
      }
      return refused(entry, fmt::format("无法读取 {}: {}", path, sys::os_error(err)));
    }
    if (S_ISREG(st.st_mode)) {
      if (hops == 0) return path;
      // The file lives elsewhere: its own folder gets the temp file and the
      // rename, so that folder must take writes (a read-only mount won't).
      const std::string dir = sys::parent_dir(path);
      if (::access(dir.c_str(), W_OK) != 0) {
        return refused(entry,
                       fmt::format("链接目标所在目录 {} 不可写: {}", dir, sys::os_error(errno)));
      }
      return path;
    }
    if (S_ISDIR(st.st_mode)) return refused(entry, fmt::format("{} 是目录", path));
    if (!S_ISLNK(st.st_mode)) return refused(entry, fmt::format("{} 不是普通文件", path));
    if (hops == kMaxGeoLinkHops) {
      return refused(entry, fmt::format("符号链接超过 {} 层（可能成环）", kMaxGeoLinkHops));
    }
    auto next = link_destination(path);
    if (!next.ok()) {
      return refused(entry, fmt::format("无法读取符号链接 {}: {}", path, next.error()));
    }
    path = std::move(*next);
  }
}

std::vector<std::string> geo_replaced_paths(const std::string& config_dir) {
  std::vector<std::string> paths;
  for (const auto& entry : kGeoCatalog) {
    paths.push_back(geo_path(config_dir, entry.name));
    if (auto target = geo_write_target(config_dir, entry); target.ok() && *target != paths.back()) {
      paths.push_back(std::move(*target));
    }
  }
  return paths;
}

GeoUpdateOutcome update_geo_files(const std::string& config_dir,
                                  const std::optional<std::vector<std::string>>& files,
                                  const GeoFetchOptions& options) {
  // Deletes counted before this update began; one counted later leaves its
  // file out of this update.
  std::array<std::uint64_t, kGeoCatalog.size()> seen{};
  for (std::size_t i = 0; i < kGeoCatalog.size(); ++i) seen[i] = deletes_of(kGeoCatalog[i]);

  GeoUpdateOutcome outcome;
  auto failed = [&outcome](const GeoFileEntry& entry, const std::string& why) {
    auto text = fmt::format("{} 未更新：{}", entry.name, why);
    log::warn("{}", text);
    outcome.refused.push_back(std::move(text));
  };
  for (std::size_t i = 0; i < kGeoCatalog.size(); ++i) {
    const auto& entry = kGeoCatalog[i];
    if (!geo_row_selected(entry, files)) continue;
    std::unique_lock turn(row_order(entry).turn, std::try_to_lock);
    if (!turn.owns_lock()) {
      log::info("{} 正由另一次更新下载，待其结束后再下载", entry.name);
      turn.lock();
    }
    auto target = geo_write_target(config_dir, entry);
    if (!target.ok()) {
      log::warn("{}", target.error());
      outcome.refused.push_back(target.error());
      continue;
    }
    sys::CancelFlag deleted;
    if (!start_download(entry, seen[i], deleted)) {
      failed(entry, kDeletedMeanwhile);
      continue;
    }
    Result<void> fetched = [&] {
      sys::CancelScope scope(&deleted);
      return fetch_into(config_dir, *target, entry, options);
    }();
    end_download(entry);
    if (!fetched.ok()) {
      failed(entry, deleted.raised() ? std::string(kDeletedMeanwhile) : fetched.error());
      continue;
    }
    sys::revision_bump();
    ++outcome.written;
  }
  return outcome;
}

Result<GeoDeleteOutcome> delete_geo_file(const std::string& config_dir,
                                         const GeoFileEntry& entry) {
  GeoDeleteOutcome outcome;
  auto& row = row_order(entry);
  {
    std::lock_guard hold(row.lock);
    ++row.deletes;
    if (row.running != nullptr) {
      row.running->raise();
      outcome.stopped_update = true;
    }
  }
  // The download ends within a fraction of a second of the flag; an update
  // that gets the turn first sees the count and leaves the file alone.
  std::unique_lock turn(row.turn, std::defer_lock);
  if (!turn.try_lock_for(kGeoDeleteWait)) {
    return fail(fmt::format("删除文件失败 {}: 正在进行的更新未能在 {} 秒内结束", entry.name,
                            kGeoDeleteWait.count() / 1000));
  }
  if (outcome.stopped_update) log::info("{} 的更新已因删除而停止", entry.name);

  const std::string path = geo_path(config_dir, entry.name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return outcome;
  }
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return outcome;
    return fail("删除文件失败 " + std::string(entry.name) + ": " + sys::os_error(err));
  }
  (void)sys::revision_bump();
  outcome.removed = true;
  return outcome;
}

}  // namespace zarn::proxy
