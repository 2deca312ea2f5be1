/*
 * Works out which CPU architecture the router runs and what that means for downloads and display.
 * Detection tries an OpenWrt release file's DISTRIB_ARCH, then the architecture this binary was
 * built for, then `uname -m`, passing each word through the ordered rule table in classify_arch.
 * detect_arch caches the result for the process. Each Arch::Kind indexes one row of kArchInfo,
 * which the name, display, log and ELF accessors read. For x86-64, the asset patterns also depend
 * on a feature level read once from the /proc/cpuinfo flags.
 */
#include "core/arch.hpp"

#include <algorithm>

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"

namespace zarn::core {

// Fixed at compile time from the compiler's target macros. ARM is split by __ARM_ARCH, so a 32-bit
// build at level 8 also reports "armv7"; MIPS is split by endianness; an unlisted target yields
// "unknown", which classify_arch rejects.
const std::string_view kBuildArchWord =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
    "armv7";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH == 6
    "armv6";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH == 5
    "armv5";
#elif defined(__arm__)
    "arm";
#elif defined(__mips__) && defined(__MIPSEL__)
    "mipsel";
#elif defined(__mips__)
    "mips";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__loongarch64)
    "loongarch64";
#elif defined(__i386__)
    "i386";
#else
    "unknown";
#endif

