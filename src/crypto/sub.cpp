/*
 * Turns a subscription body into Clash YAML. decode_body_bytes normalises the text, is_clash_yaml
 * tests it, and unwrap_base64_layers decodes it repeatedly until the test passes.
 * open_vq2_envelope derives AES-256-GCM keys by SHA-256 from each secret, adding the identity for
 * the tagged form, and keeps only a plaintext that passes the same normalise-and-test step.
 * decrypt_builtin_secret is a separate path for bootstrap records: it tries JSON, then
 * AES-128-CBC, then plain Base64.
 */
#include "crypto/sub.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <memory>

#include "text/base64.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::crypto {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEnvelopeTag = "VQ2.";
// Bounds the unwrapping, so a text that is still not YAML after this many decodes is given up on.
constexpr int kMaxBase64Layers = 8;
// Sealed GCM bytes are nonce ‖ ciphertext ‖ tag, so anything shorter than 12 + 16 = 28 bytes is
// refused before OpenSSL runs.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The raw 32-byte digest, not hex, because it is used directly as the AES-256 key.
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

// A decrypted plaintext counts only when it is UTF-8 and, normalised,
// Clash YAML.
std::optional<std::string> yaml_plaintext(const Result<std::string>& plain) {
  // A failed decryption and a non-UTF-8 plaintext both count as "did not open", so the caller
  // moves on to the next secret.
  if (!plain.ok() || !text::is_valid_utf8(*plain)) return std::nullopt;
  std::string t = decode_body_bytes(*plain);
  if (!is_clash_yaml(t)) return std::nullopt;
  return t;
}

// Decimal signed 64-bit integer with an optional sign, digits only.
std::optional<std::int64_t> parse_expiry(std::string_view s) {
  // std::from_chars takes a leading '-' but not '+', so '+' is stripped here. A '-' right after it
  // is refused, so "+-5" does not parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing bytes refuse the whole text: "12a" stops at 'a' and fails, as does a value out of the
  // 64-bit range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> open_tagged(std::string_view t, const std::vector<std::string>& secrets,
                                       std::string_view identity, std::int64_t now) {
  // The checks before the key do not depend on the secret.
  const std::size_t dot1 = t.find('.');
  // Splits "VQ2.<expiry>.<payload>" on its first two dots. For "VQ2.100.xyz", dot1 is 3 and dot2
  // is 7, giving expiry text "100" and payload "xyz". A text with fewer than two dots fails here.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : t.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const std::string_view payload = t.substr(dot2 + 1);
  if (t.substr(0, dot1) != "VQ2" || payload.empty()) return std::nullopt;
  const auto expiry = parse_expiry(t.substr(dot1 + 1, dot2 - dot1 - 1));
  // Only an expiry strictly earlier than now is expired, so an envelope stays valid through its
  // expiry second.
  if (!expiry || *expiry < now) return std::nullopt;
  const std::string_view id = text::trim(identity);
  if (id.empty()) return std::nullopt;
  auto sealed = text::decode_base64_text(payload);
  if (!sealed.ok()) return std::nullopt;
  for (const std::string& secret : secrets) {
    // The key material is the trimmed secret, one NUL byte, then the trimmed identity. The first
    // secret whose plaintext passes yaml_plaintext wins, and later secrets are not tried.
    std::string material(text::trim(secret));
    material += '\0';
    material += id;
    if (auto yaml = yaml_plaintext(decrypt_aes256gcm(*sealed, sha256(material)))) return yaml;
  }
  return std::nullopt;
}

// Only whether it is JSON counts: nothing of the text is built.
bool is_json_text(std::string_view s) { return json::is_json(s); }

bool starts_like_json(std::string_view s) {
  return !s.empty() && (s.front() == '{' || s.front() == '[');
}

// Trims the characters U+0000 to U+0020 and U+007F at both ends.
std::string_view trim_controls(std::string_view s) {
  // The byte is compared as unsigned, so bytes 0x80 and above, which are parts of multi-byte
  // UTF-8, are kept.
  const auto cut = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// AES-128-CBC without OpenSSL's own padding check; PKCS#7 checked here.
std::optional<std::string> decrypt_cbc(std::string_view data, const BootstrapKey& key) {
  if (key.key.size() != 16 || key.iv.size() != 16) return std::nullopt;
  auto ctx = new_ctx();
  if (!ctx) return std::nullopt;
  std::string out(data.size() + 16, '\0');
  int len = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // With OpenSSL's padding off, the final call fails only on a trailing partial block; the padding
  // bytes are checked below instead.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(key.key),
                         bytes_of(key.iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, bytes_of(data), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  if (out.empty()) return std::nullopt;
  const auto n = static_cast<unsigned char>(out.back());
  // PKCS#7 rule: the last byte n must be 1 to 16, and the last n bytes must all equal n. A
  // plaintext ending 03 03 03 loses those three bytes.
  if (n < 1 || n > 16 || n > out.size()) return std::nullopt;
  for (std::size_t i = out.size() - n; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != n) return std::nullopt;
  }
  out.resize(out.size() - n);
  return out;
}

}  // namespace

std::string_view strip_utf8_bom(std::string_view bytes) {
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return bytes;
}

std::string decode_body_bytes(std::string_view text) {
  std::string_view t = text::trim(text);
  // Trims, drops a BOM and trims again; strip_utf8_bom then drops a second BOM before the last
  // trim. So "  BOM BOM x " ends as "x".
  if (t.starts_with(kBom)) t = text::trim(t.substr(kBom.size()));
  return std::string(text::trim(strip_utf8_bom(t)));
}

