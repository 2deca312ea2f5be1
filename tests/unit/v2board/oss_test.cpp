/*
 * Checks the helpers that find a panel API and read the OSS bootstrap record: splitting candidate
 * lists, expanding probe addresses, recognising panel config replies, assembling DoH TXT answers,
 * reading and picking from records, ordering candidates, and loading local record files. Most
 * tests call the free functions directly on literal inputs. The discovery and probing functions
 * are run only with empty or all-invalid lists and a default-constructed PanelClients. Only
 * LocalBootstrap touches disk, inside the temporary directory that TempDirTest provides.
 */
#include "v2board/oss.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace zarn::v2board {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

TEST(Oss, SplitsCandidates) {
  // Comma, semicolon and newline all separate entries. Duplicates and order are kept, so "a,
  // b;a\nc" gives four entries with "a" twice.
  EXPECT_EQ(split_api_candidates("a, b;a\nc"), (std::vector<std::string>{"a", "b", "a", "c"}));
  // Input made only of separators and whitespace, including \r, gives an empty vector rather than
  // a vector of empty strings.
  EXPECT_EQ(split_api_candidates(" ,; \r\n"), std::vector<std::string>{});
  // Whitespace splits as well as trims: "\ta\t b" yields two entries.
  EXPECT_EQ(split_api_candidates("\ta\t b"), (std::vector<std::string>{"a", "b"}));
}

TEST(Oss, ProbeAddressOrder) {
  // A bare host expands to four probes, https before http. For each scheme the /api/v1 path comes
  // before the bare origin, and the trailing slash is dropped.
  EXPECT_EQ(probe_addresses("panel.test/"),
            (std::vector<std::string>{"https://panel.test/api/v1", "https://panel.test",
                                      "http://panel.test/api/v1", "http://panel.test"}));
  // An address that already carries a lowercase https scheme and /api/v1 is probed as given, minus
  // its trailing slash, and nothing else is tried.
  EXPECT_EQ(probe_addresses("https://panel.test/api/v1/"), std::vector<std::string>{"https://panel.test/api/v1"});
  EXPECT_EQ(probe_addresses("HTTPS://p.test"),
            (std::vector<std::string>{"https://HTTPS://p.test/api/v1", "https://HTTPS://p.test",
                                      "http://HTTPS://p.test/api/v1", "http://HTTPS://p.test"}));
  // Spaces and a lone slash trim to nothing, so there is nothing to probe.
  EXPECT_TRUE(probe_addresses("  / ").empty());
}

TEST(Oss, PanelConfigReplies) {
  // A reply counts only if it is a JSON object, even with whitespace around it. An object with
  // "status":"fail", an array, JSON inside HTML and unparsable text are all refused.
  struct Case {
    const char* body;
    bool panel;
  } cases[] = {{R"({"data":null})", true},           {R"( {"app_name":"x"} )", true},
               {R"({"is_telegram":0})", true},        {R"({"status":"fail","message":"x"})", false},
               {R"([{"data":1}])", false},            {"<html>{\"data\":1}</html>", false},
               {"{not json", false}};
  for (const auto& c : cases) EXPECT_EQ(is_panel_config_reply(c.body), c.panel) << c.body;
}

TEST(Oss, EmptyRacesFailWithoutRequests) {
  // An empty list and a list whose entries all split to nothing fail with two different messages.
  EXPECT_EQ(discover_panel_api({}, PanelClients{}).error(), "候选 API 列表为空");
  EXPECT_EQ(discover_panel_api({" ,", ";"}, PanelClients{}).error(), "候选 API 地址全部无效");
  BootstrapSetup setup;
  setup.sources = " , ,";
  // Sources made only of commas and spaces count as an empty list.
  EXPECT_EQ(probe_builtin_oss_sources(PanelClients{}, setup).error(), "内置 OSS 地址列表为空");
}

TEST(Oss, SourceListAndKinds) {
  // Source lists split on commas only. Entries are trimmed and empties dropped, but case and
  // trailing slashes stay as written.
  EXPECT_EQ(parse_source_list(" https://a.test/x , ,HTTPS://B.test,name.test/ "),
            (std::vector<std::string>{"https://a.test/x", "HTTPS://B.test", "name.test/"}));
  // The second argument chooses the DoH path: 0 gives /resolve and 1 gives /dns-query. Both ask
  // for the TXT record of the name.
  EXPECT_EQ(doh_query_address("https://dns.google", 0, "boot.test"),
            "https://dns.google/resolve?name=boot.test&type=TXT");
  EXPECT_EQ(doh_query_address("https://cloudflare-dns.com", 1, "boot.test"),
            "https://cloudflare-dns.com/dns-query?name=boot.test&type=TXT");
}

