/*
 * Turns a downloaded gzip archive into the deployed core binary. unpack_and_deploy_core runs
 * deploy, which streams the archive through inflate_into into an owner-only temporary file,
 * hashing it and keeping its first 64 bytes for check_elf_header. The file is synced, made
 * executable, closed and passed by the run check (check_core_runs by default) before it is renamed
 * over the core path. install_temp_paths names the two temporary files next to the core, and
 * remove_install_leftovers clears them when no install runs.
 */
#include "core/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "core/version.hpp"
#include "crypto/sha256.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/temp_files.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

// check_elf_header reads only up to offset 19 but requires all 64 bytes, so a cut header fails as
// a missing ELF.
constexpr std::size_t kElfHeaderBytes = 64;
// Input is read 64 KiB at a time and inflated 8 KiB at a time; each output chunk is counted,
// written and hashed before the next inflate call.
constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 8 * 1024;
constexpr char kNoElf[] = "核心解压产物缺少合法 ELF 魔数头部，拒绝部署";
constexpr char kWrongFormat[] = "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截";

// Closes on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives up ownership so the destructor does not close the descriptor; deploy uses this to check
  // the result of its own close.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Loops over short writes and EINTR; returns 0, or the errno of the first failed write for the
// caller to format.
int write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Retries only on EINTR; returns the byte count, 0 at end of file, or -1 with errno set.
ssize_t read_some(int fd, unsigned char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads a 16-bit field in the header's own byte order: bytes 0x12 0x34 give 0x3412 when little,
// 0x1234 when big.
std::uint16_t read_u16(const unsigned char* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

struct Unpacked {
  std::string header;  // the first 64 bytes (fewer when the core is shorter)
  std::string sha256;
};

// Inflates the single gzip member of `in` into `out`. The stream must end
// exactly where zlib says it ends (CRC and length checked, nothing after).
Result<Unpacked> inflate_into(int in, int out) {
  z_stream z{};
  // 15 + 16 asks for the largest window with gzip header decoding, so input without a gzip header
  // fails in inflate.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("解压或写入核心失败: zlib init failed");
  // inflateEnd runs on every return after a successful init, whether inflation fails or succeeds.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  std::vector<unsigned char> input(kInputChunk);
  unsigned char output[kOutputChunk];
  crypto::Sha256 hash;
  Unpacked result;
  std::uint64_t total = 0;
  bool stream_end = false;
  for (;;) {
    // More input is read only after zlib consumed the last chunk; a read of 0 ends the loop, and
    // any bytes read after Z_STREAM_END are trailing data.
    if (z.avail_in == 0) {
      const ssize_t r = read_some(in, input.data(), input.size());
      if (r < 0) return fail("解压或写入核心失败: " + sys::os_error(errno));
      if (r == 0) break;
      if (stream_end) return fail("解压或写入核心失败: trailing data after the gzip stream");
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(r);
    }
    // Reached when bytes remain in the current input chunk after the stream ended.
    if (stream_end) return fail("解压或写入核心失败: trailing data after the gzip stream");
    z.next_out = output;
    z.avail_out = sizeof output;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible and is judged below; any other code fails
    // with zlib's message.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(fmt::format("解压或写入核心失败: {}", z.msg ? z.msg : "invalid gzip data"));
    }
    const std::size_t produced = sizeof output - z.avail_out;
    total += produced;
    // The running total is checked before writing, so the chunk that crosses 256 MiB is never
    // written.
    if (total > kMaxUnpackedBytes) return fail("解压后的核心超过 256 MiB 限制");
    if (produced > 0) {
      if (const int err = write_all(out, output, produced); err != 0) {
        return fail("解压或写入核心失败: " + sys::os_error(err));
      }
      const auto bytes = std::string_view(reinterpret_cast<const char*>(output), produced);
      hash.update(bytes);
      // Only the first 64 output bytes are kept: after a 40-byte chunk and a 30-byte chunk, 24
      // bytes of the second are appended.
      if (result.header.size() < kElfHeaderBytes) {
        result.header.append(bytes.substr(0, kElfHeaderBytes - result.header.size()));
      }
    }
    if (rc == Z_STREAM_END) stream_end = true;
    // No output with input still waiting means zlib cannot advance, which would otherwise loop
    // forever; with no input left the loop just reads more.
    if (rc == Z_BUF_ERROR && z.avail_in != 0 && produced == 0) {
      return fail("解压或写入核心失败: invalid gzip data");
    }
  }
  if (!stream_end) return fail("解压或写入核心失败: unexpected end of gzip stream");
  if (z.avail_in != 0) return fail("解压或写入核心失败: trailing data after the gzip stream");
  result.sha256 = hash.hex_digest();
  return result;
}

// Each failure returns before the rename, so the core path keeps its old file; removing the
// temporary files is left to unpack_and_deploy_core.
Result<void> deploy(const std::string& download, const std::string& unpack,
                    const std::string& core_path, const std::optional<ElfExpectation>& want,
                    CoreRunCheck runs) {
  // O_NOFOLLOW makes the open fail when the archive path is a symbolic link.
  Fd in(::open(download.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return fail("打开压缩文件失败: " + sys::os_error(errno));
  // Owner-only until it has passed every check.
  Fd out(::open(unpack.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.fd < 0) return fail("创建解压临时文件失败: " + sys::os_error(errno));
  // The mode given to open applies only when the file is created, and the umask reduces it; a
  // truncated existing file keeps its old mode, hence the explicit fchmod.
  if (::fchmod(out.fd, 0700) != 0) return fail("创建解压临时文件失败: " + sys::os_error(errno));

  auto unpacked = inflate_into(in.fd, out.fd);
  if (!unpacked.ok()) return Error{unpacked.error()};
  // Synced before the checks and the rename so the renamed core is on disk, not just in the page
  // cache.
  if (::fsync(out.fd) != 0) return fail("同步核心文件失败: " + sys::os_error(errno));

  if (auto checked = check_elf_header(unpacked->header, want); !checked.ok()) return checked;
  log::info("核心安全校验通过: ELF 架构合法, SHA256={}", unpacked->sha256);

  if (::fchmod(out.fd, 0755) != 0) return fail("设置 chmod +x 失败: " + sys::os_error(errno));
  // Closed before the run check because Linux refuses to execute a file still open for writing
  // (ETXTBSY); a close error is reported, not ignored.
  if (::close(out.release()) != 0) return fail("同步核心文件失败: " + sys::os_error(errno));
  // The new core must answer its version before it replaces one that runs.
  if (auto checked = runs(unpack); !checked.ok()) return checked;
  if (::rename(unpack.c_str(), core_path.c_str()) != 0) {
    return fail("重命名部署核心失败: " + sys::os_error(errno));
  }
  // The rename is only durable once the folder is on disk too.
  (void)sys::sync_dir(sys::parent_dir(core_path));
  return {};
}

}  // namespace

// arch_elf_machine decides whether there is any expectation; the MIPS and ARMv5 to ARMv7 kinds are
// 32-bit, and only Mips is big-endian.
std::optional<ElfExpectation> elf_expectation(const Arch& arch) {
  const auto machine = arch_elf_machine(arch);
  if (!machine) return std::nullopt;
  using K = Arch::Kind;
  const bool is32 = arch.kind == K::Mips || arch.kind == K::Mipsel || arch.kind == K::Armv5 ||
                    arch.kind == K::Armv6 || arch.kind == K::Armv7;
  return ElfExpectation{*machine, !is32, arch.kind == K::Mips};
}

Result<void> check_elf_header(std::string_view header, const std::optional<ElfExpectation>& want) {
  if (header.size() < kElfHeaderBytes || header.substr(0, 4) != "\x7f" "ELF") return fail(kNoElf);
  if (!want) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(header.data());
  // The 16-bit fields are read in the order the header declares at byte 5; a header in the wrong
  // order still fails at the data check below.
  const bool little = p[5] == 1;
  const std::uint16_t machine = read_u16(p + 18, little);
  if (machine != want->machine) {
    return fail(fmt::format("下载的核心指令架构 (0x{:04x}) 与本机不匹配，已被安全拦截", machine));
  }
  const unsigned char elf_class = want->is_64bit ? 2 : 1;
  const unsigned char data = want->big_endian ? 2 : 1;
  const std::uint16_t type = read_u16(p + 16, little);
  // Byte 4 is the ELF class (1 is 32-bit, 2 is 64-bit), byte 5 the data encoding (1 little, 2
  // big); types 2 and 3 are executable and shared object.
  if (p[4] != elf_class || p[5] != data || (type != 2 && type != 3)) return fail(kWrongFormat);
  return {};
}

// Only the last path component counts: "dir/core.gz" with "tmp" gives "dir/core.tmp", while
// "a.b/core" gives "a.b/core.tmp".
std::string with_extension(std::string_view path, std::string_view ext) {
  const auto slash = path.find_last_of('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto name = path.substr(name_start);
  const auto dot = name.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_ext = dot != std::string_view::npos && dot > 0 && name != "..";
  std::string out(path.substr(0, has_ext ? name_start + dot : path.size()));
  out += '.';
  out += ext;
  return out;
}

InstallTempPaths install_temp_paths(std::string_view core_path) {
  InstallTempPaths paths{with_extension(core_path, "gz.tmp"), with_extension(core_path, "tmp")};
  // For "dir/mihomo.tmp" the unpack path would be the core itself, so both become
  // "dir/mihomo.tmp.gz.tmp" and "dir/mihomo.tmp.tmp".
  if (paths.download == core_path || paths.unpack == core_path) {
    paths.download = std::string(core_path) + ".gz.tmp";
    paths.unpack = std::string(core_path) + ".tmp";
  }
  return paths;
}

void remove_install_leftovers(std::string_view core_path) {
  if (core_path.empty()) return;
  const auto temp = install_temp_paths(core_path);
  (void)sys::remove_leftover_file(temp.download);
  (void)sys::remove_leftover_file(temp.unpack);
}

// Fails when the probe fails, when the first line normalizes to nothing, or when it names no
// version: "hello world" normalizes to "hello" but fails has_version_number.
Result<void> check_core_runs(const std::string& path) {
  auto line = probe_core_version(path);
  if (line.ok() && normalize_version(*line).empty()) line = fail("没有输出版本信息");
  if (line.ok() && !has_version_number(*line)) {
    line = fail("输出的不是版本信息: " + text::debug_quote(text::clip(*line, 64)));
  }
  if (!line.ok()) return fail("新核心无法在本机运行，已保留原核心: " + line.error());
  log::info("新核心可运行: {}", text::clip(*line));
  return {};
}

Result<void> unpack_and_deploy_core(const std::string& download, const std::string& unpack,
                                    const std::string& core_path,
                                    const std::optional<ElfExpectation>& want, CoreRunCheck runs) {
  // The archive is deleted on every outcome; the unpack file only on failure, because a successful
  // rename has already moved it to the core path.
  auto result = deploy(download, unpack, core_path, want, runs);
  (void)::unlink(download.c_str());
  if (!result.ok()) (void)::unlink(unpack.c_str());
  return result;
}

}  // namespace zarn::core
