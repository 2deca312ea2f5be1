/*
 * Edits the core configuration as a vector of text lines rather than a parsed tree.
 * split_config_lines and join_config_lines convert between the whole text and lines.
 * insert_into_section finds a top-level header by its text, refuses a header that carries an
 * inline value, and inserts items under it with the indentation item_indent takes from the
 * section's first entry. drop_geoip_rules filters a whole text line by line on its own.
 */
#include "config/yaml_text.hpp"

#include "text/utf8.hpp"

namespace zarn::config {
namespace {

bool is_top_level(std::string_view line) {
  return line.empty() || (line.front() != ' ' && line.front() != '\t');
}

// Indentation for new items: that of the first entry when it is a sequence
// item ("-" after white space, possibly at column 0), otherwise two spaces.
std::size_t item_indent(const std::vector<std::string>& lines, std::size_t header) {
  // Blank and comment lines are skipped, and the first real line decides. For "  - a" the indent
  // is 2, and for "- a" it is 0, so new items line up with existing ones.
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    const std::string_view trimmed = trim_line(lines[i]);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::string_view rest = trim_line_start(lines[i]);
    if (rest.front() != '-') return 2;
    // Characters, not bytes: white space beyond ASCII is rare but legal.
    std::size_t count = 0;
    for (char c : std::string_view(lines[i]).substr(0, lines[i].size() - rest.size())) {
      // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), giving one per
      // character.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
  }
  return 2;
}

}  // namespace

std::string_view trim_line(std::string_view s) { return text::trim(s); }

std::string_view trim_line_start(std::string_view s) {
  const std::string_view t = trim_line(s);
  if (t.empty()) return {};
  // Uses the trimmed view's position inside s, so only the front is cut and the trailing blanks
  // stay.
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view trim_line_end(std::string_view s) {
  const std::string_view t = trim_line(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_block_line(std::string_view line) {
  if (line.empty()) return true;
  switch (line.front()) {
    case ' ':
    case '\t':
    case '#':
      return true;
    case '-':
      // "-" alone or followed by a blank is an item; "-x" at column 0 is not a block line.
      return line.size() == 1 || line[1] == ' ' || line[1] == '\t';
    default:
      return false;
  }
}

std::vector<std::string> split_config_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text::lines(text)) out.emplace_back(line);
  return out;
}

std::string join_config_lines(std::span<const std::string> lines) {
  std::size_t size = 0;
  // Reserves one byte beyond each line's text, one more than the separators need.
  for (const std::string& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool insert_into_section(std::vector<std::string>& lines, std::string_view name,
                         std::span<const std::string> items) {
  const std::string header = std::string(name) + ":";
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_top_level(lines[i])) continue;
    // This is a prefix match after trimming the end, so "rules: []" and "rules: # c" also match;
    // the inline-value check below tells them apart.
    if (trim_line_end(lines[i]).starts_with(header)) {
      at = i;
      break;
    }
  }

  // A missing section is appended at the end with a fixed two-space indent.
  if (at == lines.size()) {
    lines.push_back(header);
    for (const std::string& item : items) lines.push_back("  " + item);
    return true;
  }

  // "proxy-groups: []" and the like: an inline value we do not rewrite.
  const std::string_view rest = trim_line(std::string_view(lines[at]).substr(header.size()));
  // Nothing after the colon but a comment marks a block section that can take items.
  if (!rest.empty() && rest.front() != '#') return false;

  const std::string indent(item_indent(lines, at), ' ');
  std::vector<std::string> indented;
  indented.reserve(items.size());
  for (const std::string& item : items) indented.push_back(indent + item);
  // The items go directly after the header, ahead of existing entries, in the order given.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1,
               std::make_move_iterator(indented.begin()),
               std::make_move_iterator(indented.end()));
  return true;
}

std::string drop_geoip_rules(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : text::lines(text)) {
    std::string_view rule = trim_line(line);
    while (!rule.empty() && rule.front() == '-') rule.remove_prefix(1);
    rule = trim_line(rule);
    if (rule.starts_with("GEOIP,") || rule.starts_with("'GEOIP,") ||
        rule.starts_with("\"GEOIP,")) {
      continue;
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace zarn::config
