// Peeling a subscription body: normalising the text, recognising Clash
// YAML, unwrapping nested Base64 layers, and opening the "VQ2" envelope
// (AES-256-GCM under a key bound to a shared secret and the user).
// Pure functions: no logging, no files, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace zarn::crypto {

/// Trims Unicode white space, drops up to two leading byte-order marks
/// (trimming around them) and trims again. Never fails.
std::string decode_body_bytes(std::string_view text);

/// `bytes` without one leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_utf8_bom(std::string_view bytes);

/// True when the text, ASCII-lower-cased, contains "proxies:",
/// "proxy-groups:" or "proxy-providers:" anywhere. An empty text is not.
bool is_clash_yaml(std::string_view text);

/// Unwraps up to 8 Base64 layers until Clash YAML shows; nullopt when a
/// layer is not Base64 or not UTF-8, or 8 layers showed no YAML.
std::optional<std::string> decode_subscription_text(std::string_view text);

/// decode_subscription_text for a normalised text already known not to be
/// Clash YAML (saves one scan of a long text).
std::optional<std::string> unwrap_base64_layers(std::string_view normalised);

/// Opens AES-256-GCM sealed bytes (12-byte nonce, ciphertext, 16-byte tag,
/// no associated data) with a 32-byte key. Fails (bare "decrypt failed")
/// on fewer than 28 bytes, a wrong key size or a tag mismatch.
Result<std::string> decrypt_aes256gcm(std::string_view sealed, std::string_view key);

/// Opens an envelope: "VQ2.<expiry>.<base64>" with a key of
/// SHA-256(secret ‖ 00 ‖ identity), valid up to and including its expiry
/// second, or an untagged Base64 text under SHA-256(secret). Tries each
/// secret in order; the plaintext must be Clash YAML. `now` is Unix
/// seconds (0 for a clock before 1970). nullopt when nothing opens.
std::optional<std::string> open_vq2_envelope(std::string_view text,
                                             const std::vector<std::string>& secrets,
                                             std::string_view identity, std::int64_t now);

/// The current wall-clock Unix seconds, 0 before 1970.
std::int64_t unix_now();

/// Key material of the encrypted bootstrap records (AES-128-CBC): 16 bytes
/// each. Either one of the wrong size: only plain and Base64 records open.
struct BootstrapKey {
  std::string key;
  std::string iv;
};

/// Opens a bootstrap record text: well-formed JSON as it is, else Base64 of
/// an AES-128-CBC (PKCS#7) ciphertext of JSON (or of Base64 of JSON), else
/// plain Base64 of JSON. What it cannot open comes back trimmed.
std::string decrypt_builtin_secret(std::string_view text, const BootstrapKey& key);

}  // namespace zarn::crypto
