/*
 * Checks release lookup: parsing a release listing, the built-in fallback release, applying a
 * mirror prefix to a URL, the list of lookup URLs to try, and building the HTTP client and request
 * used to fetch the listing.
 */
#include "core/release.hpp"

#include <gtest/gtest.h>

#include "core/mirrors.hpp"

namespace zarn::core {
namespace {

TEST(ParseRelease, ReadsTheListingWithOptionalDigest) {
  // Unknown keys are ignored, and a null or missing digest reads as an empty string.
  auto r = parse_release(R"({"tag_name":"v1.19.40","name":"Mihomo","published_at":"2026-01-01T00:00:00Z",
    "extra":1,"assets":[{"name":"a.gz","browser_download_url":"https://x/a.gz","size":5,
    "digest":"sha256:00"},{"name":"b.gz","browser_download_url":"https://x/b.gz","size":0,"digest":null}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tag_name, "v1.19.40");
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0].size, 5u);
  EXPECT_EQ(r->assets[0].digest, "sha256:00");
  EXPECT_EQ(r->assets[1].digest, "");
}

TEST(ParseRelease, RefusesMissingOrMistypedFields) {
  // Each body breaks one rule. published_at is required and name must be a string. assets must be
  // an array of objects with string name and URL and a non-negative integer size. The top level
  // must be an object with nothing after it.
  const char* bodies[] = {
      R"({"tag_name":"v1","name":"n","assets":[]})",
      R"({"tag_name":"v1","name":null,"published_at":"p","assets":[]})",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":{}})",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":[{"name":"a","browser_download_url":"u","size":1.5}]})",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":[{"name":"a","size":1}]})",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":[1]})",
      R"({"tag_name":1,"name":"n","published_at":"p","assets":[]})",
      R"([])",
      R"({"tag_name":"v1","name":"n","published_at":"p","assets":[]} trailing)",
      "",
  };
  for (const char* body : bodies) EXPECT_FALSE(parse_release(body).ok()) << body;
}

TEST(FallbackRelease, NineAssetsOfTheBuiltInTag) {
  // The fallback gives nine assets for its fixed tag, each with a direct download URL on the code
  // host and the same fixed size.
  const auto r = fallback_release();
  EXPECT_EQ(r.tag_name, "v1.19.32");
  EXPECT_EQ(r.name, "Mihomo Meta v1.19.32");
  EXPECT_EQ(r.published_at, "2024-10-01T00:00:00Z");
  ASSERT_EQ(r.assets.size(), 9u);
  EXPECT_EQ(r.assets[5].name, "mihomo-linux-mipsle-softfloat-v1.19.32.gz");
  EXPECT_EQ(r.assets[5].browser_download_url,
            "https://github.com/MetaCubeX/mihomo/releases/download/v1.19.32/"
            "mihomo-linux-mipsle-softfloat-v1.19.32.gz");
  for (const auto& a : r.assets) EXPECT_EQ(a.size, 14'000'000u);
}

TEST(ApplyMirror, PrefixRule) {
  const std::string url = "https://github.com/x";
  struct Case {
    // The mirror is trimmed. Empty, lower-case auto and direct leave the URL as it is; anything
    // else, with one trailing slash removed, is joined to the URL by a slash.
    const char* mirror;
    std::string out;
  } cases[] = {
      {"", url},
      {"  auto  ", url},
      {"direct", url},
      {"Auto", "Auto/" + url},
      {"https://m.example", "https://m.example/" + url},
      {" https://m.example/ ", "https://m.example/" + url},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_mirror(c.mirror, url), c.out) << c.mirror;
}

TEST(LookupCandidates, ChosenMirrorFirstTableOnceApiLast) {
  const std::string api = "https://api.github.com/repos/MetaCubeX/mihomo/releases/latest";
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("direct"),
                                                std::optional<std::string>(" auto ")}) {
    // With no usable mirror, the list is the eight table prefixes in order, then the plain API
    // URL. A chosen table row is not repeated, and a mirror outside the table goes in front,
    // giving ten.
    const auto list = lookup_candidates(none);
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list.front(), std::string(kDownloadMirrors[0].url) + api);
    EXPECT_EQ(list.back(), api);
  }
  const auto first_row = lookup_candidates(std::string(kDownloadMirrors[0].url));
  EXPECT_EQ(first_row.size(), 9u);
  EXPECT_EQ(first_row.front(), std::string(kDownloadMirrors[0].url) + api);
  const auto own = lookup_candidates("https://own.example");
  ASSERT_EQ(own.size(), 10u);
  EXPECT_EQ(own.front(), "https://own.example/" + api);
}

TEST(ReleaseClient, ProxyChoice) {
  CoreDownloader core;
  // A blank or missing proxy falls back to the environment. Otherwise the trimmed text becomes an
  // explicit proxy, and text without a scheme is still accepted.
  auto none = build_release_client(core);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->proxy.kind, net::ProxyPolicy::Kind::kEnvironment);
  core.http_proxy = "   ";
  EXPECT_EQ(build_release_client(core)->proxy.kind, net::ProxyPolicy::Kind::kEnvironment);
  core.http_proxy = " http://127.0.0.1:7890 ";
  auto explicit_proxy = build_release_client(core);
  ASSERT_TRUE(explicit_proxy.ok());
  EXPECT_EQ(explicit_proxy->proxy.kind, net::ProxyPolicy::Kind::kExplicit);
  EXPECT_EQ(explicit_proxy->proxy.url, "http://127.0.0.1:7890");
  core.http_proxy = "127.0.0.1:7890";
  EXPECT_TRUE(build_release_client(core).ok());
}

TEST(ReleaseClient, InvalidProxyNamesItMasked) {
  CoreDownloader core;
  // The error begins with Invalid proxy URL, then the URL, a colon and the reason; user
  // credentials never appear in it.
  for (const char* bad : {"http://[::1", "ftp://proxy:21", "http://u:secret@[::1"}) {
    core.http_proxy = bad;
    auto r = build_release_client(core);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("Invalid proxy URL ", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  }
  core.http_proxy = "http://[::1";
  EXPECT_EQ(build_release_client(core).error().rfind("Invalid proxy URL http://[::1: ", 0), 0u);
}

TEST(ReleaseRequest, HttpsOnlyBoundedRedirectsAndBody) {
  // The listing request allows https only, at most ten redirects, a 4 MiB body and a two-minute
  // timeout, and carries a single header.
  const auto r = release_request("https://a/b");
  EXPECT_TRUE(r.https_only);
  EXPECT_EQ(r.max_redirects, 10);
  EXPECT_EQ(r.max_body, 4u << 20);
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(120000));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "Stelvane/1.0");
}

}  // namespace
}  // namespace zarn::core
