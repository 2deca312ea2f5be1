// The download-mirror table (eight public release-download proxies, then
// the direct row), its JSON list, the latency test of every row and the
// order an automatic install tries them in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/downloader.hpp"
#include "text/json.hpp"

namespace zarn::core {

/// One mirror row: a proxy prefix ending in "/", or the direct row.
struct MirrorRow {
  std::string_view id;
  std::string_view name;
  std::string_view url;
};

/// The table, in the order lookups, latency tests and installs use it.
inline constexpr std::array<MirrorRow, 9> kDownloadMirrors = {{
    {"ghfast", "ghfast.top", "https://ghfast.top/"},
    {"gh-proxy", "gh-proxy.com", "https://gh-proxy.com/"},
    {"ghproxy-net", "ghproxy.net", "https://ghproxy.net/"},
    {"ghproxy-link", "ghproxy.link", "https://ghproxy.link/"},
    {"gh-llkk", "gh.llkk.cc", "https://gh.llkk.cc/"},
    {"gh-ddlc", "gh.ddlc.top", "https://gh.ddlc.top/"},
    {"moeyy", "github.moeyy.xyz", "https://github.moeyy.xyz/"},
    {"ghps", "ghps.cc", "https://ghps.cc/"},
    {"direct", "GitHub 直连", "direct"},
}};

/// The direct row's url and the mode word of an automatic choice.
inline constexpr std::string_view kDirectMirror = "direct";
inline constexpr std::string_view kAutoMirror = "auto";

/// Whole-request time-out of each latency request.
inline constexpr std::int64_t kPingTimeoutMs = 3500;

/// The table as the console gets it: [{"id","name","url"}, ...].
json::Json mirror_list_json();

/// One row's latency: whole milliseconds, or -1 when it did not answer
/// acceptably.
struct MirrorPing {
  std::string id, name, url;
  std::int64_t delay = -1;
};

/// The latency probe target: the v1.19.32 amd64 asset on the code host.
std::string ping_target();

/// Tests every row at once (HEAD, then a one-byte ranged GET when HEAD is
/// refused; headers only, 3.5 s each); results in table order. Blocks
/// until the slowest row is done, or (every row then -1) until soon after
/// the thread's cancel flag (sys::CancelScope) is raised.
std::vector<MirrorPing> ping_mirrors(const CoreDownloader& core);

/// [{"delay","id","name","url"}, ...] in the given order.
json::Json ping_results_json(const std::vector<MirrorPing>& results);

/// The mirror an install may use for the trimmed text `chosen`: the url of
/// the first row whose id, name or url equals it exactly; nullopt when none.
std::optional<std::string> whitelisted_mirror(std::string_view chosen);

/// The automatic install order: rows with a positive delay, fastest first
/// (ties keep table order), then every other row in table order.
std::vector<std::string> attempt_order(const std::vector<MirrorPing>& results);

}  // namespace zarn::core
