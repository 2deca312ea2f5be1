// The geo-data files the core's rule engine reads: a fixed catalogue of six
// files in the configuration folder, their status, streamed downloads that
// replace a file only when the whole body arrived, and removal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine.hpp"
#include "net/http_client.hpp"
#include "sys/result.hpp"

namespace zarn::proxy {

/// One catalogue row. `name` is the file name and the key; `source_url` the
/// default download address (its last path segment is `name`); `max_bytes`
/// the largest body a download accepts.
struct GeoFileEntry {
  std::string_view name;
  std::string_view tag;
  std::string_view desc;
  std::string_view source_url;
  std::uint64_t max_bytes;
};

inline constexpr std::uint64_t kMiB = 1024u * 1024u;

/// The six geo-data files, in status and download order.
inline constexpr std::array<GeoFileEntry, 6> kGeoCatalog{{
    {"Country.mmdb", "MMDB", "轻量级国家 IP 库 (~260KB)", config::kCountryMmdbUrl, 8 * kMiB},
    {"geosite.dat", "GEOSITE", "域名分类规则库 (~11MB)", config::kGeositeDatUrl, 64 * kMiB},
    {"geoip.dat", "GEOIP", "丰富地理 IP 库 (~16MB)", config::kGeoipDatUrl, 64 * kMiB},
    {"GeoLite2-ASN.mmdb", "ASN", "自治域 ASN 分流库 (~8.9MB)", config::kGeoAsnMmdbUrl, 32 * kMiB},
    {"all_cn.txt", "CHNR", "国内 IPv4 直连网段 (~67KB)", config::kChinaIpv4ListUrl, 4 * kMiB},
    {"all_cn_ipv6.txt", "CHNR6", "国内 IPv6 直连网段 (~30KB)", config::kChinaIpv6ListUrl, 4 * kMiB},
}};

/// The catalogue row named exactly `name` (byte for byte), or null.
const GeoFileEntry* find_geo_entry(std::string_view name);

/// Whether a download request selects `entry`: every row without a list;
/// with one, when some entry equals the row's name or ends with it.
bool geo_row_selected(const GeoFileEntry& entry, const std::optional<std::vector<std::string>>& files);

/// One row of the status reply.
struct GeoFileStatus {
  const GeoFileEntry* entry;
  bool exists = false;
  std::uint64_t size = 0;  // 0 whenever the length cannot be read
};

/// The status of every catalogue row in `config_dir`, in catalogue order.
std::vector<GeoFileStatus> geo_status(const std::string& config_dir);

/// How downloads are made.
struct GeoFetchOptions {
  net::ProxyPolicy proxy{net::ProxyPolicy::Kind::kEnvironment, {}};
  std::chrono::milliseconds timeout{45000};
};

/// Most links followed from a catalogue file to the file an update writes.
inline constexpr int kMaxGeoLinkHops = 16;

/// The file an update of `entry` replaces: the catalogue path itself when
/// nothing or a regular file is there; for a symbolic link (owners keep
/// large files in RAM or on a USB disk and link them in) the regular file
/// it finally points to, so the link stays and the flash gets no copy.
/// Refused, with the text shown to the owner, when the path or the link's
/// end is not a regular file (a dangling link, a folder, a device), when
/// links go round or nest deeper than kMaxGeoLinkHops, and when the folder
/// that would get the file is not writable.
Result<std::string> geo_write_target(const std::string& config_dir, const GeoFileEntry& entry);

/// Every file a geo update may replace, so leftover temp files can be
/// found beside them: each row's catalogue path, and its write target when
/// a link leads elsewhere (refused targets are left out).
std::vector<std::string> geo_replaced_paths(const std::string& config_dir);

/// What an update request did: how many files were written, and for each
/// row that was not, "<name> 未更新：<why>" (a refused target, a failed or
/// refused download, a delete that came after the update began).
struct GeoUpdateOutcome {
  std::size_t written = 0;
  std::vector<std::string> refused;
};

/// Downloads the selected rows one after another, each to its write target
/// (above): the body is streamed into a temp file beside the target, which
/// replaces the target only after the whole body arrived (2xx, within the
/// row's cap, not empty, of the file's kind: `GeoKindCheck`) and was
/// synced. On any failure the old file is left as it was, no temp file
/// remains and the row is logged with its cause; a refused target is not
/// downloaded at all. A row another update is downloading now is waited
/// for, then downloaded again, so the file ends as the later one left it.
/// A row whose file was deleted after this update began is not downloaded
/// (nor written, when the delete comes during its download).
GeoUpdateOutcome update_geo_files(const std::string& config_dir,
                                  const std::optional<std::vector<std::string>>& files,
                                  const GeoFetchOptions& options = {});

/// What removing a catalogue file did.
struct GeoDeleteOutcome {
  bool removed = false;         // false: nothing was there
  bool stopped_update = false;  // a download of the file was under way and was ended
};

/// Most time a delete waits for an update of its file to let go of it.
inline constexpr std::chrono::milliseconds kGeoDeleteWait{50000};

/// Removes `entry`'s file from `config_dir` (unlink: a symlink loses only
/// the link, a folder is never removed) in the file's update turn: a
/// download of the file under way is ended first (its body is never
/// written), and updates that began before the delete leave the file out.
/// Errors: "删除文件失败 <name>: <cause>".
Result<GeoDeleteOutcome> delete_geo_file(const std::string& config_dir, const GeoFileEntry& entry);

}  // namespace zarn::proxy
