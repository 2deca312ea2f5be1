#include "sys/temp_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/files.hpp"
#include "sys/files.hpp"

namespace zarn::sys {
namespace {

TEST(TempNameOf, MatchesOnlyTheDaemonsOwnNaming) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {"geoip.dat.tmp.0123456789abcdef.0", true},
      {"geoip.dat.tmp.fedcba9876543210.18446744073709551615", true},
      // The process id form of earlier versions, whichever PID it names.
      {"geoip.dat.tmp.33.0", true},
      {"geoip.dat.tmp.4194304.12", true},
      {"geoip.dat.tmp.1234567890.1", true},
      // Look-alikes an owner (or another program) could have named.
      {"geoip.dat.tmp", false},
      {"geoip.dat.tmp.", false},
      {"geoip.dat.tmp.33", false},
      {"geoip.dat.tmp.33.", false},
      {"geoip.dat.tmp..0", false},
      {"geoip.dat.tmp.33.0.keep", false},
      {"geoip.dat.tmp.x.1", false},
      {"geoip.dat.tmp.0123456789ABCDEF.1", false},   // upper-case hex
      {"geoip.dat.tmp.0123456789abcde.1", false},    // 15 digits, not decimal
      {"geoip.dat.tmp.0123456789abcdef0.1", false},  // 17
      {"geoip.dat.tmp.12345678901.1", false},        // no PID has 11 digits
      {"geoip.dat.tmp.33.1a", false},
      {"geoip.dat.tmp.33.-1", false},
      {"geoip.dat.tmp.33.123456789012345678901", false},
      {"geoip.dat.tmp.+33.0", false},
      {"geoip.dat.TMP.33.0", false},
      {"geoip.dat.bak.33.0", false},
      {"xgeoip.dat.tmp.33.0", false},
      {"geoip.datx.tmp.33.0", false},
      {"geosite.dat.tmp.33.0", false},
      {"geoip.dat", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_temp_name_of(c.name, "geoip.dat"), c.ours) << c.name;
  }
  EXPECT_FALSE(is_temp_name_of(".tmp.33.0", ""));
  EXPECT_TRUE(is_temp_name_of(".api_secret.tmp.33.0", ".api_secret"));
}

TEST(TempNameOf, FreshNamesAreUniqueAndMatch) {
  const std::string a = next_temp_path("/etc/mihomo/geoip.dat");
  const std::string b = next_temp_path("/etc/mihomo/geoip.dat");
  EXPECT_NE(a, b);
  const std::string prefix = "/etc/mihomo/geoip.dat.tmp.";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  const std::string rest = a.substr(prefix.size());
  // A token of this process, not its PID: a rebooted daemon with the same
  // PID never takes an earlier run's names for its own.
  ASSERT_EQ(rest.find('.'), 16u) << a;
  EXPECT_NE(rest.substr(0, rest.find('.')), std::to_string(::getpid()));
  EXPECT_EQ(b.substr(0, prefix.size() + 17), a.substr(0, prefix.size() + 17));
  EXPECT_TRUE(is_temp_name_of(a.substr(a.rfind('/') + 1), "geoip.dat"));
}

class TempFilesTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    set_leftover_removal(true);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  static void plant(const std::string& p, const std::string& bytes = "x") {
    testing_support::put(p, bytes);
  }
};

TEST_F(TempFilesTest, LeftoversGoButAWriteInProgressAndLookAlikesStay) {
  const std::string target = at("geoip.dat");
  plant(target, "keep");
  plant(at("victim"), "victim");
  auto running = AtomicFileWriter::open(target, 0644);
  ASSERT_TRUE(running.ok());
  const std::string running_name = running->temp_path().substr(dir_.string().size() + 1);
  const std::string token = running_name.substr(std::string("geoip.dat.tmp.").size(), 16);
  const std::string own_pid = std::to_string(::getpid());

  const std::set<std::string> leftovers{
      "geoip.dat.tmp." + own_pid + ".0",  // an earlier run that had this PID
      "geoip.dat.tmp.1.0",
      "geoip.dat.tmp.99999999.12",
      "geoip.dat.tmp.0123456789abcdef.7",
      "geoip.dat.tmp." + token + ".999999",  // this process's, no longer written
      "helper_settings.json.tmp.33.1",
  };
  const std::set<std::string> look_alikes{
      "geoip.dat.tmp.x.1",      "geoip.dat.tmp.1.",       "geoip.dat.tmp.1.0.keep",
      "mine.dat.tmp.1.0",       "geoip.dat.bak",          "geoip.dat.tmp",
  };
  for (const auto& name : leftovers) plant(at(name));
  for (const auto& name : look_alikes) plant(at(name));
  // Exact temp names that are no regular file: never ours, never followed.
  ASSERT_EQ(::mkdir(at("geoip.dat.tmp.2.0").c_str(), 0755), 0);
  plant(at("geoip.dat.tmp.2.0/inside"));
  ASSERT_EQ(::symlink(at("victim").c_str(), at("geoip.dat.tmp.3.0").c_str()), 0);

  // Two spellings of one folder make one pass.
  const auto removed =
      remove_leftover_temps({target, dir_.string() + "/./helper_settings.json", dir_.string() + "//geoip.dat"});
  std::set<std::string> expected_removed;
  for (const auto& name : leftovers) expected_removed.insert(at(name));
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), expected_removed);
  EXPECT_EQ(removed.size(), leftovers.size());

  std::set<std::string> expected = look_alikes;
  expected.insert({"geoip.dat", "victim", running_name, "geoip.dat.tmp.2.0", "geoip.dat.tmp.3.0"});
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_file(at("victim")).value_or("?"), "victim");
  EXPECT_EQ(read_file(at("geoip.dat.tmp.2.0/inside")).value_or("?"), "x");

  // The write that was running is whole; once it is done its name is free.
  ASSERT_TRUE(running->write("new").ok());
  ASSERT_TRUE(running->commit().ok());
  EXPECT_EQ(read_file(target).value_or("?"), "new");
  plant(at(running_name));
  EXPECT_EQ(remove_leftover_temps({target}), std::vector<std::string>{at(running_name)});
}

