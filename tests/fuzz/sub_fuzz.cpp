// Fuzz target: the subscription line decoding chain (normalising, nested
// Base64, the envelope with a fixed secret and identity), the bootstrap
// record opener and the OssConfig reader. Nothing may crash, hang or
// return text that is not UTF-8; what opens must be Clash YAML.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/subscription.hpp"
#include "crypto/sub.hpp"
#include "text/utf8.hpp"
#include "v2board/oss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kSecrets = {"0123456789abcdef0123456789abcdef"};
  static const crypto::BootstrapKey kKey{"k0k1k2k3k4k5k6k7", "i0i1i2i3i4i5i6i7"};

  if (auto body = auth::decode_line_body(text, kSecrets, "uuid-1234")) {
    if (!crypto::is_clash_yaml(*body) || !text::is_valid_utf8(*body)) std::abort();
  }
  if (auto nested = crypto::decode_subscription_text(text)) {
    if (!crypto::is_clash_yaml(*nested)) std::abort();
  }
  const std::string opened = crypto::decrypt_builtin_secret(text, kKey);
  if (opened.size() > text.size()) std::abort();  // opening never grows the text
  auto record = v2board::read_oss_config(opened);
  if (record.ok()) {
    for (const auto& h : record->hosts) (void)v2board::probe_addresses(h);
  } else if (record.error().empty()) {
    std::abort();
  }
  (void)v2board::doh_txt_text(text);
  (void)auth::subscription_lines(text, "https://panel.test/api/v1");
  return 0;
}
