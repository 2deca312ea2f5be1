// Which release asset an install fetches, and the checks on it before any
// byte is downloaded: the official release area and the listed digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release.hpp"

namespace zarn::core {

/// Whether `name` (lower-cased) is "mihomo-<pattern>-v<d>.<d>.<d>.gz" with
/// three non-empty runs of ASCII digits.
bool asset_matches(std::string_view name, std::string_view pattern);

/// The first asset matching the first pattern that any asset matches
/// (pattern order outranks asset order); nullopt when none matches.
std::optional<ReleaseAsset> choose_asset(const ReleaseInfo& release,
                                         const std::vector<std::string>& patterns);

/// The patterns as the failure text shows them: ["a", "b"].
std::string pattern_list_text(const std::vector<std::string>& patterns);

/// Whether `url` is an official release download of `asset_name`, read by
/// curl's parser: https, host exactly the code host, no user info, port
/// 443 if any, path /MetaCubeX/mihomo/releases/download/<tag>/<asset_name>
/// with no dot segments or encoded slashes.
bool is_official_asset_url(std::string_view url, std::string_view asset_name);

/// The 64 lower-case hex digits of a listed "sha256:<hex>" digest; nullopt
/// for any other form.
std::optional<std::string> listed_sha256(std::string_view digest);

}  // namespace zarn::core
