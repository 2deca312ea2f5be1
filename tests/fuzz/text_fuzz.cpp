// Fuzz target: the UTF-8 helpers and strict Base64. Checks the promises of
// each function (valid output, sub-views of the input, exact round trips).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::text;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const bool valid = is_valid_utf8(s);
  if (valid == utf8_error(s).has_value()) std::abort();

  const std::string lossy = lossy_utf8(s);
  if (!is_valid_utf8(lossy) || (valid && lossy != s)) std::abort();

  const std::string_view t = trim(s);
  if (!inside(t, s) || trim(t) != t) std::abort();

  std::size_t line_bytes = 0;
  for (std::string_view line : lines(s)) {
    if (!inside(line, s) || line.find('\n') != std::string_view::npos) std::abort();
    line_bytes += line.size();
  }
  if (line_bytes > s.size()) std::abort();

  const std::string quoted = debug_quote(s);
  if (!is_valid_utf8(quoted) || quoted.size() < 2) std::abort();
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }

  if (!iequals_ascii(s, to_lower_ascii(s))) std::abort();

  // The strict decoder accepts exactly what the encoder writes.
  auto decoded = base64_decode_strict(s);
  if (decoded.ok() ? base64_encode(*decoded) != s : decoded.error().empty()) std::abort();
  auto round = base64_decode_strict(base64_encode(s));
  if (!round.ok() || *round != s) std::abort();
  return 0;
}
