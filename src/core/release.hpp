// Release lookup of the Mihomo core: the release records, the code host's
// addresses, the HTTP client settings for lookups and downloads, the mirror
// prefix rule and the lookup itself with its built-in fallback release.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/downloader.hpp"
#include "net/http_client.hpp"
#include "sys/result.hpp"

namespace zarn::core {

/// The code host serving release downloads, and its release API host.
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kCodeApiHost = "api.github.com";
/// The repository that publishes the core.
inline constexpr std::string_view kCoreRepository = "MetaCubeX/mihomo";
/// The release the lookup falls back to when no source answers.
inline constexpr std::string_view kFallbackTag = "v1.19.32";
/// User-Agent of lookups and downloads.
inline constexpr std::string_view kReleaseUserAgent = "Stelvane/1.0";
/// Whole-request time-out of lookups and downloads.
inline constexpr std::chrono::milliseconds kReleaseTimeout{120000};
/// An install asks the code host's API first, for at most this long.
inline constexpr std::chrono::milliseconds kFirstApiTimeout{10000};
/// Most bytes a release listing may have.
inline constexpr std::size_t kMaxListingBytes = 4u << 20;
/// Most values kept of a listing (five per asset; a real release has
/// about a hundred assets).
inline constexpr std::size_t kMaxListingValues = 20000;
/// Most redirects a lookup or download follows.
inline constexpr int kReleaseMaxRedirects = 10;

/// One downloadable file of a release.
struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;  // as listed; informational
  std::string digest;      // the listing's "digest" text, "" when absent or not a text
};

/// One release as the code host's API describes it.
struct ReleaseInfo {
  std::string tag_name;
  std::string name;
  std::string published_at;
  std::vector<ReleaseAsset> assets;
};

/// Reads a release listing; every field must be there with its type
/// (assets' "digest" is optional). Fails with the first problem found, and
/// when the fields read hold more than kMaxListingValues values.
Result<ReleaseInfo> parse_release(std::string_view body);

/// https://api.github.com/repos/MetaCubeX/mihomo/releases/latest
std::string release_api_url();
/// https://github.com/MetaCubeX/mihomo/releases/download/<tag>/<name>
std::string release_download_url(std::string_view tag, std::string_view asset_name);

/// An asset of the fallback release: size 14,000,000, its download address.
ReleaseAsset fallback_release_asset(std::string_view tag, std::string_view name);
/// The built-in release used when no lookup source answers (v1.19.32).
ReleaseInfo fallback_release();

/// The mirror prefix put in front of `url`: blank, "direct" and "auto"
/// (after trimming) leave it unchanged; any other text gets a final "/"
/// when it lacks one and the whole URL appended.
std::string apply_mirror(std::string_view mirror, std::string_view url);

/// What every lookup and download request is sent with: the proxy policy
/// (explicit `http_proxy`, else the environment's variables).
struct ReleaseClient {
  net::ProxyPolicy proxy;
};

/// The client of `core`: fails with "Invalid proxy URL <proxy>: <cause>"
/// (any user:password masked) when its proxy text is no proxy address.
Result<ReleaseClient> build_release_client(const CoreDownloader& core);

/// A GET of `url` with the release client's settings: User-Agent, 120 s,
/// https only (redirects too), at most 10 redirects.
net::HttpRequest release_request(std::string url);

/// The lookup's candidate addresses, in the order they are asked: a chosen
/// mirror (not blank, "direct" or "auto"), every table mirror not yet
/// listed, then the API address itself.
std::vector<std::string> lookup_candidates(const std::optional<std::string>& mirror);

/// Where a lookup starts.
enum class LookupOrder {
  kMirrorsFirst,  // the candidates as listed (update check)
  kApiFirst,      // the API address first, for at most kFirstApiTimeout (install)
};

/// The newest release: the first candidate answering 2xx with a listing;
/// the fallback release when none does. Fails only when the client can't
/// be built, or when the thread's cancel flag (sys::CancelScope) is raised
/// before a listing came ("查询最新版本失败: 已取消"). Blocks.
Result<ReleaseInfo> fetch_latest_release(const CoreDownloader& core,
                                         const std::optional<std::string>& mirror,
                                         LookupOrder order = LookupOrder::kMirrorsFirst);

}  // namespace zarn::core
