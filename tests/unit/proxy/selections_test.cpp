/*
 * Tests the store of chosen nodes per group: a primary file in a folder, plus a copy in a work
 * folder. load_group_selections reads the primary and falls back to the copy.
 * merge_group_selections sets unreadable files aside as .bad, appends new pairs after the kept
 * ones and writes the same text to both files. Past kMaxSelectionsBytes it drops the oldest
 * choices of groups no subscription holds. When a choice cannot be stored, it writes nothing and
 * returns an error.
 */
#include "proxy/selections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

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
    // The work folder is then set to 0755 explicitly, since create_directories is subject to the
    // umask.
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
  // Any flaw makes the whole primary unusable, not just the bad member. A non-text value, trailing
  // text, an array or an empty object all fall back to the copy's Proxy JP.
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / kSelectionsFile);
    if (c.primary != nullptr) put(dir_ / kSelectionsFile, c.primary);
    EXPECT_EQ(load_group_selections(dir_.string(), copy), c.want)
        << (c.primary ? c.primary : "(missing)");
  }
  put(dir_ / "copy.json", "not json");
  std::filesystem::remove(dir_ / kSelectionsFile);
  // With both files unusable the result is empty, not an error.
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
    // An existing .bad file is never replaced, so each round clears it to see this round's
    // set-aside text.
    std::filesystem::remove(dir_ / (std::string(kSelectionsFile) + ".bad"));
    testing_support::put(primary(), c.text);
    testing_support::put(copy(), R"({"GLOBAL":"JP","Proxy":"HK"})");
    EXPECT_TRUE(merge_group_selections(dir_.string(), {{"Auto", "X"}}, copy()).ok()) << c.what;
    // The copy's pairs keep their order and the new pair comes last; both files end with identical
    // text.
    const std::string want = R"({"GLOBAL":"JP","Proxy":"HK","Auto":"X"})";
    EXPECT_EQ(slurp(dir_ / (std::string(kSelectionsFile) + ".bad")), c.text) << c.what;
    EXPECT_EQ(slurp(primary()), want) << c.what;
    EXPECT_EQ(slurp(copy()), want) << c.what;
  }
}

TEST_F(SelectionMerge, BothUnreadableAreBothKeptAndTheNewFileHoldsThePairs) {
  testing_support::put(primary(), "{");
  testing_support::put(copy(), "[]");
  // The primary is set aside as .bad beside itself, and the copy as its own path plus .bad.
  EXPECT_TRUE(merge_group_selections(dir_.string(), {{"Proxy", "HK"}}, copy()).ok());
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
  // With .bad taken, the primary is renamed to .bad followed by the current seconds, and the one
  // note names where it went.
  const auto notes = set_aside_unreadable_selections(dir_.string(), copy());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(slurp(bad), "first");
  EXPECT_FALSE(std::filesystem::exists(primary()));
  int found = 0;
  // The name depends on the second the call ran in, so every second from before to now is tried.
  for (std::time_t t = before; t <= std::time(nullptr); ++t) {
    const std::string name = bad.string() + "." + std::to_string(t);
    if (slurp(name) == "second") {
      ++found;
      EXPECT_TRUE(has(notes[0], name)) << notes[0];
    }
  }
  EXPECT_EQ(found, 1);

  // With every such name taken, the file stays where it is, and a merge
  // does not write over it: the choice is not stored, and it says so; nor
  // does the copy get it, which a start reads when the primary is unreadable.
  testing_support::put(primary(), "third");
  const std::time_t now = std::time(nullptr);
  // Taking every such name for a minute either side leaves nowhere to move the file, so it stays
  // in place and the merge refuses.
  for (std::time_t t = now - 60; t <= now + 60; ++t) {
    testing_support::put(bad.string() + "." + std::to_string(t), "taken");
  }
  const auto merged = merge_group_selections(dir_.string(), {{"Proxy", "HK"}}, copy());
  ASSERT_FALSE(merged.ok());
  EXPECT_TRUE(merged.error().starts_with("保存节点选择失败: 节点选择文件 " + primary().string() + " 无法读取"))
      << merged.error();
  EXPECT_EQ(slurp(primary()), "third");
  EXPECT_FALSE(std::filesystem::exists(copy()));
}

