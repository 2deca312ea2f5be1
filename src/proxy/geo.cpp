#include "proxy/geo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/files.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 5;

std::string geo_path(const std::string& config_dir, std::string_view name) {
  return (fs::path(config_dir) / std::string(name)).string();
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

Result<void> download_geo_file(const std::string& config_dir, const GeoFileEntry& entry,
                               const GeoFetchOptions& options) {
  const std::string target = geo_path(config_dir, entry.name);
  sys::remove_stale_temp_files(target);

  std::optional<sys::AtomicFileWriter> file;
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
  return file->commit();
}

std::size_t update_geo_files(const std::string& config_dir,
                             const std::optional<std::vector<std::string>>& files,
                             const GeoFetchOptions& options) {
  std::size_t written = 0;
  for (const auto& entry : kGeoCatalog) {
    if (!geo_row_selected(entry, files)) continue;
    if (download_geo_file(config_dir, entry, options).ok()) ++written;
  }
  return written;
}

Result<GeoDeleteOutcome> delete_geo_file(const std::string& config_dir,
                                         const GeoFileEntry& entry) {
  const std::string path = geo_path(config_dir, entry.name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return GeoDeleteOutcome::kAbsent;
  }
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return GeoDeleteOutcome::kAbsent;
    return fail("删除文件失败 " + std::string(entry.name) + ": " + sys::os_error(err));
  }
  return GeoDeleteOutcome::kRemoved;
}

}  // namespace zarn::proxy
