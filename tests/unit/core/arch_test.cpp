/*
 * Checks how the CPU architecture is worked out and named. It covers classifying a free-form
 * architecture word, reading the arch value from a release file, and choosing between release
 * file, build word and kernel report. It also covers deriving the x86-64 feature level from
 * cpuinfo flags and mapping an Arch to asset patterns and names. Pure functions get their inputs
 * injected; the fixture tests write real files to a temporary directory for the uncached detector.
 */
#include "core/arch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

using Kind = Arch::Kind;
using Strings = std::vector<std::string>;

// Shorthands for the two Arch shapes: a known kind carries empty text, while Unknown keeps the
// word that failed to classify.
Arch known(Kind kind) { return Arch{kind, {}}; }
Arch unknown(std::string text) { return Arch{Kind::Unknown, std::move(text)}; }

TEST(ClassifyArch, RulesInOrder) {
  struct Case {
    std::string_view word;
    std::optional<Kind> want;
  };
  // Words are trimmed of ASCII and Unicode blanks and compared case-insensitively. amd64 and x64
  // must match whole words, while the rest match as prefixes. Order matters: aarch64_cortex-a53
  // hits the aarch64 rule before any cortex rule, and mipsel is tried before mips. A bare arm
  // prefix catches whatever the specific ARM rules missed and lands in Armv7.
  const Case cases[] = {
      {"x86_64", Kind::X86_64},
      {"x86_64-v3", Kind::X86_64},
      {"  AMD64\t", Kind::X86_64},
      {"X64", Kind::X86_64},
      {"amd64x", std::nullopt},  // equality rules, not prefixes
      {"x64_foo", std::nullopt},
      {"aarch64_cortex-a53", Kind::Aarch64},  // before the cortex-a rule
      {"ARM64", Kind::Aarch64},
      {"riscv64", Kind::Riscv64},
      {"riscv32", Kind::Riscv64},
      {"loongarch64", Kind::Loongarch64},
      {"loong64", Kind::Loongarch64},
      {"LoongArch", Kind::Loongarch64},
      {"mipsel_24kc", Kind::Mipsel},
      {"mipsle", Kind::Mipsel},
      {"mips_24kc", Kind::Mips},
      {"mips64", Kind::Mips},
      {"mips64el", Kind::Mips},
      {"armv8l", Kind::Armv7},
      {"armv7l", Kind::Armv7},
      {"armhf", Kind::Armv7},
      {"arm_cortex-a7_neon-vfpv4", Kind::Armv7},
      {"armv6l", Kind::Armv6},
      {"arm_arm1176jzf-s_vfp", Kind::Armv6},
      {"armv5tel", Kind::Armv5},
      {"arm_arm926ej-s", Kind::Armv5},
      {"arm", Kind::Armv7},
      {"armhfx", Kind::Armv7},  // falls to the plain "arm" prefix
      {"i386_pentium4", std::nullopt},
      {"i686", std::nullopt},
      {"ppc", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n\xE3\x80\x80", std::nullopt},
      {"\xE3\x80\x80mipsel\xC2\xA0", Kind::Mipsel},  // Unicode blanks trimmed
      {"m\xC4\xB0ps", std::nullopt},  // U+0130 never lower-cases to "i"
  };
  for (const auto& c : cases) {
    const auto got = classify_arch(c.word);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << text::debug_quote(c.word);
    } else {
      ASSERT_TRUE(got.has_value()) << text::debug_quote(c.word);
      EXPECT_EQ(*got, known(*c.want)) << text::debug_quote(c.word);
    }
  }
}