TEST_F(SelectionMerge, ReadableFilesAreLeftAloneAndNothingUnreadableIsWritten) {
  testing_support::put(primary(), R"({"Proxy":"HK"})");
  EXPECT_TRUE(set_aside_unreadable_selections(dir_.string(), copy()).empty());
  EXPECT_EQ(slurp(primary()), R"({"Proxy":"HK"})");

  // A merge whose result could not be read back writes nothing, and says so.
  const auto merged = merge_group_selections(dir_.string(), {{"Big", std::string(1u << 20, 'n')}}, copy());
  ASSERT_FALSE(merged.ok());
  EXPECT_TRUE(merged.error().starts_with("保存节点选择失败: 节点选择文件将有 ")) << merged.error();
  EXPECT_EQ(slurp(primary()), R"({"Proxy":"HK"})");
  EXPECT_FALSE(std::filesystem::exists(copy()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kSelectionsFile) + ".bad")));
}


// A full file, 10 bytes short of the cap: the owner's choices, then
// choices for 1000-byte names of groups no subscription holds (the last
// one's value padded).
std::string full_file(std::vector<std::string>& unknown) {
  // Starts with the owner's choices, which must survive any eviction, then adds 1000-byte group
  // names while there is room.
  std::string members = R"("Proxy":"HK","GLOBAL":"HK")";
  for (int i = 0;; ++i) {
    std::string name = "U" + std::to_string(i);
    name.resize(1000, 'x');
    const std::string member = ",\"" + name + "\":\"n";
    // The 3 leaves room for the last value's closing quote and the two braces.
    if (members.size() + member.size() + 3 > kMaxSelectionsBytes - 10) break;
    members += member + "\"";
    unknown.push_back(std::move(name));
  }
  // Reopens the last value and pads it with p, so that the brace, the members and the closing
  // quote and brace total exactly kMaxSelectionsBytes - 10. Each other unknown member is 1007
  // bytes.
  members.pop_back();
  members.append(kMaxSelectionsBytes - 10 - 3 - members.size(), 'p');
  return "{" + members + "\"}";
}

TEST_F(SelectionMerge, AFullFileMakesRoomFromTheOldestChoicesNoGroupHolds) {
  std::vector<std::string> unknown;
  const std::string before = full_file(unknown);
  ASSERT_EQ(before.size(), kMaxSelectionsBytes - 10);
  int asked = 0;
  // Counts how often the merge asks which groups a subscription holds.
  const HeldGroups held = [&] {
    ++asked;
    return std::vector<std::string>{"Proxy", "Auto"};
  };
  struct Case {
    const char* what;
    std::string group;
    std::size_t dropped;  // oldest unknown choices that gave way
  } cases[] = {
      {"a new group no subscription holds", std::string(1000, 'N'), 1},
      {"a group the subscription holds", "Auto", 1},
      {"a name longer than one choice", std::string(1024, 'L'), 2},
  };
  for (const auto& c : cases) {
    put(primary(), before);
    asked = 0;
    // Worked case: 10 bytes are free and a 1000-byte name needs 1008, so dropping U0's 1007 bytes
    // is enough. A 1024-byte name needs 1032 and drops both U0 and U1.
    ASSERT_TRUE(merge_group_selections(dir_.string(), {{c.group, "JP"}}, copy(), held).ok()) << c.what;
    const std::string after = slurp(primary());
    EXPECT_LE(after.size(), kMaxSelectionsBytes) << c.what;
    // The held groups are asked for exactly once in a merge that needs room.
    EXPECT_EQ(asked, 1) << c.what;
    EXPECT_EQ(slurp(copy()), after) << c.what;
    // The owner's choices and GLOBAL stay in place; the new one comes last.
    EXPECT_TRUE(after.starts_with(R"({"Proxy":"HK","GLOBAL":"HK",")" + unknown[c.dropped] + "\""))
        << c.what;
    EXPECT_TRUE(after.ends_with(",\"" + c.group + R"(":"JP"})")) << c.what;
    // The count is the unknown choices plus Proxy, GLOBAL and the new one, less those dropped.
    EXPECT_EQ(load_group_selections(dir_.string(), copy()).size(), unknown.size() + 3 - c.dropped)
        << c.what;
  }

  // Room enough: nothing gives way and no one is asked.
  put(primary(), R"({"U":"n"})");
  asked = 0;
  ASSERT_TRUE(merge_group_selections(dir_.string(), {{"Proxy", "JP"}}, copy(), held).ok());
  EXPECT_EQ(slurp(primary()), R"({"U":"n","Proxy":"JP"})");
  EXPECT_EQ(asked, 0);
}

