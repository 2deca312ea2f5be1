/*
 * Tests the startup sweep that deletes half-written temp files left by an earlier run. Temps are
 * removed only for the names the daemon writes, following the geoip.dat link to its target on
 * another disk, plus two fixed core-install temps and the nginx location temp. Look-alike names
 * and other owners' files stay. The sweep removes files only after take_instance_lock reports the
 * lock as this process's. When another daemon holds the lock, nothing is removed then or by later
 * removal calls, and a lock that can't be taken removes nothing either.
 */
#include "app/leftover_temps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/files.hpp"
#include "sys/instance_lock.hpp"
#include "sys/temp_files.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing_support::put;
using testing_support::slurp;

// Names only, one level deep, so a subfolder such as core shows as a single entry.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class StartupLeftovers : public testing_support::TempDirTest {
 protected:
  std::string lock() const { return (dir_ / "zarn-helper.lock").string(); }
  RouterConfigPaths router() const {
    RouterConfigPaths paths;
    paths.nginx_conf_dir = (dir_ / "nginx" / "conf.d").string();
    return paths;
  }
};

TEST_F(StartupLeftovers, EveryPlaceTheDaemonWritesIsSweptAndNothingElse) {
  const fs::path config = dir_ / "config";
  const fs::path usb = dir_ / "usb";
  const fs::path core_dir = config / "core";
  // The daemon's own files, each with a leftover of an earlier run.
  const std::set<std::string> own{"helper_settings.json", "auth_state.json", ".api_secret",
                                  "subscribe.enc", ".dev_salt", "group_selections.json",
                                  ".controller_secret", "Country.mmdb", "geosite.dat",
                                  "all_cn.txt", "all_cn_ipv6.txt", "GeoLite2-ASN.mmdb"};
  std::set<std::string> kept;
  // Each own name gets a temp with two parts after .tmp, the shape the sweep removes; the
  // originals must survive.
  for (const auto& name : own) {
    put(config / name, "file");
    put(config / (name + ".tmp.33.0"), "half");
    kept.insert(name);
  }
  // geoip.dat is a link to a file kept on a USB disk: its temps are there.
  put(usb / "geoip-full.dat", "linked");
  // The sweep follows the link. The temp beside the target on the USB disk goes, and so does the
  // temp named after the link in config. A temp named geoip.dat.tmp on the disk is kept, since the
  // disk only holds the target's name.
  fs::create_symlink(usb / "geoip-full.dat", config / "geoip.dat");
  // The middle part may be hex, not only digits.
  put(usb / "geoip-full.dat.tmp.0123456789abcdef.4", "half");
  put(config / "geoip.dat.tmp.33.1", "half");
  kept.insert("geoip.dat");
  // Names the daemon never writes through a temp file, and look-alikes.
  for (const char* name : {"nodes.json.tmp.33.0", "config.yaml.tmp.33.0", "notes.txt",
                           "helper_settings.json.tmp.33", "auth_state.json.tmp.33.0.bak"}) {
    // Kept: names outside the own list, a .tmp with one part only, and a .bak after the two parts.
    put(config / name, "owner's");
    kept.insert(name);
  }
  put(usb / "geoip.dat.tmp.33.0", "owner's");
  put(usb / "other.dat.tmp.33.0", "owner's");
  // An install cut off half-way.
  put(core_dir / "mihomo", "core");
  // Only mihomo.gz.tmp and mihomo.tmp beside the core path are removed; mihomo.tmp.old stays.
  put(core_dir / "mihomo.gz.tmp", "half");
  put(core_dir / "mihomo.tmp", "half");
  put(core_dir / "mihomo.tmp.old", "owner's");
  kept.insert("core");
  // The nginx location written through a temp file, cut off.
  const fs::path conf_d = router().nginx_conf_dir;
  put(conf_d / "zarn-helper.locations", "location");
  put(conf_d / "zarn-helper.locations.tmp.0123456789abcdef.0", "half");
  put(conf_d / "other.locations.tmp.33.0", "owner's");

  // The sweep removes files only once this process holds the lock; the next test covers the other
  // outcomes.
  ASSERT_EQ(take_instance_lock(lock()), InstanceLock::kOurs);
  remove_startup_leftovers(config.string(), (core_dir / "mihomo").string(), router());

  EXPECT_EQ(listing(config), kept);
  EXPECT_EQ(listing(usb),
            (std::set<std::string>{"geoip-full.dat", "geoip.dat.tmp.33.0", "other.dat.tmp.33.0"}));
  EXPECT_EQ(listing(core_dir), (std::set<std::string>{"mihomo", "mihomo.tmp.old"}));
  EXPECT_EQ(slurp(usb / "geoip-full.dat"), "linked");
  EXPECT_EQ(listing(conf_d), (std::set<std::string>{"zarn-helper.locations", "other.locations.tmp.33.0"}));
}

TEST_F(StartupLeftovers, ADaemonThatFindsTheLockHeldRemovesNothingEver) {
  const fs::path config = dir_ / "config";
  const fs::path core = config / "core" / "mihomo";
  put(config / "helper_settings.json.tmp.33.0", "another daemon's write");
  put(config / "core" / "mihomo.gz.tmp", "another daemon's install");
  // A hold on the same lock stands in for a second daemon. value_or(false) fails the test if the
  // hold could not be set up.
  ASSERT_TRUE(sys::hold_instance_lock(lock()).value_or(false));
  // The removal switch is reset here so that a kOurs lock taken by an earlier test in this process
  // cannot carry over.
  sys::set_leftover_removal(false);  // as a process starts

  EXPECT_EQ(take_instance_lock(lock()), InstanceLock::kOtherDaemon);
  remove_startup_leftovers(config.string(), core.string(), router());
  // Nor later, at a geo update or an install.
  EXPECT_TRUE(sys::remove_leftover_temps({(config / "helper_settings.json").string()}).empty());
  EXPECT_FALSE(sys::remove_leftover_file((config / "core" / "mihomo.gz.tmp").string()));
  EXPECT_EQ(listing(config), (std::set<std::string>{"helper_settings.json.tmp.33.0", "core"}));
  EXPECT_EQ(listing(config / "core"), (std::set<std::string>{"mihomo.gz.tmp"}));

  // A lock that can't be taken proves nothing either.
  EXPECT_EQ(take_instance_lock((dir_ / "absent" / "lock").string()), InstanceLock::kUnavailable);
  remove_startup_leftovers(config.string(), core.string(), router());
  EXPECT_EQ(listing(config), (std::set<std::string>{"helper_settings.json.tmp.33.0", "core"}));
}

TEST_F(StartupLeftovers, AMissingConfigFolderIsNoFault) {
  const fs::path config = dir_ / "absent";
  ASSERT_EQ(take_instance_lock(lock()), InstanceLock::kOurs);
  remove_startup_leftovers(config.string(), (config / "core" / "mihomo").string(), router());
  // Sweeping a folder that does not exist neither fails nor creates it.
  EXPECT_FALSE(fs::exists(config));
}

}  // namespace
}  // namespace zarn
