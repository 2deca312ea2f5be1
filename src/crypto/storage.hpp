// The subscription store: "subscribe.enc" in the data folder, masked with
// a key derived from ".dev_salt" and the router's own identity, so a copied
// file is useless on another device.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::crypto {

/// Where the router lists its network interfaces.
inline constexpr const char* kSysClassNet = "/sys/class/net";

/// The largest "subscribe.enc" that is read; save refuses a text whose
/// stored form would be larger.
inline constexpr std::size_t kMaxStoreFileBytes = 16u * 1024u * 1024u;
/// The longest text the store keeps: Base64 of the 6-byte tag and the text
/// fills kMaxStoreFileBytes.
inline constexpr std::size_t kMaxStoreTextBytes = kMaxStoreFileBytes / 4 * 3 - 6;

/// `data_dir`/subscribe.enc.
std::string subscribe_enc_path(const std::string& data_dir);

/// `data_dir`/.dev_salt, the salt of the device key.
std::string dev_salt_path(const std::string& data_dir);

/// The identity text: the first interface address longer than 16 bytes
/// (eth0, br-lan, eth1, wan, then the listing), else the host name, else a
/// fixed label.
std::string device_identity(const std::string& sys_class_net = kSysClassNet);

/// The 64-byte key from the salt file (created 0600 when missing or shorter
/// than 16 bytes) and the identity. Fails when the salt file exists but
/// cannot be read (a FIFO, a folder, no rights), or when a new salt is
/// needed and cannot be made or written: a key whose salt is not on disk
/// would make what is stored with it unreadable.
Result<std::string> derive_device_key(const std::string& data_dir,
                                      const std::string& sys_class_net = kSysClassNet);

/// bytes[i] XOR key[i mod key size]; the same call masks and unmasks.
std::string xor_with_device_key(std::string_view bytes, std::string_view key);

/// The stored text; when the store is missing or unreadable (WARN), the
/// first non-blank legacy file (subscription.yaml, clash.yaml), which is
/// then saved into the store. Else "未找到有效的订阅配置".
Result<std::string> load_subscription(const std::string& data_dir,
                                      const std::string& sys_class_net = kSysClassNet);

/// Whether a subscription is stored: the store file exists (readable or
/// not), or a legacy file load_subscription would take holds text. Reads
/// nothing into the store.
bool subscription_stored(const std::string& data_dir);

/// Replaces the store atomically (mode 0600) with `text`. Refuses a text
/// whose stored form would exceed kMaxStoreFileBytes, and one whose YAML
/// anchors and aliases expand it past `expand_limit` (the longest plain
/// text the caller's path takes: the store's own kMaxStoreTextBytes unless
/// the text comes from a shorter source) or as the core's reader refuses
/// (yaml::check_copies). Errors: "写入加密订阅文件失败: …", "订阅检查失败:
/// YAML 别名展开超出上限…".
Result<void> save_subscription(const std::string& data_dir, std::string_view text,
                               const std::string& sys_class_net = kSysClassNet,
                               std::size_t expand_limit = kMaxStoreTextBytes);

}  // namespace zarn::crypto
