#include "config/group_search.hpp"

#include <array>

#include "config/yaml_scalar.hpp"
#include "config/yaml_text.hpp"
#include "text/utf8.hpp"

namespace zarn::config {
namespace {

constexpr std::array<std::string_view, 3> kReservedGroups = {"GLOBAL", "DIRECT", "REJECT"};
constexpr int kMaxFlowDepth = 32;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters that end a plain scalar inside a flow collection.
bool is_flow_indicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Reads flow collections on one line ("{name: A, proxies: [x, y]}"). Every
// parse function returns false when the text is not a complete flow node.
struct FlowReader {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;
  bool alias = false;  // the last scalar() was an alias: its value is not known here

  void blanks() {
    while (i < s.size() && is_blank(s[i])) ++i;
  }

  bool take(char c) {
    blanks();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }

  // A scalar; `plain` tells whether it was unquoted. An alias ("*name",
  // as in "<<: *base") is read over, with `alias` set.
  bool scalar(std::string& out, bool& plain) {
    blanks();
    const std::string_view rest = skip_node_properties(s.substr(i));
    i = s.size() - rest.size();
    alias = !rest.empty() && rest.front() == '*';
    if (alias) {
      std::size_t end = i + 1;
      while (end < s.size() && !is_blank(s[end]) &&
             !is_flow_indicator(s[end])) {
        ++end;
      }
      if (end == i + 1) return false;
      out.clear();
      plain = false;
      i = end;
      return true;
    }
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
      auto quoted = read_quoted_scalar(rest);
      if (!quoted) return false;
      out = std::move(quoted->value);
      i += quoted->end;
      plain = false;
      return true;
    }
    if (!rest.empty() && std::string_view("|>#`@%").find(rest.front()) != std::string_view::npos) {
      return false;
    }
    std::size_t end = i;
    while (end < s.size()) {
      const char c = s[end];
      if (is_flow_indicator(c)) break;
      if (c == ':' && (end + 1 >= s.size() || is_blank(s[end + 1]) ||
                       is_flow_indicator(s[end + 1]))) {
        break;
      }
      if (c == '#' && end > i && is_blank(s[end - 1])) return false;  // comment: not closed here
      ++end;
    }
    std::string_view text = s.substr(i, end - i);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    out.assign(text);
    i = end;
    plain = true;
    return true;
  }

  bool node() {
    blanks();
    if (i < s.size() && s[i] == '[') return sequence(nullptr);
    if (i < s.size() && s[i] == '{') {
      std::optional<std::string> ignored;
      return mapping(ignored);
    }
    std::string text;
    bool plain = false;
    return scalar(text, plain);
  }

  // A flow mapping; `name` gets the value of its "name" key when that is
  // a scalar that reads back as a string, else stays empty.
  bool mapping(std::optional<std::string>& name) {
    if (!take('{') || ++depth > kMaxFlowDepth) return false;
    if (take('}')) return --depth, true;
    for (;;) {
      std::string key;
      bool key_plain = false;
      blanks();
      if (i < s.size() && (s[i] == '[' || s[i] == '{')) return false;
      if (!scalar(key, key_plain) || alias) return false;
      if (take(':')) {
        blanks();
        if (key == "name" && i < s.size() && s[i] != '[' && s[i] != '{') {
          std::string value;
          bool plain = false;
          if (!scalar(value, plain)) return false;
          if (!alias && (!plain || plain_reads_as_string(value))) name = std::move(value);
        } else if (i < s.size() && s[i] != ',' && s[i] != '}') {
          if (!node()) return false;
        }
      }
      if (take('}')) return --depth, true;
      if (!take(',')) return false;
      if (take('}')) return --depth, true;
    }
  }

  // A flow sequence; `names` gets one entry per element (the element's
  // name when it is a mapping that has one).
  bool sequence(std::vector<std::optional<std::string>>* names) {
    if (!take('[') || ++depth > kMaxFlowDepth) return false;
    if (take(']')) return --depth, true;
    for (;;) {
      blanks();
      std::optional<std::string> name;
      if (i < s.size() && s[i] == '{') {
        if (!mapping(name)) return false;
      } else if (!node()) {
        return false;
      }
      if (names != nullptr) names->push_back(std::move(name));
      if (take(']')) return --depth, true;
      if (!take(',')) return false;
      if (take(']')) return --depth, true;
    }
  }

