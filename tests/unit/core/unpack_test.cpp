/*
 * Tests for installing a downloaded core: the ELF header check, the naming of the two temporary
 * files, and unpack_and_deploy_core. That function gunzips the archive into a temporary file,
 * checks the result and runs a caller-supplied check, and only then replaces the core. The elf and
 * gzip_padded helpers build inputs. The Deploy fixture writes each archive at the download path
 * before the call. Its helper confirms that a failure leaves the old core intact and removes both
 * temporary files. The last tests cover cleanup after an interrupted install.
 */
#include "core/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "crypto/sha256.hpp"
#include "support/compress.hpp"
#include "support/files.hpp"
#include "sys/temp_files.hpp"

namespace zarn::core {
namespace {

namespace fs = std::filesystem;
using testing_support::gzip;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempDirTest;
using testing_support::write_exec;

// A 64-byte ELF header (plus `extra` bytes of body) with the given fields.
std::string elf(unsigned char elf_class, unsigned char data, std::uint16_t type,
                std::uint16_t machine, std::size_t extra = 16) {
  // Zero-filled, so every header field not set below (version, entry point, offsets) reads as
  // zero.
  std::string h(64 + extra, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = static_cast<char>(elf_class);
  h[5] = static_cast<char>(data);
  // Only data value 1 means little-endian; 2 and the invalid 0 both write big-endian, so even a
  // header with data 0 carries a machine field that a big-endian reader decodes.
  const bool little = data == 1;
  // Writes the low byte first for little-endian: machine 0xb7 at offset 18 gives bytes b7 00, and
  // big-endian gives 00 b7.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    h[at + (little ? 0 : 1)] = static_cast<char>(v & 0xff);
    h[at + (little ? 1 : 0)] = static_cast<char>(v >> 8);
  };
  // Offsets 16 and 18 hold e_type and e_machine in both 32- and 64-bit ELF headers.
  put16(16, type);
  put16(18, machine);
  // A varying body pattern, so a byte comparison of the deployed core catches dropped or shifted
  // body bytes.
  for (std::size_t i = 64; i < h.size(); ++i) h[i] = static_cast<char>(i * 7);
  return h;
}

// gzip of `head` followed by zeros up to `total` bytes, without holding
// the whole input.
std::string gzip_padded(const std::string& head, std::uint64_t total) {
  z_stream z{};
  // A window bits value of 15 + 16 makes zlib write a gzip wrapper instead of a zlib one; level 1
  // keeps the 256 MiB case fast.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  // Zeros go in 1 MiB slices, so memory stays bounded however large total is.
  const std::string zeros(1 << 20, '\0');
  char buf[1 << 16];
  std::uint64_t fed = 0;
  for (bool done = false; !done;) {
    std::string_view piece;
    // The first pass feeds all of head. Later passes feed min(1 MiB, total - fed) zeros: head 64
    // and total 256 MiB gives 64 bytes, then 1 MiB slices, ending with a slice of 1 MiB - 64.
    if (fed < head.size()) {
      piece = head;
    } else {
      piece = std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), total - fed));
    }
    fed += piece.size();
    // Z_FINISH is passed only with the piece that brings fed up to total.
    const bool last = fed >= total;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0 || (last && !done));
  }
  deflateEnd(&z);
  return out;
}

// Fields are machine, is_64bit, big_endian; kMipsel matches elf(1, 1, 2, 8) and kX86 matches
// elf(2, 1, 2, 62).
const ElfExpectation kMipsel{8, false, false};
const ElfExpectation kX86{62, true, false};