TEST_F(TempFilesTest, ADiscardedOrFailedWriteReleasesItsName) {
  const std::string target = at("store");
  std::string name;
  {
    auto w = AtomicFileWriter::open(target, 0600);
    ASSERT_TRUE(w.ok());
    name = w->temp_path();
  }
  // Were it still claimed, a file planted at its name would be kept.
  plant(name);
  EXPECT_EQ(remove_leftover_temps({target}), std::vector<std::string>{name});
}

TEST_F(TempFilesTest, FoldersAreTheOnesTheKernelFindsThroughLinks) {
  // cfg is a link to real/cfg, and geoip.dat in it links to
  // ../geo/geoip-full.dat: real/geo, never the geo folder beside cfg.
  const std::string real_geo = (std::filesystem::canonical(dir_) / "real" / "geo").string();
  plant(at("real/cfg/settings.json"));
  plant(real_geo + "/geoip-full.dat");
  plant(real_geo + "/geoip-full.dat.tmp.33.0");
  plant(at("geo/geoip-full.dat.tmp.33.0"), "not the daemon's");
  std::filesystem::create_directory_symlink(dir_ / "real" / "cfg", dir_ / "cfg");
  const std::string through_link = at("cfg/../geo/geoip-full.dat");

  EXPECT_EQ(remove_leftover_temps({through_link}),
            std::vector<std::string>{real_geo + "/geoip-full.dat.tmp.33.0"});
  EXPECT_FALSE(std::filesystem::exists(real_geo + "/geoip-full.dat.tmp.33.0"));
  EXPECT_EQ(read_file(at("geo/geoip-full.dat.tmp.33.0")).value_or("?"), "not the daemon's");
  // A folder the kernel can't reach is skipped, not guessed at by taking
  // ".." lexically (which would give the geo folder beside cfg).
  EXPECT_TRUE(remove_leftover_temps({at("absent/../geo/geoip-full.dat")}).empty());
  EXPECT_EQ(read_file(at("geo/geoip-full.dat.tmp.33.0")).value_or("?"), "not the daemon's");
}

TEST_F(TempFilesTest, NothingGoesWhileRemovalIsNotAllowed) {
  plant(at("geoip.dat.tmp.33.0"));
  plant(at("mihomo.tmp"));
  set_leftover_removal(false);
  EXPECT_TRUE(remove_leftover_temps({at("geoip.dat")}).empty());
  EXPECT_FALSE(remove_leftover_file(at("mihomo.tmp")));
  EXPECT_EQ(names(), (std::set<std::string>{"geoip.dat.tmp.33.0", "mihomo.tmp"}));
  set_leftover_removal(true);
  EXPECT_EQ(remove_leftover_temps({at("geoip.dat")}), std::vector<std::string>{at("geoip.dat.tmp.33.0")});
  EXPECT_TRUE(remove_leftover_file(at("mihomo.tmp")));
}

TEST_F(TempFilesTest, OneLeftoverFileGoesOnlyWhenRegular) {
  plant(at("mihomo.tmp"), "half a core");
  plant(at("victim"), "victim");
  ASSERT_EQ(::symlink(at("victim").c_str(), at("mihomo.gz.tmp").c_str()), 0);
  ASSERT_EQ(::mkdir(at("core.tmp").c_str(), 0755), 0);
  EXPECT_TRUE(remove_leftover_file(at("mihomo.tmp")));
  EXPECT_FALSE(remove_leftover_file(at("mihomo.tmp")));
  EXPECT_FALSE(remove_leftover_file(at("mihomo.gz.tmp")));
  EXPECT_FALSE(remove_leftover_file(at("core.tmp")));
  EXPECT_EQ(names(), (std::set<std::string>{"victim", "mihomo.gz.tmp", "core.tmp"}));
  EXPECT_EQ(read_file(at("victim")).value_or("?"), "victim");
}

}  // namespace
}  // namespace zarn::sys
