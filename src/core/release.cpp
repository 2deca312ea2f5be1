/*
 * Finds the newest core release. fetch_latest_release builds a client from the configured proxy
 * and may first ask the code host's API with a short time-out. It then walks lookup_candidates (a
 * chosen mirror, each proxy row, then the API itself) through ask, which fetches a listing and
 * parses it with parse_release; the first valid listing wins. If none answers and the caller has
 * not cancelled, a built-in fallback release is returned. apply_mirror and release_request are
 * shared with the downloader, which prefixes asset addresses and reuses the request limits.
 */
#include "core/release.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/mirrors.hpp"
#include "net/url.hpp"
#include "sys/cancel.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

using json::Json;

// The error text tells a missing key from a non-string one; either stops the parse.
Result<std::string> text_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

Result<ReleaseAsset> read_asset(const Json& v) {
  if (!v.is_object()) return fail("invalid type for `assets`");
  ReleaseAsset asset;
  auto name = text_field(v, "name");
  if (!name.ok()) return Error{name.error()};
  auto url = text_field(v, "browser_download_url");
  if (!url.ok()) return Error{url.error()};
  const auto size = v.find("size");
  if (size == v.end()) return fail("missing field `size`");
  // size must be an unsigned integer, so a float or a negative value rejects the whole listing.
  if (!size->is_number_unsigned()) return fail("invalid type for `size`");
  asset.name = std::move(name).value();
  asset.browser_download_url = std::move(url).value();
  asset.size = size->get<std::uint64_t>();
  // digest is optional and dropped when it is not a string. Such an asset is later downloaded with
  // no listed SHA-256.
  if (const auto digest = v.find("digest"); digest != v.end() && digest->is_string()) {
    asset.digest = digest->get<std::string>();
  }
  return asset;
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20, and DEL, count as control characters; bytes of 0x80 and above, as in UTF-8
    // text, do not.
    return u < 0x20 || u == 0x7f;
  });
}

// Empty text counts as a mode word, so no mirror prefix is applied for it.
bool is_mode_word(std::string_view trimmed) {
  return trimmed.empty() || trimmed == kDirectMirror || trimmed == kAutoMirror;
}

// One candidate: the listing, or nullopt for any failure.
std::optional<ReleaseInfo> ask(const ReleaseClient& client, std::string url,
                               std::chrono::milliseconds timeout) {
  // A url holding control characters is refused before any request is made, which counts as this
  // candidate failing.
  if (has_control_char(url)) return std::nullopt;
  auto request = release_request(std::move(url));
  request.timeout = timeout;
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  const auto reply = net::http_fetch(client.proxy, request);
  // A transport error, a non-2xx status or an unparsable body makes this candidate yield nothing,
  // and the caller moves on to the next.
  if (!reply.ok() || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto release = parse_release(reply->body);
  if (!release.ok()) return std::nullopt;
  return std::move(release).value();
}

}  // namespace

Result<ReleaseInfo> parse_release(std::string_view body) {
  // Only the fields read below are built: a listing's other fields (the
  // uploaders, the notes) and any flood of values never reach memory.
  static constexpr std::string_view kUsed[] = {
      "/tag_name", "/name", "/published_at", "/assets/*/name", "/assets/*/browser_download_url",
      "/assets/*/size", "/assets/*/digest"};
  auto doc = json::parse_reply(body, json::Keep{kUsed, kMaxListingValues});
  if (!doc.ok()) return Error{doc.error()};
  // A listing with any repeated key is rejected, rather than letting one of the copies win.
  if (!doc->duplicate_keys.empty()) return fail("duplicate field " + doc->duplicate_keys.front());
  const Json& v = doc->value;
  if (!v.is_object()) return fail("invalid type: expected a release object");
  ReleaseInfo release;
  for (auto [field, key] : {std::pair{&release.tag_name, "tag_name"}, {&release.name, "name"},
                            {&release.published_at, "published_at"}}) {
    auto text = text_field(v, key);
    if (!text.ok()) return Error{text.error()};
    *field = std::move(text).value();
  }
  const auto assets = v.find("assets");
  if (assets == v.end()) return fail("missing field `assets`");
  if (!assets->is_array()) return fail("invalid type for `assets`");
  // One bad asset fails the whole listing rather than being skipped.
  release.assets.reserve(assets->size());
  for (const auto& item : *assets) {
    auto asset = read_asset(item);
    if (!asset.ok()) return Error{asset.error()};
    release.assets.push_back(std::move(asset).value());
  }
  return release;
}

std::string release_api_url() {
  return fmt::format("https://{}/repos/{}/releases/latest", kCodeApiHost, kCoreRepository);
}

std::string release_download_url(std::string_view tag, std::string_view asset_name) {
  return fmt::format("https://{}/{}/releases/download/{}/{}", kCodeHost, kCoreRepository, tag,
                     asset_name);
}

