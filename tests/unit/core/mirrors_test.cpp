/*
 * Checks the download mirror table and the helpers built on it: whitelist lookup, ordering mirrors
 * by measured delay for download attempts, and the JSON lists shown to clients.
 */
#include "core/mirrors.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarn::core {
namespace {

TEST(MirrorTable, EightPrefixesThenDirect) {
  std::set<std::string_view> ids;
  // The first eight rows are prefix mirrors with unique ids of lower-case letters, digits and
  // hyphens. Each row's URL is https, its name and a slash. The ninth entry is the direct one.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& row = kDownloadMirrors[i];
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_EQ(std::string(row.url), "https://" + std::string(row.name) + "/");
    for (const char c : row.id) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << row.id;
    }
  }
  EXPECT_EQ(json::dump_compact(mirror_list_json()[8]),
            R"({"id":"direct","name":"GitHub 直连","url":"direct"})");
  EXPECT_EQ(mirror_list_json().size(), 9u);
}

TEST(Whitelist, ExactIdNameOrUrlOnly) {
  // Lookup accepts a row's exact id, name or URL and maps it to that row's URL, or maps the direct
  // label to direct. Any other text, including case variants and longer URLs, returns nothing.
  const auto& row = kDownloadMirrors[1];
  struct Case {
    std::string text;
    std::optional<std::string> mirror;
  } cases[] = {
      {std::string(row.id), std::string(row.url)},
      {std::string(row.name), std::string(row.url)},
      {std::string(row.url), std::string(row.url)},
      {"GitHub 直连", "direct"},
      {std::string(row.url) + "extra/path", std::nullopt},
      {"directx", std::nullopt},
      {"direct.evil.example", std::nullopt},
      {"Auto", std::nullopt},
      {"DIRECT", std::nullopt},
      {"https://evil.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whitelisted_mirror(c.text), c.mirror) << c.text;
}

TEST(AttemptOrder, FastestFirstThenUnansweredInTableOrder) {
  std::vector<MirrorPing> results;
  for (const auto& row : kDownloadMirrors) {
    results.push_back({std::string(row.id), std::string(row.name), std::string(row.url), -1});
  }
  results[3].delay = 50;
  results[8].delay = 10;
  results[1].delay = 50;
  results[5].delay = 0;  // not positive: counts as unanswered
  // Positive delays come first in ascending order, with ties in table order (rows 1 and 3 at 50).
  // Every unanswered row follows in table order, and the direct row yields the word direct.
  const auto order = attempt_order(results);
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order[0], "direct");
  EXPECT_EQ(order[1], kDownloadMirrors[1].url);
  EXPECT_EQ(order[2], kDownloadMirrors[3].url);
  EXPECT_EQ(order[3], kDownloadMirrors[0].url);
  EXPECT_EQ(order[4], kDownloadMirrors[2].url);
  EXPECT_EQ(order[5], kDownloadMirrors[4].url);
  EXPECT_EQ(order[6], kDownloadMirrors[5].url);

  for (auto& r : results) r.delay = -1;
  const auto none = attempt_order(results);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(none[i], kDownloadMirrors[i].url);
}

TEST(PingResults, KeysInByteOrder) {
  std::vector<MirrorPing> results = {{"a", "b", "c", 12}};
  EXPECT_EQ(json::dump_compact(ping_results_json(results)),
            R"([{"delay":12,"id":"a","name":"b","url":"c"}])");
  EXPECT_EQ(ping_target(),
            "https://github.com/MetaCubeX/mihomo/releases/download/v1.19.32/mihomo-linux-amd64-v1.19.32.gz");
}

}  // namespace
}  // namespace zarn::core