TEST_F(SelectionMerge, AChoiceThatCanNotBeStoredSaysSoAndChangesNothing) {
  std::vector<std::string> unknown;
  const std::string before = full_file(unknown);
  // Every saved group is held: nothing may give way.
  put(primary(), before);
  // The held list names every unknown group, so none of them may give way and the merge refuses.
  const auto merged = merge_group_selections(dir_.string(), {{std::string(1000, 'N'), "JP"}}, copy(),
                                             [&] { return unknown; });
  ASSERT_FALSE(merged.ok());
  EXPECT_TRUE(merged.error().starts_with("保存节点选择失败: 节点选择文件将有 ")) << merged.error();
  EXPECT_EQ(slurp(primary()), before);
  EXPECT_FALSE(std::filesystem::exists(copy()));

  // A file that can't be written: not stored either, in neither file, and
  // told nothing was stored.
  put(copy(), R"({"Proxy":"HK"})");
  bool told = false;
  MergeOrder order;
  order.stored = [&] { told = true; };
  // The folder does not exist, so writing the primary fails; the copy keeps its old text and
  // stored is never called.
  const auto unwritten = merge_group_selections((dir_ / "no-such-folder").string(), {{"Proxy", "JP"}},
                                                copy(), {}, order);
  ASSERT_FALSE(unwritten.ok());
  EXPECT_TRUE(unwritten.error().starts_with("保存节点选择失败: ")) << unwritten.error();
  EXPECT_EQ(slurp(copy()), R"({"Proxy":"HK"})");
  EXPECT_FALSE(told);
}

TEST_F(SelectionMerge, PairsTheOrderRefusesAreLeftOut) {
  put(primary(), R"({"Z":"n2"})");
  int stored = 0;
  MergeOrder order;
  // keep drops Z from the new pairs only; Z's old value in the file stays.
  order.keep = [](const std::string& group) { return group != "Z"; };
  order.stored = [&] { ++stored; };
  ASSERT_TRUE(merge_group_selections(dir_.string(), {{"A", "n1"}, {"Z", "n1"}}, copy(), {}, order).ok());
  EXPECT_EQ(slurp(primary()), R"({"Z":"n2","A":"n1"})");
  EXPECT_EQ(slurp(copy()), R"({"Z":"n2","A":"n1"})");
  EXPECT_EQ(stored, 1);
  // None left: nothing is read, set aside or written.
  put(primary(), "{");
  // With every pair refused, the merge returns ok without reading anything. The unreadable {
  // therefore stays in place, is not set aside, and stored is not called.
  ASSERT_TRUE(merge_group_selections(dir_.string(), {{"Z", "n1"}}, copy(), {}, order).ok());
  EXPECT_EQ(slurp(primary()), "{");
  EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace zarn::proxy
