#include "crypto/storage.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "sys/log.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"
#include "sys/revision.hpp"

namespace zarn::crypto {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "SUBV1\n";
constexpr std::size_t kKeySize = 64;
constexpr std::size_t kMinSaltSize = 16;
constexpr std::size_t kMinIdentitySize = 17;  // a MAC address "aa:bb:cc:dd:ee:ff"
constexpr const char* kPreferredInterfaces[] = {"eth0", "br-lan", "eth1", "wan"};
constexpr const char* kLegacyFiles[] = {"subscription.yaml", "clash.yaml"};

// Key mixing constants. They are part of the store format: changing any of
// them makes every existing store unreadable.
constexpr std::uint32_t kInitial = 0x811C9DC5u;
constexpr std::uint32_t kK1 = 0x01000193u;
constexpr std::uint32_t kK2 = 0x9E3779B1u;
constexpr std::uint32_t kK3 = 0x85EBCA77u;
constexpr std::uint32_t kAddend = 0x27D4EB2Fu;
constexpr unsigned kS1 = 5, kS2 = 3, kS3 = 7, kS4 = 13;
constexpr std::string_view kFallbackLabel = "zarn";

std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

// An interface address that qualifies as the identity, or "".
std::string interface_address(const std::string& sys_class_net, const std::string& name) {
  auto text = sys::read_file(sys_class_net + "/" + name + "/address", 4096);
  if (!text.ok()) return "";
  const std::string decoded = text::lossy_utf8(*text);
  const auto trimmed = text::trim(decoded);
  return trimmed.size() >= kMinIdentitySize ? std::string(trimmed) : std::string();
}

// The salt text. A missing or short salt file is replaced by a new random
// salt; a salt that exists but cannot be read, or a new one that cannot be
// written, is an error: a key from a salt that is not on disk would make
// whatever is stored with it unreadable.
Result<std::string> salt_text(const std::string& data_dir) {
  const std::string path = dev_salt_path(data_dir);
  auto stored = sys::read_file_if_exists(path, 64 * 1024);
  if (!stored.ok()) return step_failed("读取设备盐值", stored.error());
  if (stored->has_value()) {
    std::string salt = text::lossy_utf8(**stored);
    while (!salt.empty() && (salt.back() == '\r' || salt.back() == '\n' || salt.back() == ' ')) {
      salt.pop_back();
    }
    if (salt.size() >= kMinSaltSize) return salt;
  }
  auto bytes = sys::random_bytes(16);
  if (!bytes.ok()) return step_failed("生成设备盐值", bytes.error());
  std::string salt = sys::hex_lower(*bytes);
  (void)sys::create_dirs(data_dir);  // the write below reports the cause
  if (auto w = sys::write_file_atomic(path, salt, 0600); !w.ok()) {
    return step_failed("保存设备盐值", w.error());
  }
  return salt;
}

// bytes[i] ^= key[i mod key size], with a running key index instead of a
// division per byte.
void mask_in_place(std::string& bytes, std::string_view key) {
  if (key.empty()) return;
  for (std::size_t i = 0, k = 0; i < bytes.size(); ++i, k = k + 1 == key.size() ? 0 : k + 1) {
    bytes[i] = static_cast<char>(bytes[i] ^ key[k]);
  }
}

static_assert(kMaxStoreTextBytes + kTag.size() == kMaxStoreFileBytes / 4 * 3);

// Size of the stored form of a text: Base64 of the tag and the text.
std::uint64_t stored_size(std::size_t text_size) {
  const std::uint64_t payload = kTag.size() + static_cast<std::uint64_t>(text_size);
  return (payload + 2) / 3 * 4;
}

std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }

std::string mix_key(std::string_view salt, std::string_view identity) {
  std::uint32_t h = kInitial;
  for (unsigned char b : salt) h = (h * kK1) ^ (b * kK2);
  for (unsigned char b : identity) h = (h ^ (h << kS1)) + (b * kK3);
  std::string key(kKeySize, '\0');
  for (std::uint32_t i = 0; i < kKeySize; ++i) {
    const std::uint32_t s = static_cast<unsigned char>(salt[i % salt.size()]);
    const std::uint32_t d = static_cast<unsigned char>(identity[i % identity.size()]);
    const std::uint32_t x = (s << ((kS2 * i) % 32)) ^ h ^ (d << ((kS3 * i) % 32));
    h = (rotr(x, kS4) * kK2) ^ (i + kAddend);
    key[i] = static_cast<char>(h & 0xff);
  }
  return key;
}