// Types 2 and 3 pass and type 1 fails. A wrong machine gives the architecture error with the
// machine in hex. A class, byte order or type mismatch gives the format error. Data 0 fails even
// when big-endian is wanted. With no expectation, a big-endian 64-bit header passes.
TEST(ElfHeader, ChecksMagicMachineClassOrderAndType) {
  struct Case {
    std::string header;
    std::optional<ElfExpectation> want;
    std::string error;  // "" = accepted
  } cases[] = {
      {elf(1, 1, 2, 8), kMipsel, ""},
      {elf(1, 1, 3, 8), kMipsel, ""},
      {elf(2, 1, 2, 62), kX86, ""},
      {elf(2, 1, 2, 0xb7), kX86, "下载的核心指令架构 (0x00b7) 与本机不匹配，已被安全拦截"},
      {elf(1, 1, 2, 0x28), kX86, "下载的核心指令架构 (0x0028) 与本机不匹配，已被安全拦截"},
      {elf(1, 2, 2, 8), kMipsel, "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"},
      {elf(2, 1, 2, 8), kMipsel, "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"},
      {elf(1, 1, 1, 8), kMipsel, "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"},
      {elf(1, 2, 2, 8), ElfExpectation{8, false, true}, ""},
      {elf(1, 0, 2, 8), ElfExpectation{8, false, true}, "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"},
      {elf(2, 2, 2, 0xb7), std::nullopt, ""},
      {elf(1, 1, 2, 8).substr(0, 63), std::nullopt, "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"},
      {"#!/bin/sh\n" + std::string(100, '#'), kMipsel, "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"},
  };
  for (const auto& c : cases) {
    // Cut to at most 64 bytes; the 63-byte case stays 63, so the check itself must reject a short
    // header.
    auto r = check_elf_header(c.header.substr(0, 64), c.want);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << testing::PrintToString(c.header.substr(0, 20));
  }
}

// Armv5 and Armv7 share machine 40; Mips and Mipsel differ only in byte order; an unknown kind
// gives no expectation.
TEST(ElfExpectation, PerArchitecture) {
  using K = Arch::Kind;
  struct Case {
    K kind;
    std::uint16_t machine;
    bool is64, big;
  } cases[] = {
      {K::X86_64, 62, true, false},  {K::Aarch64, 183, true, false}, {K::Armv7, 40, false, false},
      {K::Armv5, 40, false, false},  {K::Mips, 8, false, true},      {K::Mipsel, 8, false, false},
      {K::Riscv64, 243, true, false}, {K::Loongarch64, 258, true, false},
  };
  for (const auto& c : cases) {
    auto e = elf_expectation(Arch{c.kind, ""});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->machine, c.machine);
    EXPECT_EQ(e->is_64bit, c.is64);
    EXPECT_EQ(e->big_endian, c.big);
  }
  EXPECT_FALSE(elf_expectation(Arch{K::Unknown, "ppc"}));
}

// A trailing extension is replaced ("/opt/core.bin" gives "/opt/core.gz.tmp"). A dot in a folder
// or at the start of the name is not one. When replacing would produce the core's own path
// ("/opt/core.tmp" would give "/opt/core.tmp"), the suffix is appended instead.
TEST(TempNames, SetTheExtensionUnlessThatNamesTheCore) {
  struct Case {
    const char* core;
    const char* download;
    const char* unpack;
  } cases[] = {
      {"/etc/mihomo/core/mihomo", "/etc/mihomo/core/mihomo.gz.tmp", "/etc/mihomo/core/mihomo.tmp"},
      {"/opt/core.bin", "/opt/core.gz.tmp", "/opt/core.tmp"},
      {"/opt/x.y/core", "/opt/x.y/core.gz.tmp", "/opt/x.y/core.tmp"},
      {"/opt/.core", "/opt/.core.gz.tmp", "/opt/.core.tmp"},
      {"core", "core.gz.tmp", "core.tmp"},
      {"/opt/core.tmp", "/opt/core.tmp.gz.tmp", "/opt/core.tmp.tmp"},
      {"/opt/core.gz.tmp", "/opt/core.gz.tmp.gz.tmp", "/opt/core.gz.tmp.tmp"},
  };
  for (const auto& c : cases) {
    const auto paths = install_temp_paths(c.core);
    EXPECT_EQ(paths.download, c.download) << c.core;
    EXPECT_EQ(paths.unpack, c.unpack) << c.core;
  }
}

class Deploy : public TempDirTest {
 protected:
  std::string core() const { return (dir_ / "mihomo").string(); }
  std::string download() const { return (dir_ / "mihomo.gz.tmp").string(); }
  std::string unpack() const { return (dir_ / "mihomo.tmp").string(); }

