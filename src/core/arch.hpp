// The router's CPU architecture: detection (once per process), the
// classification of architecture words, the x86-64 feature level, and what
// each architecture means for the installer (asset name patterns, ELF
// machine number) and for the console (short id, display text).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::core {

/// Where detection and the feature level read by default.
inline constexpr std::string_view kOpenwrtReleasePath = "/etc/openwrt_release";
inline constexpr std::string_view kCpuinfoPath = "/proc/cpuinfo";

/// The architecture word of this build, in the vocabulary of classify_arch
/// ("mipsel" for little-endian MIPS, "mips" for big-endian).
extern const std::string_view kBuildArchWord;

/// One of ten architectures; only Unknown carries a text (the word that
/// classified as nothing, kept as found). A small value, copied freely.
struct Arch {
  enum class Kind {
    X86_64,
    Aarch64,
    Armv7,
    Armv6,
    Armv5,
    Mips,
    Mipsel,
    Riscv64,
    Loongarch64,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string unknown_text;  // empty unless kind == Unknown

  friend bool operator==(const Arch&, const Arch&) = default;
};

/// The CPU flag words (as /proc/cpuinfo spells them) of x86-64 feature
/// levels 2 and 3.
inline constexpr std::array<std::string_view, 7> kX86Level2Flags = {
    "cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"};
inline constexpr std::array<std::string_view, 9> kX86Level3Flags = {
    "avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"};

/// Classifies an architecture word (trimmed, case ignored); nullopt when it
/// names nothing known. Never yields Unknown.
std::optional<Arch> classify_arch(std::string_view text);

/// The first non-empty DISTRIB_ARCH value of an OpenWrt release file, with
/// blanks and quotation marks around it removed; nullopt when none.
std::optional<std::string> release_arch_value(std::string_view release_text);

/// Detection from its three sources, in order: the release file's text
/// (nullopt when it could not be read), the build's own word, and
/// `uname_m` (run only when reached; nullopt when `uname -m` could not run
/// or failed). Ends in Unknown at worst.
Arch detect_arch_from(std::optional<std::string_view> release_text,
                      std::string_view build_word,
                      const std::function<std::optional<std::string>()>& uname_m);

/// Detection on this machine: reads `release_path`, uses kBuildArchWord and
/// runs `uname -m` (no time-out) when reached.
Arch detect_arch_uncached(const std::string& release_path =
                              std::string(kOpenwrtReleasePath));

/// The process-wide architecture; the first call detects it (other callers
/// wait for it), later calls return a copy.
Arch detect_arch();

/// True when every required flag equals one of `flags` exactly; true for
/// an empty requirement.
bool cpu_flags_all_present(std::span<const std::string> flags,
                           std::span<const std::string_view> required);

/// The x86-64 feature level (1, 2 or 3) from /proc/cpuinfo text; nullopt
/// (unreadable) gives 1.
int x86_64_level_from(std::optional<std::string_view> cpuinfo_text);

/// The process-wide feature level of this machine's /proc/cpuinfo,
/// computed on first use.
int x86_64_level();

/// The release-asset name patterns to try, in order, for `arch` at the
/// given x86-64 feature level; never empty.
std::vector<std::string> asset_patterns_for_level(const Arch& arch, int level);

/// asset_patterns_for_level at this machine's feature level.
std::vector<std::string> asset_patterns(const Arch& arch);

/// The first asset pattern ("linux-amd64-compatible" should there be none).
std::string primary_asset_pattern(const Arch& arch);

/// The short id ("mipsel"; Unknown: its text).
std::string arch_name(const Arch& arch);

/// The display text ("MIPSEL (小端)"; Unknown: "未知 (<text>)").
std::string arch_display_name(const Arch& arch);

/// The ELF machine number a core built for `arch` carries; nullopt for
/// Unknown, which accepts any.
std::optional<std::uint16_t> arch_elf_machine(const Arch& arch);

/// The log form: the variant's name ("Mipsel"), or Unknown("<text>") with
/// the text escaped.
std::string arch_log_text(const Arch& arch);

}  // namespace zarn::core
