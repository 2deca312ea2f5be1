// The double-quoting writer of yaml.hpp: user text and JSON values put into
// YAML so that they read back as exactly what they were.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::yaml {

using json::OrderedJson;

std::string quote(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string fixed = text::is_valid_utf8(raw) ? std::string() : text::lossy_utf8(raw);
  const std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls U+0080..U+009F (U+0085 is a YAML line break).
      const auto c = static_cast<unsigned char>(s[i + 1]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (b == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (b == 0xEF && i + 2 < s.size() &&
               ((s[i + 1] == '\xBB' && s[i + 2] == '\xBF') ||
                (s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')))) {
      out += s[i + 1] == '\xBB' ? "\\uFEFF" : (s[i + 2] == '\xBE' ? "\\uFFFE" : "\\uFFFF");
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

namespace {

// Shortest text that reads back as the same double, in a form every YAML
// reader types as a float: a mantissa with a dot and a signed exponent.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, ec == std::errc() ? p : buf);
  const std::size_t e = s.find('e');
  if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
  return s;
}

}  // namespace

void write_flow(const OrderedJson& v, std::string& out) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      out += "null";
      break;
    case OrderedJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case OrderedJson::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case OrderedJson::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case OrderedJson::value_t::number_float:
      out += float_text(v.get<double>());
      break;
    case OrderedJson::value_t::string:
      out += quote(v.get_ref<const std::string&>());
      break;
    case OrderedJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_flow(item, out);
      }
      out += ']';
      break;
    }
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote(key);
        out += ": ";
        write_flow(item, out);
      }
      out += '}';
      break;
    }
    default:
      out += "null";  // binary and discarded values never come from JSON text
  }
}

}  // namespace zarn::yaml