TEST(Oss, TxtAssembly) {
  // Only type 16 answers contribute. Quoted strings inside one data field are joined without a
  // separator, and answers are joined in order, so "ab","cd","ef" gives "abcdef" and the type 5
  // answer is skipped. Status 0 with no Answer gives "". A nonzero or missing Status, a TXT answer
  // without data, or a non-array Answer gives nullopt.
  struct Case {
    const char* body;
    std::optional<std::string> txt;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"name":"n","type":16,"data":"\"ab\" \"cd\"","TTL":5},)"
       R"({"name":"n","type":5,"data":"cname.test"},{"name":"n","type":16,"data":"\"ef\""}]})",
       "abcdef"},
      {R"({"Status":0})", ""},
      {R"({"Status":3,"Answer":[{"name":"n","type":16,"data":"x"}]})", std::nullopt},
      {R"({"Answer":[]})", std::nullopt},
      {R"({"Status":0,"Answer":[{"name":"n","type":16}]})", std::nullopt},
      {R"({"Status":0,"Answer":{}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doh_txt_text(c.body), c.txt) << c.body;
}

TEST(Oss, RecordReadingAndPicks) {
  auto r = read_oss_config(
      R"({"hosts":["a","b"],"host_source":"https://src.test","notice":{"x":1},"announcement":"A","Customer":"c"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->hosts.size(), 2u);
  // The announcement "A" is returned here, while notice holds an object.
  EXPECT_EQ(non_empty_or_default(*r), std::optional<std::string>("A"));
  // With neither official_url nor website in the record, the pick falls to host_source.
  EXPECT_EQ(pick_official_url(*r), std::optional<std::string>("https://src.test"));
  // Refused: null hosts, a string in place of the hosts array, a number inside hosts, a numeric
  // website, and a repeated key.
  for (const char* bad : {R"({"hosts":null})", R"({"hosts":"a"})", R"({"hosts":[1]})",
                          R"({"website":5})", R"({"hosts":[],"hosts":[]})"}) {
    EXPECT_FALSE(read_oss_config(bad).ok()) << bad;
  }
  OssConfig k;
  k.official_url = "";
  k.website = "https://w.test";
  // An official_url that is present but empty still beats website, so being set decides, not
  // content.
  EXPECT_EQ(pick_official_url(k), std::optional<std::string>(""));
  k.notice = json::Json("  note ");
  // A string notice is returned untrimmed.
  EXPECT_EQ(non_empty_or_default(k), std::optional<std::string>("  note "));
  k.host_source = "HTTPS://x";
  k.official_url.reset();
  k.website.reset();
  // With only host_source left, and it having an uppercase scheme, nothing is picked.
  EXPECT_EQ(pick_official_url(k), std::nullopt);
}

TEST(Oss, CandidatesAndWinnerOrder) {
  OssConfig r;
  r.hosts = {"a", "b", "a"};
  // When the winner is among the hosts it moves to the front and duplicates go, so {a,b,a} becomes
  // {a,b}. When it is absent it is put in front of the untouched list, duplicates included.
  EXPECT_EQ(winner_first(r.hosts, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(winner_first(r.hosts, "c"), (std::vector<std::string>{"c", "a", "b", "a"}));
  r.host_source = "c";
  // A host_source that is not among the hosts is appended after them.
  EXPECT_EQ(record_candidates(r), (std::vector<std::string>{"a", "b", "a", "c"}));
  r.host_source = "b";
  // A host_source already listed ("b") is not appended again. The size stays 3 because the
  // duplicate "a" is kept.
  EXPECT_EQ(record_candidates(r).size(), 3u);
}

class LocalBootstrap : public TempDirTest {};

TEST_F(LocalBootstrap, FirstReadableRecordWins) {
  const std::string first = (dir_ / "cwd.json").string();
  const std::string second = (dir_ / "etc.json").string();
  put(second, R"({"hosts":["etc"]})");
  // Paths are tried in order, and a first path with no file is skipped.
  EXPECT_EQ(load_local_oss_hosts({first, second}).hosts, std::vector<std::string>{"etc"});
  put(first, R"({"hosts":null})");  // not a record: the next path is tried
  EXPECT_EQ(load_local_oss_hosts({first, second}).hosts, std::vector<std::string>{"etc"});
  put(first, R"({"hosts":["cwd"]})");
  // Once the first path holds a valid record, it wins over the second.
  EXPECT_EQ(load_local_oss_hosts({first, second}).hosts, std::vector<std::string>{"cwd"});
  // When no path can be read, the result has empty hosts rather than an error.
  EXPECT_TRUE(load_local_oss_hosts({(dir_ / "none").string()}).hosts.empty());
}

}  // namespace
}  // namespace zarn::v2board