  // The headers built here cannot run: the file steps are tested with a
  // run check that passes (RunCheckKeepsTheOldCore tests the real one).
  static Result<void> runs(const std::string&) { return {}; }

  // Writes the archive at the download path, which the deploy is expected to remove. The default
  // expectation matches elf(1, 1, 2, 8).
  Result<void> run(const std::string& archive, std::optional<ElfExpectation> want = kMipsel,
                   CoreRunCheck check = runs) {
    put(download(), archive);
    return unpack_and_deploy_core(download(), unpack(), core(), want, check);
  }
  void expect_untouched_and_clean(const std::string& old) {
    EXPECT_EQ(slurp(core()), old);
    EXPECT_FALSE(fs::exists(download()));
    EXPECT_FALSE(fs::exists(unpack()));
  }
};

TEST_F(Deploy, ReplacesTheCoreWithTheUnpackedBytes) {
  put(core(), "old core");
  const std::string binary = elf(1, 1, 2, 8, 100000);
  ASSERT_TRUE(run(gzip(binary)).ok());
  EXPECT_EQ(slurp(core()), binary);
  struct stat st{};
  ASSERT_EQ(::stat(core().c_str(), &st), 0);
  // The deployed core ends up mode 0755 whatever mode the temporary file had.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_FALSE(fs::exists(unpack()));
}

// The first five archives fail at the gzip stage: not gzip, cut trailer, half an archive, trailing
// bytes, and a second gzip member. The rest unpack but fail the ELF check, empty output included.
TEST_F(Deploy, RefusesBadArchivesAndKeepsTheOldCore) {
  const std::string good = gzip(elf(1, 1, 2, 8, 5000));
  struct Case {
    std::string archive;
    std::string error_prefix;
  } cases[] = {
      {"plain text, not gzip", "解压或写入核心失败: "},
      {good.substr(0, good.size() - 5), "解压或写入核心失败: "},
      {good.substr(0, good.size() / 2), "解压或写入核心失败: "},
      {good + "trailing", "解压或写入核心失败: "},
      {good + good, "解压或写入核心失败: "},
      {gzip("#!/bin/sh\necho hi\n" + std::string(100, ' ')), "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"},
      {gzip(elf(1, 1, 2, 8).substr(0, 63)), "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"},
      {gzip(elf(2, 1, 2, 0xb7)), "下载的核心指令架构 (0x00b7) 与本机不匹配，已被安全拦截"},
      {gzip(elf(1, 2, 2, 8)), "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"},
      {gzip(""), "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"},
  };
  for (const auto& c : cases) {
    // Restored on each pass, so each case starts from the same old core.
    put(core(), "old core");
    auto r = run(c.archive);
    ASSERT_FALSE(r.ok()) << c.error_prefix;
    // rfind with position 0 tests that the error starts with the prefix.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    expect_untouched_and_clean("old core");
  }
}

