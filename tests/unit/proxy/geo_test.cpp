/*
 * Checks the geodata catalogue and the file operations built on it. The tests cover kGeoCatalog's
 * six rows, their download addresses and size caps, and that the UCI options and the generated
 * mihomo config name the same addresses. find_geo_entry is tested as an exact name lookup. By the
 * cases here, geo_row_selected selects a row when a requested name ends with the row's name; no
 * list selects every row and an empty list selects none. The GeoFiles fixture works in a temporary
 * dir_ to test geo_status, delete_geo_file and geo_write_target against real files, folders, a
 * fifo and symlink chains, including the link limit.
 */
#include "proxy/geo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "app/router_config.hpp"
#include "config/engine.hpp"
#include "support/files.hpp"

namespace zarn::proxy {
namespace {

namespace fs = std::filesystem;
using testing_support::has;
using testing_support::put;
using testing_support::TempDirTest;

TEST(GeoCatalog, OneUrlTableForCatalogueUciAndGenerator) {
  const std::vector<std::string_view> names = {"Country.mmdb", "geosite.dat", "geoip.dat",
                                               "GeoLite2-ASN.mmdb", "all_cn.txt", "all_cn_ipv6.txt"};
  // Sizes are asserted first so that indexing kGeoCatalog with i inside the loop stays in range;
  // ASSERT ends the test otherwise.
  ASSERT_EQ(kGeoCatalog.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = kGeoCatalog[i];
    EXPECT_EQ(row.name, names[i]);
    EXPECT_TRUE(row.source_url.starts_with("https://")) << row.source_url;
    // The address must end in "/" plus the row's name, e.g. "/geoip.dat" for geoip.dat, so an
    // address naming another file fails, and so does one lacking the slash before the name.
    EXPECT_TRUE(row.source_url.ends_with(std::string("/") + std::string(row.name))) << row.source_url;
    // Each UCI option holds the address of its own row, in catalogue order.
    EXPECT_EQ(kUciDownloadUrlOptions[i].second, row.name);
  }
  // The generator's geox-url block names the same four addresses.
  const std::string config = config::generate_mihomo_config("", config::HelperSettings{});
  for (const auto& [key, file] : {std::pair{"geoip", "geoip.dat"}, {"geosite", "geosite.dat"},
                                  {"mmdb", "Country.mmdb"}, {"asn", "GeoLite2-ASN.mmdb"}}) {
    // find_geo_entry gives a pointer into the catalogue or nullptr; the ASSERT stops before the
    // dereference below.
    const auto* row = find_geo_entry(file);
    ASSERT_NE(row, nullptr);
    // Empty subscription text with default HelperSettings is enough to produce the geox-url block.
    // Each key must appear as a two-space-indented "key: url" line ending in a newline, with the
    // catalogue address copied exactly.
    EXPECT_TRUE(has(config, "  " + std::string(key) + ": " + std::string(row->source_url) + "\n"))
        << key;
  }
}

TEST(GeoCatalog, CapsByKind) {
  // Caps are in kMiB units: the country mmdb 8, the ASN mmdb 32, both .dat files 64, and the two
  // text lists 4. Dereferencing directly assumes every name is present in the catalogue.
  EXPECT_EQ(find_geo_entry("Country.mmdb")->max_bytes, 8 * kMiB);
  EXPECT_EQ(find_geo_entry("GeoLite2-ASN.mmdb")->max_bytes, 32 * kMiB);
  EXPECT_EQ(find_geo_entry("geoip.dat")->max_bytes, 64 * kMiB);
  EXPECT_EQ(find_geo_entry("geosite.dat")->max_bytes, 64 * kMiB);
  EXPECT_EQ(find_geo_entry("all_cn.txt")->max_bytes, 4 * kMiB);
  EXPECT_EQ(find_geo_entry("all_cn_ipv6.txt")->max_bytes, 4 * kMiB);
}

TEST(GeoCatalog, FindIsExact) {
  // Lookup is byte-exact. Case changes, leading or trailing spaces, path prefixes, a missing
  // extension and the empty string all return nullptr, unlike the suffix matching of
  // geo_row_selected.
  for (const char* bad : {"geoip.DAT", " geoip.dat", "geoip.dat ", "../nodes.json", "/x/geoip.dat",
                          "geoip", ""}) {
    EXPECT_EQ(find_geo_entry(bad), nullptr) << bad;
  }
  // A hit is the catalogue element itself, here the third row at index 2, compared by address.
  EXPECT_EQ(find_geo_entry("geoip.dat"), &kGeoCatalog[2]);
}

TEST(GeoCatalog, Selection) {
  struct Case {
    std::optional<std::vector<std::string>> files;
    std::set<std::string_view> selected;
  };
  const std::set<std::string_view> all = {"Country.mmdb", "geosite.dat", "geoip.dat",
                                          "GeoLite2-ASN.mmdb", "all_cn.txt", "all_cn_ipv6.txt"};
  // nullopt applies no filter and selects all six rows, while an empty vector selects none. A path
  // or a prefixed name still selects geoip.dat because it ends with that name. "geoip" lacks the
  // extension, and the uppercase name does not match.
  const Case cases[] = {
      {std::nullopt, all},
      {std::vector<std::string>{}, {}},
      {std::vector<std::string>{"geoip.dat"}, {"geoip.dat"}},
      {std::vector<std::string>{"/x/geoip.dat"}, {"geoip.dat"}},
      {std::vector<std::string>{"xgeoip.dat"}, {"geoip.dat"}},
      {std::vector<std::string>{"geoip"}, {}},
      {std::vector<std::string>{"GEOIP.DAT", "nothing"}, {}},
      // "all_cn_ipv6.txt" does not end with "all_cn.txt".
      {std::vector<std::string>{"all_cn_ipv6.txt", "Country.mmdb"}, {"all_cn_ipv6.txt", "Country.mmdb"}},
  };
  for (const auto& c : cases) {
    std::set<std::string_view> got;
    for (const auto& row : kGeoCatalog) {
      if (geo_row_selected(row, c.files)) got.insert(row.name);
    }
    // The streamed value only labels a failing case: the list length, or 99 for the nullopt case.
    EXPECT_EQ(got, c.selected) << (c.files ? c.files->size() : 99);
  }
}

class GeoFiles : public TempDirTest {};

TEST_F(GeoFiles, StatusReportsExistenceAndSizeInCatalogueOrder) {
  // Setup: geoip.dat is a 1234-byte regular file, all_cn.txt is a directory, and Country.mmdb is a
  // link to a path never created; geosite.dat is left absent.
  put(dir_ / "geoip.dat", std::string(1234, 'g'));
  fs::create_directory(dir_ / "all_cn.txt");
  fs::create_symlink(dir_ / "missing", dir_ / "Country.mmdb");
  const auto rows = geo_status(dir_.string());
  ASSERT_EQ(rows.size(), 6u);
  // There is one row per catalogue entry, in catalogue order, each pointing at its own kGeoCatalog
  // element.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].entry, &kGeoCatalog[i]);
  EXPECT_TRUE(rows[2].exists);
  EXPECT_EQ(rows[2].size, 1234u);
  EXPECT_FALSE(rows[1].exists);
  EXPECT_EQ(rows[1].size, 0u);
  EXPECT_TRUE(rows[4].exists);  // a folder exists too
  EXPECT_FALSE(rows[0].exists);  // a dangling link points at nothing
  EXPECT_EQ(rows[0].size, 0u);
  // A configuration folder that is missing shows six absent rows.
  for (const auto& row : geo_status((dir_ / "nope").string())) EXPECT_FALSE(row.exists);
}

TEST_F(GeoFiles, DeleteUnlinksOnlyWhatItMay) {
  put(dir_ / "geoip.dat", "g");
  put(dir_ / "elsewhere", "target");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "geosite.dat");
  fs::create_directory(dir_ / "all_cn.txt");