TEST(ReleaseArchValue, FirstNonEmptyValueUnquoted) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // Only lines whose key is exactly DISTRIB_ARCH count. Each value is trimmed, stripped of
  // surrounding single quotes and then of double quotes, and skipped if empty. The first non-empty
  // value is returned even when it will not classify, such as ppc.
  const Case cases[] = {
      {"DISTRIB_ID='OpenWrt'\nDISTRIB_ARCH='mipsel_24kc'\n", "mipsel_24kc"},
      {"DISTRIB_ARCH=\"x86_64\"\r\nDISTRIB_TARGET='x86/64'\r\n", "x86_64"},
      {"  DISTRIB_ARCH= ' aarch64_generic '  \n", "aarch64_generic"},
      {"DISTRIB_ARCH=''\nDISTRIB_ARCH='arm_arm926ej-s'\n", "arm_arm926ej-s"},
      {"DISTRIB_ARCH=\n DISTRIB_ARCH=\"\" \nDISTRIB_ARCH=riscv64", "riscv64"},
      {"DISTRIB_ARCH='''mips'''", "mips"},
      {"DISTRIB_ARCH=\"'mips'\"", "'mips'"},  // single quotes go first
      {"DISTRIB_ARCH='ppc'\nDISTRIB_ARCH='x86_64'", "ppc"},
      {"DISTRIB_ARCHS='x86_64'\n#DISTRIB_ARCH='x86_64'", std::nullopt},
      {"distrib_arch='x86_64'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_arch_value(c.text), c.want) << text::debug_quote(c.text);
  }
}

TEST(DetectArch, SourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string_view> release;
    std::string_view build_word;
    std::optional<std::string> uname;  // nullopt: uname -m failed
    Arch want;
    bool uname_runs;
  };
  // The first release value wins if it classifies. Otherwise the build word is used, and later
  // release values are never tried. Only an unclassifiable build word leads to running uname,
  // whose trimmed output becomes the Unknown text. When uname fails, the build word itself is kept
  // as that text.
  const Case cases[] = {
      {"release file wins", "DISTRIB_ARCH='mipsel_24kc'\n", "x86_64", "x86_64",
       known(Kind::Mipsel), false},
      {"first value that does not classify falls to the build",
       "DISTRIB_ARCH='i386_pentium4'\nDISTRIB_ARCH='mipsel_24kc'\n", "aarch64",
       "x86_64", known(Kind::Aarch64), false},
      {"no release file: little-endian MIPS build", std::nullopt, "mipsel",
       "mips", known(Kind::Mipsel), false},
      {"release without the key", "DISTRIB_ID='OpenWrt'\n", "mips", "x86_64",
       known(Kind::Mips), false},
      {"unknown build asks the kernel", std::nullopt, "sparc", " aarch64\n",
       known(Kind::Aarch64), true},
      {"kernel word unknown", "DISTRIB_ARCH='ppc'", "sparc", " ppc64le \n",
       unknown("ppc64le"), true},
      {"kernel says nothing", std::nullopt, "sparc", "\n", unknown(""), true},
      {"uname fails", std::nullopt, "sparc", std::nullopt, unknown("sparc"), true},
  };
  for (const auto& c : cases) {
    int runs = 0;
    // The callback is what detect_arch_from calls to ask the kernel; counting its calls shows it
    // runs once or not at all.
    const Arch got = detect_arch_from(c.release, c.build_word, [&] {
      ++runs;
      return c.uname;
    });
    EXPECT_EQ(got, c.want) << c.name << ": got " << arch_log_text(got);
    EXPECT_EQ(runs, c.uname_runs ? 1 : 0) << c.name;
  }
}

class DetectArchOnThisMachine : public testing_support::TempDirTest {};

TEST_F(DetectArchOnThisMachine, BuildWordNamesThisBuild) {
  // The build's own word must classify as what the compiler targets, byte
  // order included; under qemu-mipsel this runs the mipsel build.
  const auto own = classify_arch(kBuildArchWord);
#if defined(__x86_64__)
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, known(Kind::X86_64));
#elif defined(__mips__) && defined(__MIPSEL__)
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, known(Kind::Mipsel));
#elif defined(__mips__)
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, known(Kind::Mips));
#endif
  // A missing release path leaves the build word as the only source, so the uncached result must
  // equal the build's own classification.
  if (own) {
    EXPECT_EQ(detect_arch_uncached((dir_ / "missing").string()), *own);
  }
  // Same for the process-wide value, which is a stable copy.
  EXPECT_EQ(detect_arch(), detect_arch());
}

