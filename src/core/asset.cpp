/*
 * Decides which release asset an install fetches and vets it before any download. choose_asset
 * walks the caller's patterns in order and, for each pattern, the release's assets, accepting only
 * names that asset_matches finds to be the fixed prefix, the pattern, "-v", three dotted digit
 * runs and ".gz". is_official_asset_url then accepts the chosen asset's address only as an https
 * download under the core repository's release path on the code host. listed_sha256 turns the
 * asset's listed digest into the lower-case hex that the downloader compares against.
 */
#include "core/asset.hpp"

#include <fmt/format.h>

#include "net/url.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

// Rejects the empty string, so an empty version piece (as in "1..2" or a trailing dot) fails the
// match.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool asset_matches(std::string_view name, std::string_view pattern) {
  // Only the name is lower-cased, so a pattern holding upper-case letters can never match.
  const std::string lower = text::to_lower_ascii(name);
  const std::string prefix = fmt::format("mihomo-{}-v", pattern);
  if (lower.size() < prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(lower).substr(prefix.size());
  if (rest.size() < 3 || rest.substr(rest.size() - 3) != ".gz") return false;
  rest.remove_suffix(3);
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const auto dot = rest.find('.', start);
    const auto piece = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!all_digits(piece)) return false;
    if (dot == std::string_view::npos) return parts + 1 == 3;
    start = dot + 1;
  }
}

std::optional<ReleaseAsset> choose_asset(const ReleaseInfo& release,
                                         const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    for (const auto& asset : release.assets) {
      if (asset_matches(asset.name, pattern)) return asset;
    }
  }
  return std::nullopt;
}

std::string pattern_list_text(const std::vector<std::string>& patterns) {
  std::string out = "[";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(patterns[i]);
  }
  return out + "]";
}

bool is_official_asset_url(std::string_view url, std::string_view asset_name) {
  auto parts = net::parse_url(url);
  if (!parts.ok()) return false;
  if (parts->scheme != "https" || parts->host != kCodeHost) return false;
  if (!parts->user.empty() || !parts->password.empty()) return false;
  if (!parts->port.empty() && parts->port != "443") return false;
  const std::string prefix = fmt::format("/{}/releases/download/", kCoreRepository);
  const std::string& path = parts->path;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // <tag>/<asset>: two segments, neither empty nor a dot segment.
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const auto tag = rest.substr(0, slash);
  const auto last = rest.substr(slash + 1);
  if (tag.empty() || tag == "." || tag == ".." || last.find('/') != std::string_view::npos) {
    return false;
  }
  // Escaped slashes and dots are refused in either letter case, because the segment checks above
  // only see the path as written.
  if (text::to_lower_ascii(path).find("%2f") != std::string::npos) return false;
  if (text::to_lower_ascii(path).find("%2e") != std::string::npos) return false;
  return last == asset_name;
}

std::optional<std::string> listed_sha256(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // Exactly 71 characters, the 7-character prefix plus 64 hex digits, are needed. Any other
  // length, or an upper-case prefix, yields nullopt.
  if (digest.size() != kPrefix.size() + 64 || digest.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  const auto hex = digest.substr(kPrefix.size());
  if (!is_hex(hex)) return std::nullopt;
  return text::to_lower_ascii(hex);
}

}  // namespace zarn::core
