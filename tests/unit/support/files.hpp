// File helpers shared by the unit tests: a fresh folder per test and small
// read/write shortcuts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace zarn::testing_support {

namespace fs = std::filesystem;

inline bool has(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

/// The whole file as bytes ("" when it can't be read).
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Writes `text`, creating missing folders.
inline void put(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

/// Writes an executable stand-in program (mode 0750).
inline void write_exec(const fs::path& p, const std::string& text) {
  put(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

/// A fresh folder under /tmp, removed with the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarn-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace zarn::testing_support
