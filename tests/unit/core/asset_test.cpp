/*
 * Checks how a release asset is picked and vetted: matching a file name against an arch pattern,
 * choosing among a release's assets by pattern priority, accepting download URLs only from the
 * code host's release area, and reading a listed SHA-256 digest. Each test drives one pure
 * function with table cases.
 */
#include "core/asset.hpp"

#include <gtest/gtest.h>

namespace zarn::core {
namespace {

TEST(AssetMatches, NameShapes) {
  // A name matches when, lower-cased, it holds the pattern followed directly by a -v tag of
  // exactly three numeric parts and .gz. Pre-release suffixes, tar archives, extra parts and a
  // longer arch word before the version all fail, and the pattern is compared as given.
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"mihomo-linux-arm64-v1.19.32.gz", "linux-arm64", true},
      {"Mihomo-Linux-ARM64-v1.19.32.gz", "linux-arm64", true},
      {"mihomo-linux-arm64-v1.19.gz", "linux-arm64", false},
      {"mihomo-linux-arm64-v1.19.32-alpha.gz", "linux-arm64", false},
      {"mihomo-linux-arm64-v1.19.32.tar.gz", "linux-arm64", false},
      {"mihomo-linux-arm64-v1..32.gz", "linux-arm64", false},
      {"mihomo-linux-arm64-v1.19.32.4.gz", "linux-arm64", false},
      {"mihomo-linux-arm64-v1.19.32", "linux-arm64", false},
      {"mihomo-linux-amd64-v3-v1.19.32.gz", "linux-amd64-v3", true},
      {"mihomo-linux-amd64-v3-v1.19.32.gz", "linux-amd64", false},
      {"mihomo-linux-mipsle-softfloat-v1.19.40.gz", "linux-mipsle-softfloat", true},
      {"mihomo-linux-mipsle-softfloat-v1.19.40.gz", "linux-mips-softfloat", false},
      {"mihomo-linux-arm64-v1.19.32.gz", "Linux-arm64", false},  // the pattern is not lower-cased
  };
  for (const auto& c : cases) EXPECT_EQ(asset_matches(c.name, c.pattern), c.match) << c.name;
}

TEST(ChooseAsset, PatternOrderOutranksAssetOrder) {
  ReleaseInfo release;
  release.tag_name = "v1.19.32";
  release.assets = {fallback_release_asset("v1.19.32", "mihomo-linux-amd64-compatible-v1.19.32.gz"),
                    fallback_release_asset("v1.19.32", "mihomo-linux-amd64-v3-v1.19.32.gz")};
  // The v3 pattern is listed first, so its asset wins even though the compatible asset comes first
  // in the release.
  auto chosen = choose_asset(release, {"linux-amd64-v3", "linux-amd64-v2", "linux-amd64-compatible"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "mihomo-linux-amd64-v3-v1.19.32.gz");
  EXPECT_FALSE(choose_asset(release, {"linux-armv5"}));
  EXPECT_EQ(pattern_list_text({"linux-armv5"}), "[\"linux-armv5\"]");
  EXPECT_EQ(pattern_list_text({"a", "b"}), "[\"a\", \"b\"]");
}

TEST(OfficialAssetUrl, OnlyTheCodeHostsReleaseArea) {
  const std::string name = "mihomo-linux-amd64-v1.19.40.gz";
  // A URL is accepted only when it uses https to the exact host in any letter case, with no port
  // or port 443 and no user info. Its path must name the exact owner and repository, then one tag
  // segment with no dot segments or encoded slashes, then the expected file name.
  struct Case {
    std::string url;
    bool official;
  } cases[] = {
      {"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, true},
      {"https://github.com:443/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, true},
      {"https://GITHUB.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, true},
      {"https://evil-github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://github.com.evil.example/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://evil.example/x/github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"http://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://u:p@github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://github.com:8443/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://github.com/Other/mihomo/releases/download/v1.19.40/" + name, false},
      {"https://github.com/MetaCubeX/mihomo/releases/download/../../../Other/x/" + name, false},
      {"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/../" + name, false},
      {"https://github.com/MetaCubeX/mihomo/releases/download/v1%2F..%2F/" + name, false},
      {"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/other.gz", false},
      {"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/x/" + name, false},
      {"github.com/MetaCubeX/mihomo/releases/download/v1.19.40/" + name, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_official_asset_url(c.url, name), c.official) << c.url;
}

TEST(ListedSha256, OnlyTheSha256Form) {
  // The digest must be the lower-case sha256 prefix plus exactly 64 hex digits; upper-case hex is
  // returned lower-cased.
  const std::string hex(64, 'a');
  EXPECT_EQ(listed_sha256("sha256:" + hex), hex);
  EXPECT_EQ(listed_sha256("sha256:" + std::string(64, 'F')), std::string(64, 'f'));
  for (const std::string& bad : {std::string(""), "sha256:" + std::string(63, 'a'),
                                "sha256:" + std::string(65, 'a'), "sha512:" + hex, "SHA256:" + hex,
                                "sha256:" + std::string(63, 'a') + "g", hex}) {
    EXPECT_FALSE(listed_sha256(bad)) << bad;
  }
}

}  // namespace
}  // namespace zarn::core