  // A regular file is unlinked: removed is true and stopped_update false.
  auto removed = delete_geo_file(dir_.string(), *find_geo_entry("geoip.dat"));
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->removed);
  EXPECT_FALSE(removed->stopped_update);
  EXPECT_FALSE(fs::exists(dir_ / "geoip.dat"));

  // Deleting an absent file is no error: the result is ok with removed false.
  auto absent = delete_geo_file(dir_.string(), *find_geo_entry("geoip.dat"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->removed);

  // A link loses only itself.
  ASSERT_TRUE(delete_geo_file(dir_.string(), *find_geo_entry("geosite.dat")).ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "geosite.dat"));
  EXPECT_EQ(testing_support::slurp(dir_ / "elsewhere"), "target");

  // A folder is never removed, and the failure is reported.
  auto folder = delete_geo_file(dir_.string(), *find_geo_entry("all_cn.txt"));
  ASSERT_FALSE(folder.ok());
  // rfind(prefix, 0) == 0 checks only that the error starts with the fixed text and the file name;
  // the rest of the message may vary.
  EXPECT_EQ(folder.error().rfind("删除文件失败 all_cn.txt: ", 0), 0u) << folder.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "all_cn.txt"));
}

// Where an update writes: the catalogue path, or the file a link finally
// points to; anything that is no regular file at the end is refused.
TEST_F(GeoFiles, WriteTargetFollowsLinksToARegularFile) {
  const auto& geoip = *find_geo_entry("geoip.dat");
  const fs::path conf = dir_ / "conf";
  fs::create_directories(conf);
  put(dir_ / "ram/geo/geoip.dat", "linked");
  fs::create_directories(dir_ / "ram/folder");
  // A named pipe gives a target that exists but is neither a regular file nor a directory.
  ASSERT_EQ(::mkfifo((dir_ / "ram/fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string target;  // "" when refused
    // refusal is the exact expected error text; every refusal begins with the catalogue name.
    std::string refusal;
  };
  const std::string linked = (dir_ / "ram/geo/geoip.dat").string();
  const std::string in_conf = (conf / "geoip.dat").string();
  const Case cases[] = {
      {"absent", [] {}, in_conf, ""},
      {"regular", [&] { put(conf / "geoip.dat", "old"); }, in_conf, ""},
      {"absolute link", [&] { fs::create_symlink(linked, conf / "geoip.dat"); }, linked, ""},
      {"relative link",
       [&] { fs::create_symlink("../ram/geo/geoip.dat", conf / "geoip.dat"); },
       (conf / "../ram/geo/geoip.dat").string(), ""},
      {"link of links",
       [&] {
         // hop2's target is relative to ram/, so it resolves to ram/geo/geoip.dat; three links are
         // followed in all.
         fs::create_symlink("geo/geoip.dat", dir_ / "ram/hop2");
         fs::create_symlink(dir_ / "ram/hop2", dir_ / "ram/hop1");
         fs::create_symlink(dir_ / "ram/hop1", conf / "geoip.dat");
       },
       (dir_ / "ram/geo/geoip.dat").string(), ""},
      {"dangling link",
       [&] { fs::create_symlink(dir_ / "ram/geo/gone.dat", conf / "geoip.dat"); }, "",
       "geoip.dat 未更新：符号链接指向的 " + (dir_ / "ram/geo/gone.dat").string() + " 不存在"},
      {"link into a missing folder",
       [&] { fs::create_symlink(dir_ / "usb/geoip.dat", conf / "geoip.dat"); }, "",
       "geoip.dat 未更新：符号链接指向的 " + (dir_ / "usb/geoip.dat").string() + " 不存在"},
      {"link to a folder",
       [&] { fs::create_symlink(dir_ / "ram/folder", conf / "geoip.dat"); }, "",
       "geoip.dat 未更新：" + (dir_ / "ram/folder").string() + " 是目录"},
      {"link to a fifo", [&] { fs::create_symlink(dir_ / "ram/fifo", conf / "geoip.dat"); }, "",
       "geoip.dat 未更新：" + (dir_ / "ram/fifo").string() + " 不是普通文件"},
      {"folder in place", [&] { fs::create_directory(conf / "geoip.dat"); }, "",
       "geoip.dat 未更新：" + in_conf + " 是目录"},
      {"link loop",
       [&] {
         // The two links point at each other, so following them never reaches a file and only the
         // hop limit ends the walk.
         fs::create_symlink(dir_ / "ram/loop", conf / "geoip.dat");
         fs::create_symlink(conf / "geoip.dat", dir_ / "ram/loop");
       },
       "", "geoip.dat 未更新：符号链接超过 16 层（可能成环）"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty conf and removes the ram links an earlier case made, so
    // create_symlink never meets an existing path. ram/geo/geoip.dat, ram/folder and ram/fifo are
    // kept for all cases. The relative-link case expects the ".." left unresolved, joined to the
    // link's folder.
    fs::remove_all(conf);
    fs::create_directories(conf);
    fs::remove(dir_ / "ram/hop1");
    fs::remove(dir_ / "ram/hop2");
    fs::remove(dir_ / "ram/loop");
    c.make();
    auto target = geo_write_target(conf.string(), geoip);
    if (c.target.empty()) {
      ASSERT_FALSE(target.ok()) << c.name;
      EXPECT_EQ(target.error(), c.refusal) << c.name;
    } else {
      ASSERT_TRUE(target.ok()) << c.name << ": " << target.error();
      EXPECT_EQ(*target, c.target) << c.name;
    }
  }
  // After every case the linked file still reads "linked", so resolving a target wrote nothing to
  // it.
  EXPECT_EQ(testing_support::slurp(dir_ / "ram/geo/geoip.dat"), "linked");
}

TEST_F(GeoFiles, WriteTargetFollowsAtMostSixteenLinks) {
  const auto& geoip = *find_geo_entry("geoip.dat");
  put(dir_ / "end", "x");
  // A chain of `links` links ending at the file; the first is the catalogue path.
  auto chain = [&](int links) {
    // remove_all clears the previous chain so that the second call can reuse the hop names.
    fs::remove_all(dir_ / "c");
    fs::create_directories(dir_ / "c");
    fs::path next = dir_ / "end";
    // The chain is built backwards from end. For links = 3 this makes hop2 -> end, then hop1 ->
    // hop2, then geoip.dat -> hop1, giving three links with geoip.dat first.
    for (int i = links - 1; i >= 1; --i) {
      const fs::path hop = dir_ / "c" / ("hop" + std::to_string(i));
      fs::create_symlink(next, hop);
      next = hop;
    }
    fs::create_symlink(next, dir_ / "c/geoip.dat");
    return geo_write_target((dir_ / "c").string(), geoip);
  };
  // A chain of exactly kMaxGeoLinkHops links (sixteen, per the error text) resolves to end; one
  // more link is refused with the same message as a loop.
  auto sixteen = chain(kMaxGeoLinkHops);
  ASSERT_TRUE(sixteen.ok()) << sixteen.error();
  EXPECT_EQ(*sixteen, (dir_ / "end").string());
  auto seventeen = chain(kMaxGeoLinkHops + 1);
  ASSERT_FALSE(seventeen.ok());
  EXPECT_EQ(seventeen.error(), "geoip.dat 未更新：符号链接超过 16 层（可能成环）");
}

}  // namespace
}  // namespace zarn::proxy
