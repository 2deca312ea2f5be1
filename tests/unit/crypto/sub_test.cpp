#include "crypto/sub.hpp"

#include <gtest/gtest.h>

#include "text/base64.hpp"

namespace zarn::crypto {
namespace {

// Known answers from make_sub_vectors.sh (python3-cryptography for GCM,
// openssl enc for CBC).
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
constexpr char kIdentity[] = "uuid-1234";
constexpr char kYaml[] = "proxies:\n  - {name: a, type: ss}";
constexpr char kTaggedPayload[] =
    "AAECAwQFBgcICQoLG71978uuRnzmb38at7qs+YGygtq8RL9lvJ7PJSUDxkvvxolzjX6ThmVteyw1OxeNhQ==";
constexpr char kUntaggedPayload[] =
    "AAECAwQFBgcICQoLMZw0OdVA1M5c0T5Nz+WGZF8zyTSdRoje6UuGji7oIXj4OdILsWECF88LQ29R7vtgMw==";
constexpr char kEmptyPayload[] = "AAECAwQFBgcICQoLCdJqN7KdF4U+XocOpQIsQg==";
constexpr char kJsonPayload[] = "AAECAwQFBgcICQoLEO18+MauRmTWbwRq6gmGHzBnopjWF5Rgyt7CuN4=";
constexpr char kCbcRecord[] = "BofJBPjSOm8EYIisIiJHlny1SY/7AlJ5Ja9qj7fT2Nw=";
constexpr char kCbcBase64Record[] = "L3cw0j2XologpfkinohOQfJgnMDhJrGDd+dsF2l5FpJlPLYq7v/dgYV50u3dOWtB";
constexpr char kCbcBadPadding[] = "NUgJOHGLelQ99F1jqpdj7SY4qQNrZuP34tdeGRbvJZY=";
const BootstrapKey kBootstrapKey{"k0k1k2k3k4k5k6k7", "i0i1i2i3i4i5i6i7"};

constexpr std::int64_t kNow = 1'800'000'000;

std::string envelope(std::string_view expiry, std::string_view payload) {
  return "VQ2." + std::string(expiry) + "." + std::string(payload);
}

TEST(SubDecode, BodyNormalisingAndYamlMarkers) {
  EXPECT_EQ(decode_body_bytes("\xEF\xBB\xBF\nproxies: []\n "), "proxies: []");
  EXPECT_EQ(decode_body_bytes(" \xEF\xBB\xBF \xEF\xBB\xBFproxies:"), "proxies:");
  EXPECT_EQ(decode_body_bytes("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");  // only leading marks go
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBFx"), "x");

  struct Case {
    const char* text;
    bool yaml;
  } cases[] = {{"PROXIES:", true},          {"x: 1\nfoo proxy-groups: []", true},
               {"proxy-providers:", true},  {"proxy: a", false},
               {"Proxy Groups", false},     {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_clash_yaml(c.text), c.yaml) << c.text;
}

TEST(SubDecode, NestedBase64Layers) {
  std::string t = kYaml;
  for (int i = 0; i < 3; ++i) t = text::base64_encode(t);
  EXPECT_EQ(decode_subscription_text(t), std::optional<std::string>(kYaml));
  EXPECT_EQ(decode_subscription_text(kYaml), std::optional<std::string>(kYaml));

  std::string nine = kYaml;
  for (int i = 0; i < 9; ++i) nine = text::base64_encode(nine);
  EXPECT_EQ(decode_subscription_text(nine), std::nullopt);
  EXPECT_EQ(decode_subscription_text(text::base64_encode("\xff\xfe proxies:")), std::nullopt);
  EXPECT_EQ(decode_subscription_text("not base64 at all!"), std::nullopt);
}

TEST(SubEnvelope, KnownAnswers) {
  const std::vector<std::string> secrets = {kSecret};
  const auto yaml = std::optional<std::string>(kYaml);
  const auto now = std::to_string(kNow);
  const auto before = std::to_string(kNow - 1);
  struct Case {
    const char* what;
    std::string text;
    std::string identity;
    bool opens;
  } cases[] = {
      {"expiry is this second", envelope(now, kTaggedPayload), kIdentity, true},
      {"expiry far ahead, explicit sign", envelope("+9000000000", kTaggedPayload), kIdentity, true},
      {"expired a second ago", envelope(before, kTaggedPayload), kIdentity, false},
      {"identity trimmed", envelope(now, kTaggedPayload), "  uuid-1234\t", true},
      {"empty identity", envelope(now, kTaggedPayload), "   ", false},
      {"wrong identity", envelope(now, kTaggedPayload), "uuid-1235", false},
      {"two parts only", "VQ2." + now, kIdentity, false},
      {"empty expiry", envelope("", kTaggedPayload), kIdentity, false},
      {"letter in expiry", envelope("17x", kTaggedPayload), kIdentity, false},
      {"lower-case tag is untagged Base64", "vq2." + now + "." + kTaggedPayload, kIdentity, false},
      {"untagged, no identity needed", kUntaggedPayload, "", true},
      {"28 sealed bytes open to an empty text", envelope(now, kEmptyPayload), kIdentity, false},
      {"27 sealed bytes", envelope(now, text::base64_encode(std::string(27, 'a'))), kIdentity, false},
      {"JSON plaintext", envelope(now, kJsonPayload), kIdentity, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_vq2_envelope(c.text, secrets, c.identity, kNow), c.opens ? yaml : std::nullopt) << c.what;
  }
}

TEST(SubEnvelope, FlippedBitsAndSecretLists) {
  auto sealed = *text::base64_decode_strict(kTaggedPayload);
  for (std::size_t i = 0; i < sealed.size(); i += 7) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_EQ(open_vq2_envelope(envelope("9000000000", text::base64_encode(flipped)), {kSecret}, kIdentity, kNow),
              std::nullopt)
        << "byte " << i;
  }
  const std::string text = envelope("9000000000", kTaggedPayload);
  EXPECT_EQ(open_vq2_envelope(text, {"another secret", kSecret}, kIdentity, kNow), std::optional<std::string>(kYaml));
  EXPECT_EQ(open_vq2_envelope(text, {std::string(" ") + kSecret + "\n"}, kIdentity, kNow),
            std::optional<std::string>(kYaml));
  EXPECT_EQ(open_vq2_envelope(text, {}, kIdentity, kNow), std::nullopt);
  EXPECT_FALSE(decrypt_aes256gcm(*text::base64_decode_strict(kEmptyPayload), "short key").ok());
}

TEST(SubBootstrap, RecordForms) {
  const std::string json = R"({"hosts":["panel-a.test"]})";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain JSON, trimmed", "  {\"hosts\":[]} \n", "{\"hosts\":[]}"},
      {"CBC record", kCbcRecord, json},
      {"CBC of Base64 of JSON", kCbcBase64Record, json},
      {"plain Base64 of JSON", text::base64_encode(json), json},
      {"bad padding falls through", std::string(" ") + kCbcBadPadding, kCbcBadPadding},
      {"neither JSON nor Base64", "  hello world!  ", "hello world!"},
      {"empty", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt_builtin_secret(c.in, kBootstrapKey), c.out) << c.what;
  // Without key material only plain and Base64 records open.
  EXPECT_EQ(decrypt_builtin_secret(kCbcRecord, BootstrapKey{}), kCbcRecord);
  EXPECT_EQ(decrypt_builtin_secret(text::base64_encode(json), BootstrapKey{}), json);
}

}  // namespace
}  // namespace zarn::crypto
