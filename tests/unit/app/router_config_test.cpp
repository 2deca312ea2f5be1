/*
 * Tests the router setup steps against recording scripts that take the place of uci and nginx's
 * init script. ensure_uci_config writes the uci package file only when its folder exists and the
 * file does not. It still issues the full set-and-commit call list every time, and the runs of two
 * threads never mix. ensure_nginx_location writes the location block only when conf.d exists and
 * the file's bytes differ, and it reloads nginx only after a successful write.
 */
#include "app/router_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "proxy/geo.hpp"
#include "support/files.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempDirTest;
using testing_support::write_exec;

// Recording stand-ins for uci and nginx's init script.
class RouterConfig : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.uci_dir = (dir_ / "etc/config").string();
    paths_.uci = (dir_ / "uci").string();
    paths_.nginx_conf_dir = (dir_ / "etc/nginx/conf.d").string();
    paths_.nginx_init_script = (dir_ / "nginx").string();
    // The fake uci writes each argument in brackets and a newline per call, then exits 1. The
    // expected lists therefore also show that a failing set stops neither the later sets nor the
    // commit.
    write_exec(paths_.uci, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                               (dir_ / "uci.calls").string() + "\necho >> " +
                               (dir_ / "uci.calls").string() + "\nexit 1\n");
    write_exec(paths_.nginx_init_script,
               "#!/bin/sh\necho \"nginx $*\" >> " + (dir_ / "nginx.calls").string() + "\n");
  }
  std::string calls(const char* name) const { return slurp(dir_ / name); }
  RouterConfigPaths paths_;
};

// One call names the section type, one call per download URL option sets it to its geo entry's
// source URL, and a commit ends the run.
std::string expected_uci_calls() {
  std::string out = "[set][zarn-helper.config=openclash]\n";
  for (const auto& [option, file] : kUciDownloadUrlOptions) {
    out += "[set][zarn-helper.config." + std::string(option) + "=" +
           std::string(proxy::find_geo_entry(file)->source_url) + "]\n";
  }
  return out + "[commit][zarn-helper]\n";
}

TEST_F(RouterConfig, UciPackageCreatedOnceAndOptionsResetEveryTime) {
  fs::create_directories(paths_.uci_dir);
  ensure_uci_config(paths_);
  const fs::path package = fs::path(paths_.uci_dir) / "zarn-helper";
  EXPECT_EQ(slurp(package), "\nconfig zarn-helper 'config'\n");
  // 29 bytes: a leading newline, the 27-character section line, and its newline.
  EXPECT_EQ(fs::file_size(package), 29u);
  EXPECT_EQ(calls("uci.calls"), expected_uci_calls());

  // An existing file is kept whatever it holds; the commands still run.
  put(package, "config zarn-helper 'config'\n\toption geo_custom_url 'mine'\n");
  // With the file present, the run still issues the full call list.
  ensure_uci_config(paths_);
  EXPECT_EQ(slurp(package), "config zarn-helper 'config'\n\toption geo_custom_url 'mine'\n");
  EXPECT_EQ(calls("uci.calls"), expected_uci_calls() + expected_uci_calls());
}

TEST_F(RouterConfig, WithoutConfigFolderOnlyTheCommandsRun) {
  ensure_uci_config(paths_);
  EXPECT_FALSE(fs::exists(paths_.uci_dir));
  EXPECT_EQ(calls("uci.calls"), expected_uci_calls());
}

TEST_F(RouterConfig, ConcurrentCallsDoNotInterleave) {
  fs::create_directories(paths_.uci_dir);
  std::thread a([&] { ensure_uci_config(paths_); });
  std::thread b([&] { ensure_uci_config(paths_); });
  a.join();
  b.join();
  // Each run's calls come out whole, one run after the other, never mixed line by line.
  EXPECT_EQ(calls("uci.calls"), expected_uci_calls() + expected_uci_calls());
}

TEST_F(RouterConfig, NginxLocationBytesAndRedirectKeepsTheQuery) {
  // 455 is the exact byte size, so any edit to the block must update it. $is_args$args keeps the
  // query across the redirect, and requests are proxied to port 19090.
  EXPECT_EQ(kNginxLocationBlock.size(), 455u);
  EXPECT_TRUE(kNginxLocationBlock.ends_with(
      "location = /zarn-helper {\n    return 301 /zarn-helper/$is_args$args;\n}\n"));
  EXPECT_NE(kNginxLocationBlock.find("    proxy_pass http://127.0.0.1:19090/;\n"), std::string::npos);
}

TEST_F(RouterConfig, NginxLocationWrittenOnlyWhenItDiffers) {
  const fs::path file = fs::path(paths_.nginx_conf_dir) / "zarn-helper.locations";
  // No conf.d: nothing at all.
  ensure_nginx_location(paths_);
  EXPECT_FALSE(fs::exists(paths_.nginx_conf_dir));
  EXPECT_EQ(calls("nginx.calls"), "");

  fs::create_directories(paths_.nginx_conf_dir);
  ensure_nginx_location(paths_);
  EXPECT_EQ(slurp(file), std::string(kNginxLocationBlock));
  // Written with mode 0644, followed by a single reload.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(calls("nginx.calls"), "nginx reload\n");

  ensure_nginx_location(paths_);  // unchanged: no write, no reload
  EXPECT_EQ(calls("nginx.calls"), "nginx reload\n");

  // One byte off (the final line feed missing): rewritten and reloaded.
  put(file, std::string(kNginxLocationBlock.substr(0, kNginxLocationBlock.size() - 1)));
  ensure_nginx_location(paths_);
  EXPECT_EQ(slurp(file), std::string(kNginxLocationBlock));
  EXPECT_EQ(calls("nginx.calls"), "nginx reload\nnginx reload\n");
}

TEST_F(RouterConfig, NoReloadAfterAFailedWrite) {
  // The location path is a non-empty folder: the rename fails.
  const fs::path file = fs::path(paths_.nginx_conf_dir) / "zarn-helper.locations";
  // A non-empty folder at the location path makes the final rename fail.
  fs::create_directories(file);
  put(file / "inside", "");
  ensure_nginx_location(paths_);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(calls("nginx.calls"), "");
  // Only that folder remains, so the temp file written before the rename was removed after the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.nginx_conf_dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zarn
