/*
 * Finds and writes the comment line that records groups awaiting nodes. find_waiting_lines walks
 * the text one line at a time and skips marker lines that fall inside a root YAML entry. It parses
 * the rest with read_list as a strict JSON array and drops lines that do not parse in full.
 * waiting_line writes the same format, so its output reads back through read_list.
 */
#include "proxy/waiting_groups.hpp"

#include <algorithm>
#include <optional>

#include "text/json.hpp"

namespace zarn::proxy {

namespace {

constexpr std::string_view kMarker = "#zarn-helper:groups-awaiting-nodes ";

// The groups a marked line's list names, or nullopt when it is not one.
std::optional<std::vector<WaitingGroup>> read_list(std::string_view payload) {
  auto doc = json::parse_strict(payload);
  if (!doc.ok() || !doc->value.is_array()) return std::nullopt;
  std::vector<WaitingGroup> groups;
  groups.reserve(doc->value.size());
  for (const json::Json& item : doc->value) {
    // Each item must be an object with exactly the keys group, at and placeholder, of the right
    // types; a single bad item rejects the whole line.
    if (!item.is_object() || item.size() != 3) return std::nullopt;
    const auto group = item.find("group");
    const auto at = item.find("at");
    const auto placeholder = item.find("placeholder");
    if (group == item.end() || !group->is_string() || at == item.end() ||
        !at->is_number_unsigned() || placeholder == item.end() || !placeholder->is_boolean()) {
      return std::nullopt;
    }
    groups.push_back({group->get<std::string>(), at->get<std::size_t>(), placeholder->get<bool>()});
  }
  return groups;
}

}  // namespace

std::vector<WaitingLine> find_waiting_lines(std::string_view text,
                                            const std::vector<yaml::RootEntry>& entries) {
  std::vector<WaitingLine> found;
  // Lines and entries both advance in text order, so this index only moves forward and the scan
  // stays linear.
  std::size_t entry = 0;  // entries are in text order
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (line.starts_with(kMarker)) {
      while (entry < entries.size() && entries[entry].end <= begin) ++entry;
      // The line is inside an entry when the first entry not yet passed starts at or before it.
      const bool inside = entry < entries.size() && entries[entry].begin <= begin;
      // On a CRLF line the \r is dropped both before parsing and from the recorded end.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!inside) {
        if (auto groups = read_list(line.substr(kMarker.size()))) {
          found.push_back({begin, begin + line.size(), std::move(*groups)});
        }
      }
    }
    // After the last line, end equals text.size(), so begin passes the end and the loop stops.
    begin = end + 1;
  }
  return found;
}

std::string waiting_line(const std::vector<WaitingGroup>& groups) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const WaitingGroup& g : groups) {
    list.push_back({{"group", g.group}, {"at", g.at}, {"placeholder", g.placeholder}});
  }
  // The -1 indent gives one compact line, ensure_ascii escapes every non-ASCII character, and
  // invalid UTF-8 is replaced rather than thrown on.
  return std::string(kMarker) +
         list.dump(-1, ' ', true, json::OrderedJson::error_handler_t::replace);
}

}  // namespace zarn::proxy
