/*
 * Exercises the file helpers on a real folder under /tmp that each test creates and then deletes,
 * checking bytes, permission bits and leftover entries after each call. The fixture's `entries`
 * and `mode_of` are the main witnesses: the first shows that no temp file outlives a write, and
 * the second shows the exact mode that was set. The tests cover error text built from errno,
 * whole-file atomic writes, the streaming AtomicFileWriter and its commit rules, symlinks planted
 * at temp names, bounded reads that refuse anything but a regular file, and directory creation and
 * existence checks.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sys/temp_files.hpp"

namespace zarn::sys {
namespace {

// A fresh folder per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX suffix in place, so `tmpl` then holds the created folder's name; a
  // failing ASSERT here stops the test before it runs.
  void SetUp() override {
    char tmpl[] = "/tmp/zarn-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The single quotes keep the path as one shell argument, and requiring exit status 0 turns a
    // failed cleanup into a test failure.
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Lists only the names found directly in `dir`, without recursing, so a temp file left beside
  // the target shows up as an extra name.
  std::set<std::string> entries(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // lstat reports a symlink itself rather than its target, and masking with 07777 keeps the
  // permission and special bits while dropping the file-type bits.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static void put(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::string dir_;
};

// Sets the umask for one scope.
struct UmaskScope {
  // umask returns the previous mask, and the destructor restores it so later tests run under the
  // original mask.
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

TEST(OsError, NamesTextAndNumber) {
  // The expected format is the strerror text followed by "(os error N)", where N is the errno
  // value: 28 for ENOSPC and 2 for ENOENT on Linux.
  EXPECT_EQ(os_error(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, WriteAtomicSetsExactlyTheModeWhateverTheUmask) {
  // Three umasks times three modes. Under umask 077, a mode of 0644 passed only to open would end
  // up as 0600, so exact equality shows that the requested mode is applied whatever the mask.
  for (const mode_t umask_value : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    UmaskScope scope(umask_value);
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0640}}) {
      // The name uses the mode's decimal value, so 0644 gives "m420" and 0640 gives "m416".
      const std::string p = path("m" + std::to_string(mode));
      ASSERT_TRUE(write_file_atomic(p, "x", mode).ok());
      EXPECT_EQ(mode_of(p), mode) << "umask " << std::oct << umask_value;
      // Replacing an existing file with a different mode takes the new one.
      ASSERT_TRUE(write_file_atomic(p, "y", 0600).ok());
      EXPECT_EQ(mode_of(p), mode_t{0600});
    }
  }
}

TEST_F(FilesTest, WriteAtomicReplacesTheOldFileWhole) {
  const std::string p = path("settings.json");
  // The old file is large and mode 0666, so the replacement must both shrink it and drop the wider
  // permissions.
  put(p, std::string(100000, 'o'));
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  // Built with an explicit length of 9 so the embedded NUL byte is kept, which checks that content
  // is written as raw bytes.
  const std::string fresh("new\0bytes", 9);
  ASSERT_TRUE(write_file_atomic(p, fresh, 0600).ok());
  EXPECT_EQ(read_file(p).value_or("?"), fresh);
  EXPECT_EQ(mode_of(p), mode_t{0600});
  // No temp file survives a successful write.
  EXPECT_EQ(entries(dir_), std::set<std::string>{"settings.json"});

  // Empty content succeeds and leaves an empty file.
  ASSERT_TRUE(write_file_atomic(p, "", 0600).ok());
  EXPECT_EQ(read_file(p).value_or("?"), "");
}

TEST_F(FilesTest, WriteAtomicFailureGivesTheSystemTextAndLeavesNoTemp) {
  put(path("plain"), "file");
  struct Case {
    std::string target;
    std::string cause;
  };
  // A parent that is a plain file gives ENOTDIR, and a missing parent gives ENOENT; in both cases
  // the temp file cannot even be created.
  const Case cases[] = {
      {path("plain/child"), "Not a directory (os error 20)"},
      {path("missing/child"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, "data", 0600);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error(), c.cause);
  }
  // The rename itself fails when the target is a non-empty folder.
  ASSERT_EQ(::mkdir(path("busy").c_str(), 0755), 0);
  put(path("busy/inside"), "");
  auto r = write_file_atomic(path("busy"), "data", 0600);
  ASSERT_FALSE(r.ok());
  // Only the format is checked, because the errno a rename over a non-empty folder returns can
  // differ between systems.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"busy", "plain"}));
}

TEST_F(FilesTest, AtomicWriterLeavesTheOldFileUntilCommit) {
  const std::string p = path("geoip.dat");
  put(p, "old");
  {
    auto w = AtomicFileWriter::open(p, 0644);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w->write("new ").ok());
    ASSERT_TRUE(w->write("bytes").ok());
    // Size accumulates over writes: 4 bytes plus 5 bytes gives 9.
    EXPECT_EQ(w->size(), 9u);
    // Mid-way the target still holds the old bytes; the temp sits beside it.
    EXPECT_EQ(read_file(p).value_or("?"), "old");
    EXPECT_EQ(entries(dir_).size(), 2u);
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_EQ(read_file(p).value_or("?"), "new bytes");
  EXPECT_EQ(mode_of(p), mode_t{0644});
  EXPECT_EQ(entries(dir_), std::set<std::string>{"geoip.dat"});

  // Dropped or discarded before commit: old file intact, no temp left.
  {
    auto w = AtomicFileWriter::open(p, 0644);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("half").ok());
  }
  // A writer that is dropped without commit and one that is explicitly discarded both remove their
  // temp file, and a commit after discard is refused.
  auto w = AtomicFileWriter::open(p, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write("half").ok());
  w->discard();
  EXPECT_FALSE(w->commit().ok());
  EXPECT_EQ(read_file(p).value_or("?"), "new bytes");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"geoip.dat"});
}

TEST_F(FilesTest, ACommitWhoseTempFileWasRemovedMeanwhileFails) {
  // Another process took the temp file for a leftover: the bytes written
  // went nowhere, and the commit must say so rather than report success.
  const std::string p = path("geoip.dat");
  put(p, "old");
  auto w = AtomicFileWriter::open(p, 0644);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE(w->write("new").ok());
  // Removing the temp file behind the writer's back must make commit report ENOENT while leaving
  // the target's old bytes in place.
  ASSERT_EQ(::unlink(w->temp_path().c_str()), 0);
  auto committed = w->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), os_error(ENOENT));
  EXPECT_EQ(read_file(p).value_or("?"), "old");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"geoip.dat"});
}

TEST_F(FilesTest, WriteAtomicNeverWritesThroughASymlinkAtTheTempName) {
  const std::string victim = path("victim");
  put(victim, "untouched");
  const std::string p = path("target");
  // Plant links on the next temp names this process would pick.
  const std::string seen = next_temp_path(p);
  const std::string prefix = seen.substr(0, seen.rfind('.') + 1);
  const unsigned long long next = std::stoull(seen.substr(prefix.size())) + 1;
  for (unsigned long long i = next; i < next + 1000; ++i) {
    ASSERT_EQ(::symlink(victim.c_str(), (prefix + std::to_string(i)).c_str()), 0);
  }
  auto r = write_file_atomic(p, "secret", 0600);
  EXPECT_EQ(read_file(victim).value_or("?"), "untouched");
  // Either outcome is accepted, provided the victim keeps its bytes and a successful write
  // produced a regular file rather than a link.
  if (r.ok()) {
    EXPECT_EQ(read_file(p).value_or("?"), "secret");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST_F(FilesTest, ReadFileEnforcesTheLimitAndGivesTheSystemText) {
  const std::string p = path("ten");
  put(p, "0123456789");
  // The limit is inclusive: a 10-byte file passes with a limit of 10 and fails with 9.
  EXPECT_EQ(read_file(p, 10).value_or("?"), "0123456789");
  auto big = read_file(p, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "文件超过 9 字节");

  auto missing = read_file(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Files whose size stat cannot tell are read to the end and still capped.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_NE(status->find("SigIgn:"), std::string::npos);
  // The status file is longer than 16 bytes, so the cap applies even when the size comes only from
  // reading.
  EXPECT_FALSE(read_file("/proc/self/status", 16).ok());
}

TEST_F(FilesTest, ReadFileRefusesAnythingButARegularFileWithoutBlocking) {
  // A FIFO with no writer would block an ordinary open forever.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  // /dev/null is a character device. All three paths are refused by read_file_if_exists as well,
  // so an existing path of the wrong kind is never reported as missing.
  for (const std::string& p : {path("fifo"), path("dir"), std::string("/dev/null")}) {
    auto r = read_file(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "不是普通文件") << p;
    auto maybe = read_file_if_exists(p);
    ASSERT_FALSE(maybe.ok()) << p;
  }
}

TEST_F(FilesTest, ReadFileIfExistsTellsMissingFromUnreadable) {
  auto missing = read_file_if_exists(path("nope"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  // A missing path is a success holding an empty optional, while a present file yields its bytes.
  EXPECT_FALSE(missing->has_value());
  put(path("here"), "text");
  auto here = read_file_if_exists(path("here"));
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->value_or("?"), "text");
  put(path("file"), "");
  // Below a plain file: not "missing", the path cannot exist at all.
  auto below = read_file_if_exists(path("file/x"));
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, CreateDirsMakesParentsAndAcceptsExisting) {
  // The doubled and trailing slashes are accepted, and calling again on a folder that already
  // exists still succeeds.
  const std::string deep = path("a/b//c/");
  ASSERT_TRUE(create_dirs(deep).ok());
  EXPECT_TRUE(path_exists(path("a/b/c")));
  EXPECT_TRUE(create_dirs(deep).ok());
  EXPECT_TRUE(create_dirs(path("a")).ok());

  put(path("file"), "");
  auto r = create_dirs(path("file/sub"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // A plain file at the target itself is also reported as ENOTDIR rather than accepted as
  // existing.
  r = create_dirs(path("file"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, PathExistsFollowsSymlinks) {
  put(path("real"), "");
  ASSERT_EQ(::symlink(path("real").c_str(), path("good").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(path("real")));
  EXPECT_TRUE(path_exists(path("good")));
  // Because links are followed, a dangling link counts as absent even though the link entry itself
  // exists.
  EXPECT_FALSE(path_exists(path("dangling")));
  EXPECT_FALSE(path_exists(path("gone")));
  EXPECT_TRUE(path_exists(dir_));
}

}  // namespace
}  // namespace zarn::sys
