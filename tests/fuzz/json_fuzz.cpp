// Fuzz target: strict JSON parsing and the settings record reader. What is
// accepted must write out as valid UTF-8 and read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = json::parse_strict(text);
  if (doc.ok()) {
    const std::string out = json::dump_compact(doc->value);
    if (!text::is_valid_utf8(out)) std::abort();
    auto again = json::parse_strict(out);
    if (!again.ok() || again->value != doc->value || !again->duplicate_keys.empty()) std::abort();
    (void)json::dump_pretty(doc->value);
  } else if (doc.error().empty() || !text::is_valid_utf8(doc.error())) {
    std::abort();
  }

  auto settings = config::decode_helper_settings(text);
  if (settings.ok()) {
    const std::string out = json::dump_pretty(config::helper_settings_json(*settings));
    auto back = config::decode_helper_settings(out);
    if (!back.ok() || !(*back == *settings)) std::abort();
  } else if (settings.error().empty() || !text::is_valid_utf8(settings.error())) {
    std::abort();
  }
  return 0;
}