  bool at_end() const { return is_blank_or_comment(s.substr(i)); }
};

int indent_of(std::string_view line) {
  int n = 0;
  while (static_cast<std::size_t>(n) < line.size() && is_blank(line[static_cast<std::size_t>(n)])) ++n;
  return n;
}

void offer(GroupSearch& g, std::string name) {
  if (g.names != nullptr) {
    if (g.only == nullptr || g.only->contains(name)) g.names->insert(std::move(name));
    return;
  }
  if (g.found || is_reserved_group(name) || !is_rule_target(name)) return;
  g.found = true;
  g.name = std::move(name);
}

void commit_pending(GroupSearch& g) {
  if (g.pending) offer(g, std::move(*g.pending));
  g.pending.reset();
}

// Folds or keeps the collected block-scalar lines as YAML does.
std::string block_value(const GroupSearch::Block& b) {
  std::size_t last = b.lines.size();
  while (last > 0 && b.lines[last - 1].empty()) --last;
  std::string out;
  bool prev_plain = false;  // previous content line was folded text
  std::size_t breaks = 0;
  for (std::size_t k = 0; k < last; ++k) {
    const std::string& line = b.lines[k];
    if (line.empty()) {
      ++breaks;
      continue;
    }
    const bool plain = !is_blank(line.front());
    if (k == breaks) {
      out.append(breaks, '\n');  // leading empty lines
    } else if (b.folded && prev_plain && plain && breaks == 0) {
      out += ' ';
    } else {
      out.append(b.folded && prev_plain && plain ? breaks : breaks + 1, '\n');
    }
    breaks = 0;
    out += line;
    prev_plain = plain;
  }
  if (b.chomp == '-' || last == 0) return out;
  out += '\n';
  if (b.chomp == '+') out.append(b.lines.size() - last, '\n');
  return out;
}

void finish_block(GroupSearch& g) {
  g.block.active = false;
  offer(g, block_value(g.block));
  g.block.lines.clear();
}

// A content line of the block scalar; false when the line ends it.
bool take_block_line(GroupSearch& g, std::string_view line) {
  GroupSearch::Block& b = g.block;
  if (line.find_first_not_of(' ') == std::string_view::npos) {
    b.lines.emplace_back();
    return true;
  }
  const int indent = static_cast<int>(line.find_first_not_of(' '));
  if (b.indent == 0) {
    if (indent <= b.parent) return false;
    b.indent = indent;
  }
  if (indent < b.indent) return false;
  b.lines.emplace_back(line.substr(static_cast<std::size_t>(b.indent)));
  return true;
}

// "|", ">", with chomping and indentation indicators, then a comment.
bool start_block(GroupSearch& g, std::string_view header, int key_col) {
  GroupSearch::Block b;
  b.folded = header.front() == '>';
  b.parent = key_col;
  std::size_t i = 1;
  for (int k = 0; k < 2 && i < header.size(); ++k, ++i) {
    const char c = header[i];
    if ((c == '-' || c == '+') && b.chomp == ' ') {
      b.chomp = c;
    } else if (c >= '1' && c <= '9' && b.indent == 0) {
      b.indent = key_col + (c - '0');
    } else {
      break;
    }
  }
  if (i < header.size() && !is_blank(header[i])) return false;
  if (!is_blank_or_comment(header.substr(i))) return false;
  b.active = true;
  g.block = std::move(b);
  return true;
}

// The value after "name:" of a block item whose keys sit at `key_col`.
void read_name_value(GroupSearch& g, std::string_view value, int key_col) {
  g.key_col = -1;  // one name per group
  const std::string_view v = skip_node_properties(value);
  if (v.empty() || v.front() == '#') return;  // on the next lines: not read
  if (v.front() == '|' || v.front() == '>') {
    (void)start_block(g, v, key_col);
    return;
  }
  if (v.front() == '\'' || v.front() == '"') {
    auto quoted = read_quoted_scalar(v);
    if (quoted && is_blank_or_comment(v.substr(quoted->end))) offer(g, std::move(quoted->value));
    return;
  }
  const std::string_view plain = strip_plain_comment(v);
  if (plain_reads_as_string(plain)) {
    g.pending = std::string(plain);
    g.key_col = key_col;  // a deeper next line would continue the name
  }
}

void read_item_key(GroupSearch& g, std::string_view text, int col) {
  const auto key = read_mapping_key(text);
  if (!key || key->key != "name") return;
  read_name_value(g, text.substr(key->value_at), col);
}

// False when `text` cannot hold a name the search gathers: with `only`
// set, none of those names stands in it as written. (One spelled with
// escapes is missed; the caller then reads the file as YAML.)
bool may_hold_wanted(const GroupSearch& g, std::string_view text) {
  if (g.names == nullptr || g.only == nullptr) return true;
  for (const std::string& name : *g.only) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// False for a key line that plainly starts with another key than "name"
// (a quoted key or one with an anchor or tag is read in full).
bool may_be_name_key(std::string_view content) {
  const unsigned char c = content.empty() ? 0 : static_cast<unsigned char>(content.front());
  const bool plain_start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return !plain_start || content.starts_with("name");
}

void start_item(GroupSearch& g, std::string_view line, int dash) {
  g.key_col = -1;
  std::size_t c = static_cast<std::size_t>(dash) + 1;
  while (c < line.size() && is_blank(line[c])) ++c;
  const std::string_view content = line.substr(c);
  const std::string_view node = skip_node_properties(content);
  if (!node.empty() && node.front() == '{') {
    if (!may_hold_wanted(g, node)) return;
    FlowReader reader{node};
    std::optional<std::string> name;
    if (reader.mapping(name) && reader.at_end() && name) offer(g, std::move(*name));
    return;
  }
  if (!read_mapping_key(node)) return;  // a scalar or a nested list: no name
  g.key_col = static_cast<int>(c);
  read_item_key(g, node, g.key_col);
}

}  // namespace

bool is_rule_target(std::string_view name) {
  // The core splits a rule at every comma and trims spaces off each field.
  return !name.empty() && name.find(',') == std::string_view::npos && name.front() != ' ' &&
         name.back() != ' ';
}

bool is_reserved_group(std::string_view name) {
  for (std::string_view reserved : kReservedGroups) {
    if (text::iequals_ascii(name, reserved)) return true;
  }
  return false;
}

void feed_group_search(GroupSearch& g, std::string_view line) {
  if (g.found) return;
  if (g.block.active) {
    if (take_block_line(g, line)) return;
    finish_block(g);
    if (g.found) return;
  }
  if (g.pending && !is_blank_or_comment(line)) {
    // A deeper line continues a plain name over several lines: not read.
    if (indent_of(line) > g.key_col && is_block_line(line)) {
      g.pending.reset();
      g.key_col = -1;
      return;
    }
    commit_pending(g);
    if (g.found) return;
  }
  if (!is_block_line(line)) {
    g.in_groups = false;
    g.item_indent = -1;
    g.key_col = -1;
    const auto key = read_mapping_key(line);
    if (!key || key->key != g.section) return;
    g.in_groups = true;
    const std::string_view rest = skip_node_properties(line.substr(key->value_at));
    if (rest.empty() || rest.front() != '[') return;
    FlowReader reader{rest};
    std::vector<std::optional<std::string>> names;
    if (!reader.sequence(&names) || !reader.at_end()) return;
    for (auto& name : names) {
      if (name) offer(g, std::move(*name));
    }
    return;
  }
  if (!g.in_groups || is_blank_or_comment(line)) return;
  const int indent = indent_of(line);
  const std::string_view content = line.substr(static_cast<std::size_t>(indent));
  if (content == "-" || content.starts_with("- ") || content.starts_with("-\t")) {
    if (g.item_indent < 0) g.item_indent = indent;
    if (indent == g.item_indent) start_item(g, line, indent);
    return;  // deeper: a list inside the group
  }
  if (g.item_indent < 0) {
    g.in_groups = false;  // a mapping, not a list of groups
    return;
  }
  if (g.key_col >= 0 && indent == g.key_col && may_be_name_key(content) &&
      may_hold_wanted(g, content)) {
    read_item_key(g, content, indent);
  }
}

void finish_group_search(GroupSearch& g) {
  if (g.found) return;
  if (g.block.active) finish_block(g);
  commit_pending(g);
}

}  // namespace zarn::config