TEST_F(Deploy, RunCheckKeepsTheOldCore) {
  // A fitting x86-64 header with no program behind it answers no version.
  put(core(), "old core");
  // The real check_core_runs: an x86-64 header with no program behind it cannot report a version,
  // so the old core stays.
  auto r = run(gzip(elf(2, 1, 2, 62, 4096)), kX86, check_core_runs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("新核心无法在本机运行，已保留原核心: ", 0), 0u) << r.error();
  expect_untouched_and_clean("old core");
  // A check that refuses keeps the old core and removes the new file.
  r = run(gzip(elf(1, 1, 2, 8)), kMipsel, [](const std::string& path) -> Result<void> {
    // The check sees the fully unpacked file before the core is replaced, and its error is
    // returned verbatim.
    EXPECT_EQ(slurp(path), elf(1, 1, 2, 8));
    return fail("refused");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  expect_untouched_and_clean("old core");
}

// A release tag or a pre-release hash line passes; output with no version number is quoted in the
// error, and empty output gets its own message.
TEST_F(Deploy, RunCheckWantsAVersionLine) {
  struct Case {
    std::string script;
    std::string error;  // empty: it passes
  } cases[] = {
      {"echo 'Mihomo Meta v1.18.5 linux amd64 with go1.22.0'", ""},
      {"echo 'Mihomo Meta alpha-e0f4b43 linux amd64 with go1.22.5'", ""},
      {"echo 'hello world'", "新核心无法在本机运行，已保留原核心: 输出的不是版本信息: \"hello world\""},
      {"echo", "新核心无法在本机运行，已保留原核心: 没有输出版本信息"},
  };
  for (const auto& c : cases) {
    const auto path = (dir_ / "probe").string();
    write_exec(path, "#!/bin/sh\n" + c.script + "\n");
    const auto r = check_core_runs(path);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.script;
  }
}

TEST_F(Deploy, UnknownArchitectureChecksOnlyTheMagic) {
  // With no expectation, a big-endian 64-bit header with an unknown machine passes on the magic
  // alone.
  ASSERT_TRUE(run(gzip(elf(2, 2, 2, 0x1234)), std::nullopt).ok());
  EXPECT_EQ(slurp(core()).substr(0, 4), "\x7f" "ELF");
}

TEST_F(Deploy, SizeCapAtItsEdge) {
  // 256 MiB of zeros after a header compresses to about 256 KiB.
  const std::string head = elf(1, 1, 2, 8, 0);
  ASSERT_TRUE(run(gzip_padded(head, kMaxUnpackedBytes)).ok());
  EXPECT_EQ(fs::file_size(core()), kMaxUnpackedBytes);
  put(core(), "old core");
  // The cap is inclusive: exactly kMaxUnpackedBytes deploys, and one byte more fails.
  auto r = run(gzip_padded(head, kMaxUnpackedBytes + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "解压后的核心超过 256 MiB 限制");
  expect_untouched_and_clean("old core");
}

TEST_F(Deploy, SymlinkedTempFileIsRefused) {
  put(core(), "old core");
  put((dir_ / "victim").string(), "victim");
  // The unpack path is a link; creating the temporary file must fail rather than write through it.
  fs::create_symlink(dir_ / "victim", unpack());
  auto r = run(gzip(elf(1, 1, 2, 8)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("创建解压临时文件失败: ", 0), 0u) << r.error();
  EXPECT_EQ(slurp((dir_ / "victim").string()), "victim");
  EXPECT_EQ(slurp(core()), "old core");
}

TEST_F(Deploy, LeftoversOfACutInstallGoOnlyAtTheirOwnNames) {
  // Turns on the removal that remove_install_leftovers performs.
  sys::set_leftover_removal(true);
  put(core(), "old core");
  put(download(), "half an archive");
  put(unpack(), "half a core");
  // Near-miss names that must survive: only the exact download and unpack names are removed.
  for (const char* other : {"mihomo.tmp.1", "mihomo.gz.tmp.bak", "mihomo.old", "other.tmp"}) {
    put((dir_ / other).string(), "owner's");
  }
  remove_install_leftovers(core());
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_FALSE(fs::exists(unpack()));
  EXPECT_EQ(slurp(core()), "old core");
  for (const char* other : {"mihomo.tmp.1", "mihomo.gz.tmp.bak", "mihomo.old", "other.tmp"}) {
    EXPECT_EQ(slurp((dir_ / other).string()), "owner's") << other;
  }

  // A link or a folder at those names is nobody's leftover: it stays, and
  // what the link points at is untouched.
  put((dir_ / "victim").string(), "victim");
  fs::create_symlink(dir_ / "victim", unpack());
  fs::create_directory(download());
  remove_install_leftovers(core());
  EXPECT_TRUE(fs::is_symlink(unpack()));
  EXPECT_TRUE(fs::is_directory(download()));
  EXPECT_EQ(slurp((dir_ / "victim").string()), "victim");
}

// No archive is written first, and the call relies on the default run check.
TEST_F(Deploy, MissingArchive) {
  auto r = unpack_and_deploy_core(download(), unpack(), core(), kMipsel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("打开压缩文件失败: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace zarn::core