ReleaseAsset fallback_release_asset(std::string_view tag, std::string_view name) {
  // Fallback assets carry a fixed size and an empty digest, so listed_sha256 yields nullopt and
  // installs from them take the unlisted-archive path.
  return ReleaseAsset{std::string(name), release_download_url(tag, name), 14'000'000, {}};
}

ReleaseInfo fallback_release() {
  static constexpr std::string_view kPatterns[] = {
      "linux-amd64-v3",  "linux-amd64-v2",         "linux-amd64-compatible",
      "linux-arm64",     "linux-armv7",            "linux-mipsle-softfloat",
      "linux-mips-softfloat", "linux-riscv64",     "linux-loong64-abi2",
  };
  ReleaseInfo release;
  release.tag_name = std::string(kFallbackTag);
  release.name = fmt::format("Mihomo Meta {}", kFallbackTag);
  release.published_at = "2024-10-01T00:00:00Z";
  for (const auto pattern : kPatterns) {
    release.assets.push_back(
        fallback_release_asset(kFallbackTag, fmt::format("mihomo-{}-{}.gz", pattern, kFallbackTag)));
  }
  return release;
}

std::string apply_mirror(std::string_view mirror, std::string_view url) {
  const auto trimmed = text::trim(mirror);
  if (is_mode_word(trimmed)) return std::string(url);
  std::string out(trimmed);
  // trimmed cannot be empty here, because is_mode_word accepts the empty string. The added slash
  // joins prefix and address: prefix P and address U give "P/U".
  if (out.back() != '/') out += '/';
  out += url;
  return out;
}

Result<ReleaseClient> build_release_client(const CoreDownloader& core) {
  ReleaseClient client;
  client.proxy.kind = net::ProxyPolicy::Kind::kEnvironment;
  if (!core.http_proxy) return client;
  const auto proxy = text::trim(*core.http_proxy);
  if (proxy.empty()) return client;
  // Control characters are refused before the URL check runs. Both errors show the proxy with its
  // user info masked.
  if (has_control_char(proxy)) {
    return fail(fmt::format("Invalid proxy URL {}: Malformed input to a URL function",
                            net::mask_userinfo(proxy)));
  }
  if (auto checked = net::check_proxy_url(proxy); !checked.ok()) {
    return fail(fmt::format("Invalid proxy URL {}: {}", net::mask_userinfo(proxy), checked.error()));
  }
  client.proxy.kind = net::ProxyPolicy::Kind::kExplicit;
  client.proxy.url = std::string(proxy);
  return client;
}

net::HttpRequest release_request(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("User-Agent", std::string(kReleaseUserAgent));
  request.timeout = kReleaseTimeout;
  request.max_body = kMaxListingBytes;
  request.max_redirects = kReleaseMaxRedirects;
  // Every lookup and download request starts from these limits; callers only add headers, a
  // shorter time-out or callbacks.
  request.https_only = true;
  return request;
}

std::vector<std::string> lookup_candidates(const std::optional<std::string>& mirror) {
  const std::string api = release_api_url();
  std::vector<std::string> list;
  // A chosen mirror goes first unless it is a mode word. The proxy rows follow, skipping the
  // direct row and any url already in the list, and the bare API url comes last.
  if (mirror && !is_mode_word(text::trim(*mirror))) list.push_back(apply_mirror(*mirror, api));
  for (const auto& row : kDownloadMirrors) {
    if (row.url == kDirectMirror) continue;
    auto url = apply_mirror(row.url, api);
    if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
  }
  list.push_back(api);
  return list;
}

Result<ReleaseInfo> fetch_latest_release(const CoreDownloader& core,
                                         const std::optional<std::string>& mirror,
                                         LookupOrder order) {
  auto client = build_release_client(core);
  if (!client.ok()) return Error{client.error()};
  // The code host's own listing is the honest one (a mirror's is only as
  // honest as the mirror), so an install asks it first, briefly.
  // A caller that went away gets no release at all: the fallback would
  // pass for a lookup's answer.
  const sys::CancelFlag* cancel = sys::current_cancel();
  if (order == LookupOrder::kApiFirst) {
    // The API is asked once here with the short first time-out. It is asked again at the end of
    // the candidate list with the normal time-out.
    if (auto release = ask(*client, release_api_url(), kFirstApiTimeout)) return *release;
  }
  for (auto& url : lookup_candidates(mirror)) {
    // Cancellation is checked only between candidates, so a request already in flight runs to its
    // own end.
    if (sys::cancelled(cancel)) break;
    if (auto release = ask(*client, std::move(url), kReleaseTimeout)) return *release;
  }
  if (sys::cancelled(cancel)) return fail("查询最新版本失败: 已取消");
  return fallback_release();
}

}  // namespace zarn::core