TEST_F(DetectArchOnThisMachine, ReadsTheReleaseFile) {
  const auto release = dir_ / "openwrt_release";
  testing_support::put(release, "DISTRIB_ARCH='loongarch64_generic'\n");
  EXPECT_EQ(detect_arch_uncached(release.string()), known(Kind::Loongarch64));
  // Text that is not UTF-8 counts as an unreadable file.
  testing_support::put(release, "DISTRIB_ARCH='loongarch64'\n\xFF\n");
  EXPECT_NE(detect_arch_uncached(release.string()), known(Kind::Loongarch64));
}

// Each required flag must appear as an exact, case-sensitive member of the list. An empty
// requirement list passes even with no flags, while an empty-string requirement fails.
TEST(CpuFlags, AllRequiredPresentExactly) {
  const Strings flags = {"fpu", "sse4_2", "avx"};
  const std::string_view none[] = {""};
  EXPECT_TRUE(cpu_flags_all_present(flags, {}));
  EXPECT_TRUE(cpu_flags_all_present({}, {}));
  const std::string_view some[] = {"avx", "fpu"};
  EXPECT_TRUE(cpu_flags_all_present(flags, some));
  const std::string_view upper[] = {"AVX"};
  EXPECT_FALSE(cpu_flags_all_present(flags, upper));
  const std::string_view prefix[] = {"sse4"};
  EXPECT_FALSE(cpu_flags_all_present(flags, prefix));
  EXPECT_FALSE(cpu_flags_all_present(flags, none));
}

TEST(X86Level, FromCpuinfoFlags) {
  const std::string l2 = "cx16 lahf_lm popcnt pni sse4_1 sse4_2 ssse3";
  const std::string l3 = "avx avx2 bmi1 bmi2 f16c fma abm movbe xsave";
  const std::string l3_no_movbe = "avx avx2 bmi1 bmi2 f16c fma abm xsave";
  struct Case {
    const char* name;
    std::optional<std::string> cpuinfo;
    int want;
  };
  // Level 2 needs every word in l2, and level 3 also needs every word in l3. Only the first line
  // starting with flags and holding a colon is read. Words are split on blanks, so a joined word
  // breaks the match. Unreadable input falls back to level 1.
  const Case cases[] = {
      {"unreadable", std::nullopt, 1},
      {"no flags line", "processor\t: 0\nmodel name\t: x\n", 1},
      {"level 3", "processor\t: 0\nflags\t\t: fpu " + l2 + " " + l3 + "\n", 3},
      {"level 2 without movbe", "flags\t: " + l2 + " " + l3_no_movbe + "\n", 2},
      {"level 2 only, CRLF", "flags : " + l2 + "\r\n", 2},
      {"level 3 set alone", "flags : " + l3 + "\n", 1},
      {"first flags line counts", "flags : fpu\nflags : " + l2 + " " + l3, 1},
      {"flags line without colon", "flags " + l2 + "\n", 1},
      {"indented line is not a flags line", " flags : " + l2 + "\n", 1},
      {"flags words run together", "flags : " + l2 + "xsave\n", 1},
      {"any line starting with flags", "flagsy:" + l2 + "  \n", 2},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> in =
        c.cpuinfo ? std::optional<std::string_view>(*c.cpuinfo) : std::nullopt;
    EXPECT_EQ(x86_64_level_from(in), c.want) << c.name;
  }
  // The real machine's level is read again to show repeated calls agree and stay between 1 and 3.
  const int level = x86_64_level();
  EXPECT_TRUE(level >= 1 && level <= 3) << level;
  EXPECT_EQ(x86_64_level(), level);
}