namespace {

using Kind = Arch::Kind;

// The release file and /proc/cpuinfo are small; anything larger is not one.
constexpr std::size_t kMaxProbeFile = 1u << 20;

// One row per variant, in the order of Arch::Kind.
struct ArchInfo {
  std::string_view log_name;
  std::string_view name;
  std::string_view display;
  std::string_view pattern;  // empty: the x86-64 list by feature level
  std::optional<std::uint16_t> elf_machine;
};

// Row order must match Arch::Kind, because info() indexes by the enum's value. The three ARM rows
// share one ELF machine number, as do the two MIPS rows.
constexpr ArchInfo kArchInfo[] = {
    {"X86_64", "x86_64", "x86_64 / amd64", "", 62},
    {"Aarch64", "aarch64", "ARM64 / aarch64", "linux-arm64", 183},
    {"Armv7", "armv7", "ARMv7 / armhf", "linux-armv7", 40},
    {"Armv6", "armv6", "ARMv6", "linux-armv6", 40},
    {"Armv5", "armv5", "ARMv5", "linux-armv5", 40},
    {"Mips", "mips", "MIPS (大端)", "linux-mips-softfloat", 8},
    {"Mipsel", "mipsel", "MIPSEL (小端)", "linux-mipsle-softfloat", 8},
    {"Riscv64", "riscv64", "RISC-V 64", "linux-riscv64", 243},
    {"Loongarch64", "loongarch64", "LoongArch64", "linux-loong64-abi2", 258},
    {"Unknown", "", "", "", std::nullopt},
};

const ArchInfo& info(const Arch& arch) {
  // Relies on kind being a declared enumerator; the table has one row for each.
  return kArchInfo[static_cast<std::size_t>(arch.kind)];
}

enum class Test { StartsWith, Equals, Contains };

struct Rule {
  Test test;
  std::string_view word;
  Kind kind;
};

// Tried in order; the first that holds decides. The little-endian MIPS
// prefixes come before plain "mips", the specific ARM rules before "arm".
constexpr Rule kRules[] = {
    {Test::StartsWith, "x86_64", Kind::X86_64},
    {Test::Equals, "amd64", Kind::X86_64},
    {Test::Equals, "x64", Kind::X86_64},
    {Test::StartsWith, "aarch64", Kind::Aarch64},
    {Test::StartsWith, "arm64", Kind::Aarch64},
    {Test::StartsWith, "riscv64", Kind::Riscv64},
    {Test::StartsWith, "riscv", Kind::Riscv64},
    {Test::StartsWith, "loongarch64", Kind::Loongarch64},
    {Test::StartsWith, "loong64", Kind::Loongarch64},
    {Test::StartsWith, "loongarch", Kind::Loongarch64},
    {Test::StartsWith, "mipsel", Kind::Mipsel},
    {Test::StartsWith, "mipsle", Kind::Mipsel},
    {Test::StartsWith, "mips", Kind::Mips},
    {Test::StartsWith, "armv8l", Kind::Armv7},
    {Test::StartsWith, "armv7", Kind::Armv7},
    {Test::Equals, "armhf", Kind::Armv7},
    {Test::Contains, "cortex-a", Kind::Armv7},
    {Test::StartsWith, "armv6", Kind::Armv6},
    {Test::Contains, "arm11", Kind::Armv6},
    {Test::StartsWith, "armv5", Kind::Armv5},
    {Test::Contains, "arm926", Kind::Armv5},
    {Test::StartsWith, "arm", Kind::Armv7},
};

bool holds(const Rule& rule, std::string_view text) {
  switch (rule.test) {
    case Test::StartsWith: return text.starts_with(rule.word);
    case Test::Equals: return text == rule.word;
    case Test::Contains: return text.find(rule.word) != std::string_view::npos;
  }
  return false;
}

// Strips any number of `q` from both ends.
std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// The whole file when it can be read and is UTF-8; nullopt otherwise.
std::optional<std::string> read_text(const std::string& path) {
  // Read within kMaxProbeFile; content that is not UTF-8 is treated like a missing file, so
  // detection falls through to the next source.
  auto bytes = sys::read_file(path, kMaxProbeFile);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> run_uname_m() {
  // A failed start or an unsuccessful exit gives nullopt. The output is decoded lossily because
  // only its trimmed word is classified.
  auto run = sys::run_argv({"uname", "-m"});
  if (!run || !run->success()) return std::nullopt;
  return text::lossy_utf8(run->out);
}

}  // namespace

std::optional<Arch> classify_arch(std::string_view text) {
  // Every rule word is ASCII and no non-ASCII character lower-cases into a
  // sequence that could complete one, so ASCII lower-casing decides the
  // same as full Unicode lower-casing.
  const std::string word = text::to_lower_ascii(text::trim(text));
  if (word.empty()) return std::nullopt;
  for (const Rule& rule : kRules) {
    // The first rule that holds wins. " ARMv7l" trims and lower-cases to "armv7l" and matches the
    // armv7 prefix rule, never reaching the catch-all "arm".
    if (holds(rule, word)) return Arch{rule.kind, {}};
  }
  return std::nullopt;
}

std::optional<std::string> release_arch_value(std::string_view release_text) {
  constexpr std::string_view kKey = "DISTRIB_ARCH=";
  for (std::string_view line : text::lines(release_text)) {
    line = text::trim(line);
    if (!line.starts_with(kKey)) continue;
    // Single quotes are stripped, then double quotes, then blanks. "DISTRIB_ARCH='mipsel_24kc'"
    // yields mipsel_24kc, which the mipsel prefix classifies as Mipsel. A line with an empty value
    // is skipped, and later lines are tried.
    std::string_view value = text::trim(line.substr(kKey.size()));
    value = strip_char(value, '\'');
    value = strip_char(value, '"');
    value = text::trim(value);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Arch detect_arch_from(std::optional<std::string_view> release_text,
                      std::string_view build_word,
                      const std::function<std::optional<std::string>()>& uname_m) {
  // Only the first usable DISTRIB_ARCH line counts, even when it names
  // nothing known.
  if (release_text) {
    if (auto value = release_arch_value(*release_text)) {
      if (auto arch = classify_arch(*value)) return *arch;
    }
  }
  // Whenever the release file or the build word classifies, uname is never run.
  if (auto arch = classify_arch(build_word)) return *arch;

  const std::optional<std::string> machine = uname_m ? uname_m() : std::nullopt;
  // Without uname output, the Unknown text is the build word itself, such as "unknown" on an
  // unlisted target.
  if (!machine) return Arch{Kind::Unknown, std::string(build_word)};
  const std::string_view word = text::trim(*machine);
  if (auto arch = classify_arch(word)) return *arch;
  // Unknown keeps the trimmed uname word, so logs and the console show what the machine reported.
  return Arch{Kind::Unknown, std::string(word)};
}

Arch detect_arch_uncached(const std::string& release_path) {
  const std::optional<std::string> release = read_text(release_path);
  return detect_arch_from(release ? std::optional<std::string_view>(*release)
                                  : std::nullopt,
                          kBuildArchWord, run_uname_m);
}

Arch detect_arch() {
  // The release file is read, and uname possibly run, only during the first call.
  static const Arch detected = detect_arch_uncached();
  return detected;
}

bool cpu_flags_all_present(std::span<const std::string> flags,
                           std::span<const std::string_view> required) {
  // Each required flag is found by linear search with exact, case-sensitive equality.
  return std::ranges::all_of(required, [&](std::string_view want) {
    return std::ranges::find(flags, want) != flags.end();
  });
}

int x86_64_level_from(std::optional<std::string_view> cpuinfo_text) {
  if (!cpuinfo_text) return 1;
  for (std::string_view line : text::lines(*cpuinfo_text)) {
    // Only the first line starting with "flags" is used; on a multi-CPU listing, the first CPU's
    // flags decide.
    if (!line.starts_with("flags")) continue;
    std::vector<std::string> flags;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      for (std::string_view w : text::split_white_space(line.substr(colon + 1))) {
        flags.emplace_back(w);
      }
    }
    // Level 3 also needs every level-2 flag: a CPU with avx2 but no popcnt gets 1.
    if (!cpu_flags_all_present(flags, kX86Level2Flags)) return 1;
    return cpu_flags_all_present(flags, kX86Level3Flags) ? 3 : 2;
  }
  return 1;
}

int x86_64_level() {
  static const int level = [] {
    const std::optional<std::string> text = read_text(std::string(kCpuinfoPath));
    return x86_64_level_from(text ? std::optional<std::string_view>(*text)
                                  : std::nullopt);
  }();
  return level;
}

std::vector<std::string> asset_patterns_for_level(const Arch& arch, int level) {
  // Rows with an empty pattern, x86-64 and Unknown, get the level-dependent amd64 list. At level 3
  // it is v3, v2, compatible, v1; at level 1 it is compatible, then v1.
  if (!info(arch).pattern.empty()) return {std::string(info(arch).pattern)};
  std::vector<std::string> out;
  if (level == 3) out.emplace_back("linux-amd64-v3");
  if (level == 2 || level == 3) out.emplace_back("linux-amd64-v2");
  out.emplace_back("linux-amd64-compatible");
  out.emplace_back("linux-amd64-v1");
  return out;
}

std::vector<std::string> asset_patterns(const Arch& arch) {
  // Only the x86-64 list depends on the level; don't read /proc for others.
  const bool by_level = info(arch).pattern.empty();
  return asset_patterns_for_level(arch, by_level ? x86_64_level() : 1);
}

std::string primary_asset_pattern(const Arch& arch) {
  const std::vector<std::string> patterns = asset_patterns(arch);
  return patterns.empty() ? "linux-amd64-compatible" : patterns.front();
}

std::string arch_name(const Arch& arch) {
  // Unknown has no table text, so the word found during detection is returned instead, which may
  // be empty.
  if (arch.kind == Kind::Unknown) return arch.unknown_text;
  return std::string(info(arch).name);
}

std::string arch_display_name(const Arch& arch) {
  if (arch.kind == Kind::Unknown) return "未知 (" + arch.unknown_text + ")";
  return std::string(info(arch).display);
}

std::optional<std::uint16_t> arch_elf_machine(const Arch& arch) {
  return info(arch).elf_machine;
}

std::string arch_log_text(const Arch& arch) {
  if (arch.kind == Kind::Unknown) {
    // The found text comes from outside the program, for example uname output, so debug_quote
    // escapes it for the log.
    return "Unknown(" + text::debug_quote(arch.unknown_text) + ")";
  }
  return std::string(info(arch).log_name);
}

}  // namespace zarn::core
