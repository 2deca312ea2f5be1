#include "core/version.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDirTest;
using testing_support::write_exec;

TEST(NormalizeVersion, DottedRunOrFirstWord) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Mihomo Meta v1.19.32 linux mipsle-softfloat with go1.23.4", "1.19.32"},
      {"v1.19.32", "1.19.32"},
      {"V1.19.32-alpha", "1.19.32"},
      {"alpha-1.19.32", "1.19.32"},
      {"go1.23.4 v1.19.32", "1.23.4"},  // the first qualifying run wins
      {"version 1.2 and 3.4.5", "3.4.5"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.", "1.2.3."},             // kept verbatim
      {"1..2.3", "1..2.3"},             // three non-empty parts
      {"1..2", "1..2"},                 // two dots, two parts: the fallback word
      {"1.2.", "1.2."},
      {"v.1.2.3", "1.2.3"},             // a run may start inside another
      {"vv1.2.3", "1.2.3"},
      {"12.345.6789x", "12.345.6789"},
      {"\t v2.0.0 \r\n", "2.0.0"},
      {"1.19", "1.19"},
      {"v1.19 beta", "1.19"},
      {"vvMeta 2", "Meta"},
      {"Mihomo", "Mihomo"},
      {"v", ""},
      {"vV \xE3\x80\x80x", "x"},        // word split at Unicode blanks too
      {"", ""},
      {" \t\xE3\x80\x80", ""},
      {"\xEF\xBC\x91.2.3", "\xEF\xBC\x91.2.3"},  // fullwidth digit is no digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_version(c.in), c.want) << text::debug_quote(c.in);
  }
}

TEST(HasVersionNumber, RealCoreLinesAndOthers) {
  struct Case {
    std::string_view line;
    bool named;
  };
  const Case cases[] = {
      {"Mihomo Meta v1.18.5 linux mips with go1.22.0 Sun Jun 16 07:17:40 UTC 2024", true},
      {"Mihomo Meta alpha-e0f4b43 linux mipsle-softfloat with go1.22.5 Thu Jul 11 06:31:08 UTC 2024", true},
      {"Mihomo Meta beta-3f2a1bc linux arm64", true},           // a pre-release build, no Go version
      {"Clash Meta v1.16.0 linux amd64 with go1.20.4", true},
      {"Mihomo Meta 3f2a1bc linux amd64 with go1.20", true},    // a branch build: only Go's number
      {"Clash 2023.08.17 Premium", true},
      {"v1.19", true},
      {"hello world", false},
      {"Mihomo Meta linux mips", false},
      {"alpha- release", false},
      {"1. 2", false},
      {".5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_version_number(c.line), c.named) << text::debug_quote(c.line);
  }
}

class ReadCoreVersion : public TempDirTest {
 protected:
  // A stand-in core whose "-v" runs `body` (a shell script).
  std::string core(const std::string& body) {
    const auto path = dir_ / "mihomo";
    write_exec(path, "#!/bin/sh\n[ \"$1\" = -v ] || exit 9\n" + body + "\n");
    return path.string();
  }
};

TEST_F(ReadCoreVersion, FirstLineOfStandardOutput) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"echo 'Mihomo Meta v1.19.32 linux mipsle-softfloat'; echo second",
       "Mihomo Meta v1.19.32 linux mipsle-softfloat"},
      {"printf '  v1.2.3  \\r\\nnext\\n'", "  v1.2.3  "},  // blanks kept, CR dropped
      {"printf 'v1.2.3'", "v1.2.3"},
      {"printf 'v1.2.3\\r'", "v1.2.3\r"},                 // no LF: the CR is text
      {"printf 'v1.2.3\\r\\r\\n'", "v1.2.3\r"},
      {"printf '\\nv1.2.3\\n'", ""},
      {"true", ""},                                       // printed nothing
      {"echo v1.2.3 >&2", ""},                            // stderr is not read
      {"printf 'v1\\377.2\\n'", "v1\xEF\xBF\xBD.2"},       // lossy decoding
      {"echo v1.19.32; exit 1", std::nullopt},            // failure status
      {"kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_core_version(core(c.body)), c.want) << c.body;
  }
}

TEST_F(ReadCoreVersion, NothingWhenItCannotRun) {
  EXPECT_EQ(read_core_version((dir_ / "absent").string()), std::nullopt);
  EXPECT_EQ(read_core_version(dir_.string()), std::nullopt);  // a directory
  testing_support::put(dir_ / "plain", "not a program");
  EXPECT_EQ(read_core_version((dir_ / "plain").string()), std::nullopt);
  // A dangling link counts as no binary.
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(read_core_version((dir_ / "link").string()), std::nullopt);
}

TEST_F(ReadCoreVersion, HungCoreIsKilledAtTheDeadline) {
  // The child and what it started are both killed; liveness bound only.
  const std::string path = core("sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_core_version(path, 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ReadCoreVersion, BareNameIsTheFileInTheWorkingFolder) {
  core("echo local v1.2.3");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const auto got = read_core_version("mihomo");
  std::filesystem::current_path(before);
  EXPECT_EQ(got, "local v1.2.3");
}

}  // namespace
}  // namespace zarn::core