bool is_clash_yaml(std::string_view text) {
  // Case-insensitive search without a lower-cased copy: every marker starts
  // with "p", so only those places are compared.
  static constexpr std::string_view kMarkers[] = {"proxies:", "proxy-groups:", "proxy-providers:"};
  // OR-ing with 0x20 lower-cases ASCII letters. It is only a cheap prefilter on p[1] and p[2];
  // iequals_ascii does the full match.
  const auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // memchr finds the next "p" and "P" quickly; texts run to megabytes.
  const char* next_lower = begin;
  const char* next_upper = begin;
  // The shortest marker, "proxies:", is 8 bytes, so fewer than 8 bytes left cannot hold a match.
  for (const char* at = begin; at + 8 <= end;) {
    // A cached position is searched again only once the scan has passed it. A null stays null,
    // because that letter no longer occurs.
    if (next_lower != nullptr && next_lower < at) next_lower = static_cast<const char*>(std::memchr(at, 'p', end - at));
    if (next_upper != nullptr && next_upper < at) next_upper = static_cast<const char*>(std::memchr(at, 'P', end - at));
    const char* p = next_lower == nullptr ? next_upper
                    : next_upper == nullptr ? next_lower
                                            : std::min(next_lower, next_upper);
    if (p == nullptr || p + 8 > end) return false;
    if (lower(p[1]) == 'r' && lower(p[2]) == 'o') {
      const std::string_view rest(p, static_cast<std::size_t>(end - p));
      for (std::string_view marker : kMarkers) {
        if (text::iequals_ascii(rest.substr(0, marker.size()), marker)) return true;
      }
    }
    at = p + 1;
  }
  return false;
}

std::optional<std::string> decode_subscription_text(std::string_view text) {
  std::string t = decode_body_bytes(text);
  if (is_clash_yaml(t)) return t;
  return unwrap_base64_layers(t);
}

std::optional<std::string> unwrap_base64_layers(std::string_view normalised) {
  // Each layer's text was tested for YAML when it was made.
  std::string t;
  for (int i = 0; i < kMaxBase64Layers; ++i) {
    // The first round decodes the caller's text directly; later rounds decode the previous layer.
    auto bytes = text::decode_base64_text(i == 0 ? normalised : std::string_view(t));
    if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
    t = decode_body_bytes(*bytes);
    if (is_clash_yaml(t)) return t;
  }
  return std::nullopt;
}

Result<std::string> decrypt_aes256gcm(std::string_view sealed, std::string_view key) {
  if (sealed.size() < kNonceSize + kTagSize || key.size() != 32) return fail("decrypt failed");
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  auto ctx = new_ctx();
  if (!ctx) return fail("decrypt failed");
  std::string out(body.size(), '\0');
  int len = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The first init sets only the cipher, so the nonce length can be set to 12 before the second
  // init supplies the key and nonce.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      (!body.empty() &&
       EVP_DecryptUpdate(ctx.get(), o, &len, bytes_of(body), static_cast<int>(body.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &tail) != 1) {
    return fail("decrypt failed");
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::optional<std::string> open_vq2_envelope(std::string_view text,
                                             const std::vector<std::string>& secrets,
                                             std::string_view identity, std::int64_t now) {
  const std::string_view t = text::trim(text);
  if (t.empty() || secrets.empty()) return std::nullopt;
  if (t.starts_with(kEnvelopeTag)) return open_tagged(t, secrets, identity, now);
  // Untagged form: the whole trimmed text is Base64, and the key is SHA-256 of the trimmed secret
  // alone, with no identity and no expiry.
  auto sealed = text::decode_base64_text(t);
  if (!sealed.ok()) return std::nullopt;
  for (const std::string& secret : secrets) {
    if (auto yaml = yaml_plaintext(decrypt_aes256gcm(*sealed, sha256(text::trim(secret))))) {
      return yaml;
    }
  }
  return std::nullopt;
}

std::string decrypt_builtin_secret(std::string_view text, const BootstrapKey& key) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return {};
  // The first character is checked before the full JSON test, so ordinary Base64 text is not
  // tested as JSON.
  if (starts_like_json(t) && is_json_text(t)) return std::string(t);
  auto b = text::decode_base64_text(t);
  if (!b.ok()) return std::string(t);
  // CBC ciphertext is whole 16-byte blocks; any other length skips to the plain Base64 try.
  if (b->size() % 16 == 0) {
    if (auto plain = decrypt_cbc(*b, key); plain && text::is_valid_utf8(*plain)) {
      const std::string_view p = trim_controls(*plain);
      if (starts_like_json(p) && is_json_text(p)) return std::string(p);
      // The inner layer accepts any JSON, without the '{' or '[' first-character check.
      if (auto inner = text::decode_base64_text(p); inner.ok() && text::is_valid_utf8(*inner)) {
        const std::string_view c = trim_controls(*inner);
        if (is_json_text(c)) return std::string(c);
      }
    }
  }
  // Also reached when the CBC path gives no JSON, so plain Base64 of JSON with a block-sized
  // length still opens.
  if (text::is_valid_utf8(*b)) {
    const std::string_view u = text::trim(*b);
    if (starts_like_json(u) && is_json_text(u)) return std::string(u);
  }
  return std::string(t);
}

}  // namespace zarn::crypto