Result<std::string> decode_store(const std::string& path, const std::string& data_dir,
                                 const std::string& sys_class_net) {
  auto raw = sys::read_file(path, kMaxStoreFileBytes);
  if (!raw.ok()) return Error{raw.error()};
  auto masked = text::base64_decode_strict(text::trim(*raw));
  if (!masked.ok()) return step_failed("Base64 解码", masked.error());
  auto key = derive_device_key(data_dir, sys_class_net);
  if (!key.ok()) return Error{key.error()};
  std::string plain = xor_with_device_key(*masked, *key);
  if (plain.compare(0, kTag.size(), kTag) == 0) {
    plain.erase(0, kTag.size());
    if (auto bad = text::utf8_error(plain)) return fail("UTF-8 解码失败: " + *bad);
    return plain;
  }
  if (auto bad = text::utf8_error(plain)) return fail("配置内容解密损坏: " + *bad);
  return plain;
}

// The first legacy file (subscription.yaml, clash.yaml) holding text.
std::optional<std::string> legacy_subscription(const std::string& data_dir) {
  for (const char* name : kLegacyFiles) {
    auto legacy = sys::read_file(join(data_dir, name));
    if (!legacy.ok() || !text::is_valid_utf8(*legacy) || text::trim(*legacy).empty()) continue;
    return std::move(legacy).value();
  }
  return std::nullopt;
}

}  // namespace

std::string subscribe_enc_path(const std::string& data_dir) { return join(data_dir, "subscribe.enc"); }

std::string dev_salt_path(const std::string& data_dir) { return join(data_dir, ".dev_salt"); }

std::string device_identity(const std::string& sys_class_net) {
  for (const char* name : kPreferredInterfaces) {
    if (auto id = interface_address(sys_class_net, name); !id.empty()) return id;
  }
  std::error_code ec;
  for (fs::directory_iterator it(sys_class_net, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "lo" || name.starts_with(".")) continue;
    if (auto id = interface_address(sys_class_net, name); !id.empty()) return id;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return std::string(kFallbackLabel);
}

Result<std::string> derive_device_key(const std::string& data_dir, const std::string& sys_class_net) {
  auto salt = salt_text(data_dir);
  if (!salt.ok()) return salt;
  return mix_key(*salt, device_identity(sys_class_net));
}

std::string xor_with_device_key(std::string_view bytes, std::string_view key) {
  std::string out(bytes);
  mask_in_place(out, key);
  return out;
}

Result<std::string> load_subscription(const std::string& data_dir, const std::string& sys_class_net) {
  const std::string path = subscribe_enc_path(data_dir);
  if (sys::path_exists(path)) {
    auto text = decode_store(path, data_dir, sys_class_net);
    if (text.ok()) return text;
    log::warn("解密 subscribe.enc 失败 (可能硬件变动或损坏): {}", text.error());
  }
  if (auto legacy = legacy_subscription(data_dir)) {
    (void)save_subscription(data_dir, *legacy, sys_class_net);
    return std::move(*legacy);
  }
  return fail("未找到有效的订阅配置");
}

bool subscription_stored(const std::string& data_dir) {
  return sys::path_exists(subscribe_enc_path(data_dir)) || legacy_subscription(data_dir).has_value();
}

Result<void> save_subscription(const std::string& data_dir, std::string_view text,
                               const std::string& sys_class_net, std::size_t expand_limit) {
  // Load reads at most kMaxStoreFileBytes: a bigger store could never be
  // read back.
  if (const auto size = stored_size(text.size()); size > kMaxStoreFileBytes) {
    return fail("写入加密订阅文件失败: 订阅内容过大 (" + std::to_string(text.size()) +
                " 字节，加密后超过 " + std::to_string(kMaxStoreFileBytes) + " 字节上限)");
  }
  // Every text the store takes comes through here (a fetch, an import, a
  // regeneration, boot restore, a legacy file): one whose anchors and
  // aliases expand it past the longest plain text its path takes is
  // refused, naming the cause.
  if (auto copies = yaml::check_copies(text, expand_limit); !copies.ok()) {
    return step_failed("订阅检查", copies.error());
  }
  auto key = derive_device_key(data_dir, sys_class_net);
  if (!key.ok()) return step_failed("写入加密订阅文件", key.error());
  std::string payload;
  payload.reserve(kTag.size() + text.size());
  payload.append(kTag).append(text);
  mask_in_place(payload, *key);  // stores run to megabytes: no second copy
  const std::string encoded = text::base64_encode(payload);
  std::string().swap(payload);  // not kept beside its encoding during the write
  (void)sys::create_dirs(data_dir);  // the write below reports the cause
  const std::string path = subscribe_enc_path(data_dir);
  if (auto r = sys::write_file_atomic(path, encoded, 0600); !r.ok()) {
    return step_failed("写入加密订阅文件", r.error());
  }
  (void)sys::revision_bump();
  log::info("订阅配置已成功以设备专属密钥加密保存至 {}", path);
  return {};
}

}  // namespace zarn::crypto
