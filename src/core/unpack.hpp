// Unpack and deploy: the downloaded gzip archive becomes the core binary
// through a checked temporary file and one rename, so the core path never
// holds a half-written or foreign file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/arch.hpp"
#include "sys/result.hpp"

namespace zarn::core {

/// Most bytes the unpacked core may have (256 MiB).
inline constexpr std::uint64_t kMaxUnpackedBytes = 256ull << 20;

/// What the ELF header of a core for one architecture must say.
struct ElfExpectation {
  std::uint16_t machine = 0;
  bool is_64bit = false;
  bool big_endian = false;
};

/// The expectation for `arch`; nullopt for Unknown (only the magic is
/// checked then).
std::optional<ElfExpectation> elf_expectation(const Arch& arch);

/// Checks the first 64 bytes of an unpacked core: magic, then machine,
/// then class, byte order and type (executable or shared object). Fails
/// with the text shown to the user.
Result<void> check_elf_header(std::string_view header, const std::optional<ElfExpectation>& want);

/// `path` with the extension of its last component set to `ext` (the text
/// after the last dot replaced, else ".ext" appended).
std::string with_extension(std::string_view path, std::string_view ext);

/// The two temporary files of an install, next to the core.
struct InstallTempPaths {
  std::string download;  // the archive: extension "gz.tmp"
  std::string unpack;    // the unpacked core: extension "tmp"
};

/// The temporary paths of `core_path`; when setting the extension would
/// name the core itself (a core path ending in ".tmp"), the suffixes are
/// appended to the whole name instead.
InstallTempPaths install_temp_paths(std::string_view core_path);

/// Removes the two temporary files of `core_path` that an interrupted
/// install (a power cut, a kill) left behind: only regular files at exactly
/// those paths, each removal logged. Call only while no install runs.
void remove_install_leftovers(std::string_view core_path);

/// Whether the unpacked core at `path` runs here: it must answer "-v" with
/// a line that names a version (`has_version_number`) within the version
/// read's time limit (an ELF header that
/// fits says nothing of the float ABI, the CPU level or a cut file). Fails
/// with "新核心无法在本机运行，已保留原核心: <why>".
Result<void> check_core_runs(const std::string& path);

/// The run check deploy makes (tests of the file steps give their own).
using CoreRunCheck = Result<void> (*)(const std::string& path);

/// Unpacks `download` into `unpack`, checks it against `want`, logs its
/// SHA-256, makes `runs` pass on it and renames it over
/// `core_path` (then syncs the folder). The
/// download file is removed whatever happens; the unpack file too on
/// failure. Blocking.
Result<void> unpack_and_deploy_core(const std::string& download, const std::string& unpack,
                                    const std::string& core_path,
                                    const std::optional<ElfExpectation>& want,
                                    CoreRunCheck runs = check_core_runs);

}  // namespace zarn::core