TEST(AssetPatterns, ByArchAndLevel) {
  const Strings amd64_l1 = {"linux-amd64-compatible", "linux-amd64-v1"};
  const Strings amd64_l2 = {"linux-amd64-v2", "linux-amd64-compatible", "linux-amd64-v1"};
  const Strings amd64_l3 = {"linux-amd64-v3", "linux-amd64-v2", "linux-amd64-compatible",
                            "linux-amd64-v1"};
  struct Case {
    Arch arch;
    int level;
    Strings want;
  };
  // x86-64 lists run from the given level down, with compatible ahead of v1. An Unknown arch gets
  // the same x86-64 lists, and every other kind has a single pattern whatever the level.
  const Case cases[] = {
      {known(Kind::X86_64), 1, amd64_l1},
      {known(Kind::X86_64), 2, amd64_l2},
      {known(Kind::X86_64), 3, amd64_l3},
      {unknown("ppc"), 1, amd64_l1},
      {unknown("ppc"), 3, amd64_l3},
      {known(Kind::Aarch64), 3, {"linux-arm64"}},
      {known(Kind::Armv7), 1, {"linux-armv7"}},
      {known(Kind::Armv6), 1, {"linux-armv6"}},
      {known(Kind::Armv5), 1, {"linux-armv5"}},
      {known(Kind::Mips), 1, {"linux-mips-softfloat"}},
      {known(Kind::Mipsel), 3, {"linux-mipsle-softfloat"}},
      {known(Kind::Riscv64), 1, {"linux-riscv64"}},
      {known(Kind::Loongarch64), 1, {"linux-loong64-abi2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_patterns_for_level(c.arch, c.level), c.want)
        << arch_log_text(c.arch) << " level " << c.level;
  }
  // This machine's list is one of the x86-64 lists, led by its first entry.
  const Strings here = asset_patterns(known(Kind::X86_64));
  EXPECT_TRUE(here == amd64_l1 || here == amd64_l2 || here == amd64_l3);
  EXPECT_EQ(primary_asset_pattern(known(Kind::X86_64)), here.front());
  EXPECT_EQ(primary_asset_pattern(known(Kind::Mipsel)), "linux-mipsle-softfloat");
}

TEST(ArchNames, IdDisplayMachineAndLogForm) {
  struct Case {
    Arch arch;
    std::string_view name, display, log;
    std::optional<std::uint16_t> machine;
  };
  // Unknown uses its own text as the id, wraps it in the display label, and quotes and escapes it
  // in the log form. It has no ELF machine number, while the three ARM kinds share one and both
  // MIPS kinds share another.
  const Case cases[] = {
      {known(Kind::X86_64), "x86_64", "x86_64 / amd64", "X86_64", 62},
      {known(Kind::Aarch64), "aarch64", "ARM64 / aarch64", "Aarch64", 183},
      {known(Kind::Armv7), "armv7", "ARMv7 / armhf", "Armv7", 40},
      {known(Kind::Armv6), "armv6", "ARMv6", "Armv6", 40},
      {known(Kind::Armv5), "armv5", "ARMv5", "Armv5", 40},
      {known(Kind::Mips), "mips", "MIPS (大端)", "Mips", 8},
      {known(Kind::Mipsel), "mipsel", "MIPSEL (小端)", "Mipsel", 8},
      {known(Kind::Riscv64), "riscv64", "RISC-V 64", "Riscv64", 243},
      {known(Kind::Loongarch64), "loongarch64", "LoongArch64", "Loongarch64", 258},
      {unknown("ppc"), "ppc", "未知 (ppc)", "Unknown(\"ppc\")", std::nullopt},
      {unknown(""), "", "未知 ()", "Unknown(\"\")", std::nullopt},
      {unknown("a\"b\n"), "a\"b\n", "未知 (a\"b\n)", "Unknown(\"a\\\"b\\n\")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arch_name(c.arch), c.name);
    EXPECT_EQ(arch_display_name(c.arch), c.display);
    EXPECT_EQ(arch_log_text(c.arch), c.log);
    EXPECT_EQ(arch_elf_machine(c.arch), c.machine) << c.log;
  }
}

}  // namespace
}  // namespace zarn::core
