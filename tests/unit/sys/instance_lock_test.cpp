/*
 * Checks hold_instance_lock on a path. The first call takes the lock and leaves a file with mode
 * 0600. Later calls on that path report it as not held, without waiting. A symbolic link or a
 * missing folder is an error, not a lock.
 */
#include "sys/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"

namespace zarn::sys {
namespace {

// Every path in these tests is built under the fixture's dir_ folder.
class InstanceLockTest : public testing_support::TempDirTest {};

TEST_F(InstanceLockTest, OnlyTheFirstHolderGetsIt) {
  const std::string path = (dir_ / "zarn-helper.lock").string();
  auto first = hold_instance_lock(path);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permission bits, so
  // any extra bit makes this check fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another holder (here another open of the same file) is refused without
  // waiting, and the first one keeps it.
  for (int i = 0; i < 2; ++i) {
    auto again = hold_instance_lock(path);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
  }
}

TEST_F(InstanceLockTest, ALinkOrAMissingFolderIsAnErrorNotALock) {
  const auto target = dir_ / "elsewhere";
  testing_support::put(target, "owner's");
  std::filesystem::create_symlink(target, dir_ / "zarn-helper.lock");
  EXPECT_FALSE(hold_instance_lock((dir_ / "zarn-helper.lock").string()).ok());
  // The link's target keeps its content, so the failed call did not write through the link.
  EXPECT_EQ(testing_support::slurp(target), "owner's");
  EXPECT_FALSE(hold_instance_lock((dir_ / "absent" / "zarn-helper.lock").string()).ok());
}

}  // namespace
}  // namespace zarn::sys
