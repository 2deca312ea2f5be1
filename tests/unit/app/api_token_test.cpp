/*
 * Tests how resolve_api_token picks the API token: from a given option, else from the .api_secret
 * file in the config folder, else by making a new one and storing it there. Each test runs in the
 * fixture's temporary folder, so the file is absent unless the test writes it first.
 */
#include "app/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class ApiTokenTest : public testing_support::TempDirTest {
 protected:
  void write_secret(const std::string& content) { testing_support::put(dir_ / ".api_secret", content); }
  std::string read_secret() { return testing_support::slurp(dir_ / ".api_secret"); }
};

TEST_F(ApiTokenTest, OptionIsTrimmed) {
  // A set option is used after trimming, and the folder is left without a token file.
  auto t = resolve_api_token(std::string("  abc  "), dir_.string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "abc");
  EXPECT_FALSE(fs::exists(dir_ / ".api_secret")) << "a given token writes no file";
}

TEST_F(ApiTokenTest, BlankOptionFallsThroughToFile) {
  write_secret("x\n");
  // An option of only spaces trims to empty and counts as not given, so the file's content is used
  // with its line break trimmed.
  auto t = resolve_api_token(std::string("   "), dir_.string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "x");
}

TEST_F(ApiTokenTest, NoneIsKeptAsIs) {
  auto t = resolve_api_token(std::string("none"), dir_.string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "none");
}

TEST_F(ApiTokenTest, NewTokenIsSavedOwnerOnlyAndReadBack) {
  write_secret(" \n\t");  // blank file: a new token replaces it
  auto first = resolve_api_token(std::nullopt, dir_.string());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 32u);
  // A new token is 32 lowercase hex characters.
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_secret(), *first) << "no line break after the digits";

  struct stat st{};
  ASSERT_EQ(::stat((dir_ / ".api_secret").c_str(), &st), 0);
  // The 07777 mask also takes in the setuid, setgid and sticky bits, so none of them may be set
  // beside owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The second call must read back the stored file, not make another token.
  auto second = resolve_api_token(std::nullopt, dir_.string());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST_F(ApiTokenTest, FifoInPlaceOfTheFileIsTreatedAsUnreadable) {
  // Read without waiting for a writer; a new token replaces the FIFO.
  ASSERT_EQ(::mkfifo((dir_ / ".api_secret").c_str(), 0600), 0);
  // Stdout is captured around the call so whatever it prints stays out of the test log.
  testing::internal::CaptureStdout();
  auto t = resolve_api_token(std::nullopt, dir_.string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 32u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".api_secret"));
  EXPECT_EQ(read_secret(), *t);
}

TEST_F(ApiTokenTest, MissingFolderIsCreated) {
  const fs::path nested = dir_ / "a" / "b";
  // Two folder levels are missing, and both must be created before the file can be written.
  auto t = resolve_api_token(std::nullopt, nested.string());
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(fs::exists(nested / ".api_secret"));
}

}  // namespace
}  // namespace zarn
