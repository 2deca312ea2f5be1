// Fuzz target: strict JSON parsing and the settings record reader. What is
// accepted must write out as valid UTF-8 and read back as the same value.
// The reader fed in pieces must accept what the whole-text reader accepts
// (cut at a place the input picks), and so must the controller table reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"
#include "proxy/proxy_table.hpp"
#include "text/json.hpp"
#include "text/json_push.hpp"
#include "text/utf8.hpp"

namespace {

// Events of the pieces reader, only counted: acceptance is what is compared.
struct Counting final : zarn::json::PushHandler {
  bool null() override { return ++events > 0; }
  bool boolean(bool) override { return ++events > 0; }
  bool number_integer(std::int64_t) override { return ++events > 0; }
  bool number_unsigned(std::uint64_t) override { return ++events > 0; }
  bool number_float(double) override { return ++events > 0; }
  bool string(std::string&) override { return ++events > 0; }
  bool key(std::string&) override { return ++events > 0; }
  bool start_object() override { return ++events > 0; }
  bool end_object() override { return ++events > 0; }
  bool start_array() override { return ++events > 0; }
  bool end_array() override { return ++events > 0; }
  std::optional<std::size_t> text_room(bool) override { return std::size_t{1} << 20; }
  bool text_too_long() override { return true; }
  std::size_t events = 0;
};

// Whether the pieces reader takes `text` cut at `cut`; a number longer
// than it reads counts as a refusal of its own (the whole-text reader has
// no such limit).
std::optional<bool> pieces_accept(std::string_view text, std::size_t cut) {
  Counting events;
  zarn::json::PushParser parser(events);
  auto r = parser.feed(text.substr(0, cut));
  if (r.ok()) r = parser.feed(text.substr(cut));
  if (r.ok()) r = parser.finish();
  if (!r.ok() && r.error().find("数字过长") != std::string::npos) return std::nullopt;
  if (!r.ok() && (r.error().empty() || !zarn::text::is_valid_utf8(r.error()))) std::abort();
  return r.ok();
}

}  // namespace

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

  // The whole-text reader also refuses a text whose repeated keys' paths
  // pass its cap; the pieces reader keeps no such paths.
  const bool duplicate_cap = !doc.ok() && doc.error().find("重复键的路径") != std::string::npos;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto accepted = pieces_accept(text, cut);
  if (accepted && !duplicate_cap && *accepted != doc.ok()) std::abort();
  auto table = proxy::read_proxy_table(text, std::size_t{1} << 20, std::size_t{16} << 20);
  if (table.ok() && accepted && !*accepted) std::abort();
  if (!table.ok() && (table.error().empty() || !text::is_valid_utf8(table.error()))) std::abort();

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
