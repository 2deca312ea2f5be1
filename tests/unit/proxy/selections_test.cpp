#include "proxy/selections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using testing_support::put;
using testing_support::TempDirTest;

using testing_support::has;
using testing_support::slurp;

using SelectionsTest = TempDirTest;

// A primary file and a copy in a safe work folder, as the daemon keeps them.
class SelectionMerge : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(dir_ / "work");
    ::chmod((dir_ / "work").c_str(), 0755);
  }
  std::filesystem::path primary() const { return dir_ / kSelectionsFile; }
  std::string copy() const { return (dir_ / "work" / kSelectionsFile).string(); }
};

TEST_F(SelectionsTest, PrimaryFileThenTheCopy) {
  const std::string copy = (dir_ / "copy.json").string();
  put(dir_ / "copy.json", R"({"Proxy": "JP"})");
  const struct {
    const char* primary;  // nullptr: missing
    GroupSelections want;
  } cases[] = {
      {R"({"Proxy":"HK","Stream":"US"})", {{"Proxy", "HK"}, {"Stream", "US"}}},
      {" {\"Proxy\":\"HK\"}\n", {{"Proxy", "HK"}}},
      {R"({"Proxy":"HK","Proxy":"SG"})", {{"Proxy", "SG"}}},
      {R"({"Proxy": 1})", {{"Proxy", "JP"}}},
      {"{}", {{"Proxy", "JP"}}},
      {R"({"Proxy":"HK"} x)", {{"Proxy", "JP"}}},
      {"[\"Proxy\"]", {{"Proxy", "JP"}}},
      {nullptr, {{"Proxy", "JP"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / kSelectionsFile);
    if (c.primary != nullptr) put(dir_ / kSelectionsFile, c.primary);
    EXPECT_EQ(load_group_selections(dir_.string(), copy), c.want)
        << (c.primary ? c.primary : "(missing)");
  }
  put(dir_ / "copy.json", "not json");
  std::filesystem::remove(dir_ / kSelectionsFile);
  EXPECT_TRUE(load_group_selections(dir_.string(), copy).empty());
}

TEST_F(SelectionMerge, AnUnreadableFileIsSetAsideAndTheCopyKeepsItsChoices) {
  const std::string past_cap = R"({"Proxy":")" + std::string(1u << 20, 'x') + R"("})";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"past the read cap", past_cap},
      {"cut short", R"({"Proxy":"HK","GLOB)"},
      {"a value that is not text", R"({"Proxy":"HK","Stream":1})"},
      {"not UTF-8", "{\"Proxy\":\"\xff\"}"},
      {"not an object", R"(["Proxy"])"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / (std::string(kSelectionsFile) + ".bad"));
    testing_support::put(primary(), c.text);
    testing_support::put(copy(), R"({"GLOBAL":"JP","Proxy":"HK"})");
    merge_group_selections(dir_.string(), {{"Auto", "X"}}, copy());
    const std::string want = R"({"Auto":"X","GLOBAL":"JP","Proxy":"HK"})";
    EXPECT_EQ(slurp(dir_ / (std::string(kSelectionsFile) + ".bad")), c.text) << c.what;
    EXPECT_EQ(slurp(primary()), want) << c.what;
    EXPECT_EQ(slurp(copy()), want) << c.what;
  }
}

TEST_F(SelectionMerge, BothUnreadableAreBothKeptAndTheNewFileHoldsThePairs) {
  testing_support::put(primary(), "{");
  testing_support::put(copy(), "[]");
  merge_group_selections(dir_.string(), {{"Proxy", "HK"}}, copy());
  EXPECT_EQ(slurp(dir_ / (std::string(kSelectionsFile) + ".bad")), "{");
  EXPECT_EQ(slurp(copy() + ".bad"), "[]");
  EXPECT_EQ(slurp(primary()), R"({"Proxy":"HK"})");
  EXPECT_EQ(slurp(copy()), R"({"Proxy":"HK"})");
}

TEST_F(SelectionMerge, AnEarlierSetAsideFileIsNeverReplaced) {
  const std::filesystem::path bad = dir_ / (std::string(kSelectionsFile) + ".bad");
  testing_support::put(bad, "first");
  testing_support::put(primary(), "second");
  const std::time_t before = std::time(nullptr);
  const auto notes = set_aside_unreadable_selections(dir_.string(), copy());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(slurp(bad), "first");
  EXPECT_FALSE(std::filesystem::exists(primary()));
  int found = 0;
  for (std::time_t t = before; t <= std::time(nullptr); ++t) {
    const std::string name = bad.string() + "." + std::to_string(t);
    if (slurp(name) == "second") {
      ++found;
      EXPECT_TRUE(has(notes[0], name)) << notes[0];
    }
  }
  EXPECT_EQ(found, 1);

  // With every such name taken, the file stays where it is, and a merge
  // does not write over it.
  testing_support::put(primary(), "third");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 60; t <= now + 60; ++t) {
    testing_support::put(bad.string() + "." + std::to_string(t), "taken");
  }
  merge_group_selections(dir_.string(), {{"Proxy", "HK"}}, copy());
  EXPECT_EQ(slurp(primary()), "third");
  EXPECT_EQ(slurp(copy()), R"({"Proxy":"HK"})");
}

TEST_F(SelectionMerge, ReadableFilesAreLeftAloneAndNothingUnreadableIsWritten) {
  testing_support::put(primary(), R"({"Proxy":"HK"})");
  EXPECT_TRUE(set_aside_unreadable_selections(dir_.string(), copy()).empty());
  EXPECT_EQ(slurp(primary()), R"({"Proxy":"HK"})");

  // A merge whose result could not be read back writes nothing.
  merge_group_selections(dir_.string(), {{"Big", std::string(1u << 20, 'n')}}, copy());
  EXPECT_EQ(slurp(primary()), R"({"Proxy":"HK"})");
  EXPECT_FALSE(std::filesystem::exists(copy()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kSelectionsFile) + ".bad")));
}

}  // namespace
}  // namespace zarn::proxy
