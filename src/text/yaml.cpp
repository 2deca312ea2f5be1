#include "text/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "text/utf8.hpp"
#include "text/yaml_anchors.hpp"

namespace zarn::yaml {

namespace {

using json::OrderedJson;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string_view cstr(const yaml_char_t* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

// libyaml's marks count characters; the splice needs byte offsets. Marks
// asked for lie close together, so the walk moves on (or back) from where
// the last one ended.
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text) : text_(text) {
    if (text.starts_with("\xEF\xBB\xBF")) bom_ = 3;  // skipped by libyaml, not counted
    byte_ = bom_;
  }
  std::size_t at(std::size_t char_index) {
    while (char_ > char_index && byte_ > bom_) {
      --byte_;
      while (byte_ > bom_ && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
      --char_;
    }
    while (char_ < char_index && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) {
        ++byte_;
      }
      ++char_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t bom_ = 0;
  std::size_t char_ = 0;
  std::size_t byte_ = 0;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

OrderedJson float_value(std::string_view s) {
  const std::string copy(s);
  return OrderedJson(std::strtod(copy.c_str(), nullptr));
}

// What add() gets for one finished node besides its value.
struct NodeInfo {
  std::uint64_t plain = kPlainValueBytes;  // its length written out plainly
  std::uint64_t values = 1;                // the values it holds, itself included
  int depth = 0;
  std::string_view anchor;
  bool keep = false;          // its anchor is kept for aliases (AnchorStore)
  std::size_t log_begin = 0;  // then: where its events start in the store
  std::size_t name_at = 0;    // and where the text writes its name
  bool scalar = false;        // a scalar, or an alias of one: may be a key
  std::string_view key_text;  // its text as a key (scalars)
  bool merge_key = false;     // a plain, untagged "<<"
  bool alias = false;
  bool flow = false;
  bool empty = false;          // an empty plain scalar: an absent value
  std::size_t begin_char = 0;  // marks, in characters
  std::size_t end_char = 0;
  std::size_t column = 0;
  std::size_t line = 0;
};

// What a span pattern's wildcards matched on the way to a node.
struct Star {
  std::size_t index = 0;  // the sequence index "*" matched
  std::string key;        // the mapping key kAnyKey matched
};

// One open sequence or mapping.
struct Frame {
  OrderedJson value;
  bool is_map = false;
  bool flow = false;
  bool skip = false;        // parsed, not kept
  bool skip_value = false;  // mapping: the pending key's value is not kept
  bool merge_value = false; // mapping: the pending key is "<<"
  bool merged = false;      // mapping: had its "<<" key
  std::string anchor;
  bool keep = false;               // its anchor is kept for aliases
  std::size_t log_begin = 0;       // then: where its events start
  std::size_t name_at = 0;         // and where the text writes its name
  std::optional<std::string> key;  // mapping: the key waiting for its value
  std::size_t key_end_char = 0;    // mapping: where that key ends
  std::size_t items = 0;           // sequence: items so far
  std::uint64_t plain = kPlainValueBytes;
  std::uint64_t values = 1;
  int depth = 1;  // levels below and including this frame
  const std::vector<std::string>* keep_only = nullptr;  // item_keys of this mapping
  const std::function<Result<void>(OrderedJson&&)>* sink = nullptr;  // sequence: item_sinks
  std::vector<OrderedJson> merges;  // "<<" sources, in order
  std::uint32_t patterns = 0;       // span patterns this frame's path matches so far
  Star star;                        // what the patterns' wildcards matched on the way
  std::size_t begin_char = 0;
  std::size_t column = 0;
};

class Builder {
 public:
  Builder(std::string_view text, const ReadOptions& options)
      : offsets_(text),
        anchor_offsets_(text),
        text_(text),
        options_(options),
        marks_(text),
        anchors_(text),
        budget_(text.size(), options.expand_limit, marks_.mark_bound()) {}

  Result<Document> run();
  /// The read failed because of what anchors and aliases expand to.
  bool over_budget() const { return budget_.exceeded(); }

 private:
  Result<void> on_event(const yaml_event_t& e);
  Result<void> open(bool is_map, bool flow, std::string_view anchor, const yaml_mark_t& start);
  // `as_alias`: the frame is an alias's value read again, and ends as that
  // alias.
  Result<void> close(const yaml_mark_t& end, const NodeInfo* as_alias = nullptr);
  Result<void> scalar(std::string_view value, bool typed, const NodeInfo& info);
  Result<void> alias(const yaml_event_t& e);
  // The kept anchor's value read again in the alias's place.
  Result<void> replay(const KeptAnchor& anchor, const NodeInfo& info, const yaml_event_t& e);
  // What the alias of a kept anchor adds in its place, before it is read.
  NodeInfo alias_info(const KeptAnchor& anchor, const yaml_event_t& e) const;
  Result<void> add(OrderedJson value, const NodeInfo& info);
  bool parent_skips() const {
    return !stack_.empty() && (stack_.back().skip || stack_.back().skip_value);
  }
  bool keeps_root_key(std::string_view key) const;
  const std::vector<std::string>* item_filter() const;
  bool at_root_map() const { return stack_.size() == 1 && stack_.back().is_map; }
  std::size_t after_colon(std::size_t pos) const;
  // Patterns matched by a child of the top frame (its key or next index).
  std::uint32_t child_patterns(Star& star) const;
  void record_span(std::uint32_t patterns, const Star& star, const NodeInfo& info);
  std::size_t bytes(std::size_t char_index) { return offsets_.at(char_index); }
  // Whether the anchor `name` of a node whose properties start at character
  // `start` is kept, and then where its name is.
  bool keeps_anchor(std::string_view name, std::size_t start, std::size_t& name_at);

  ByteOffsets offsets_;
  ByteOffsets anchor_offsets_;  // its own walk: anchors come in text order, spans do not
  std::string_view text_;
  const ReadOptions& options_;
  std::vector<Frame> stack_;
  TextMarks marks_;
  AnchorStore anchors_;
  int recording_ = 0;  // open collections whose anchor is kept: events go to the store
  int replaying_ = 0;  // events come from the store, not the text: an alias read again
  ExpansionBudget budget_;
  int documents_ = 0;
  bool have_root_ = false;
  Document doc_;
  // Character index past the last content seen (marks are in characters;
  // they become bytes only where a span needs them).
  std::size_t last_end_ = 0;
};

Result<Document> Builder::run() {
  if (options_.spans.size() > 32) return fail("YAML 位置请求过多");
  if (text_.size() > kMaxReadText) return fail("YAML 文本过长");
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return fail("YAML 解析器初始化失败");
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      std::string problem = parser.problem != nullptr ? parser.problem : "无法解析";
      if (parser.context != nullptr) problem = std::string(parser.context) + ", " + problem;
      return fail("第 " + std::to_string(parser.problem_mark.line + 1) + " 行第 " +
                  std::to_string(parser.problem_mark.column + 1) + " 列: " + problem);
    }
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> event_guard(&event, yaml_event_delete);
    if (event.type == YAML_STREAM_START_EVENT &&
        event.data.stream_start.encoding != YAML_UTF8_ENCODING &&
        event.data.stream_start.encoding != YAML_ANY_ENCODING) {
      return fail("只支持 UTF-8 编码的 YAML");
    }
    if (event.type == YAML_STREAM_END_EVENT) break;
    if (auto r = on_event(event); !r.ok()) return fail(r.error());
  }
  if (auto r = budget_.finish(); !r.ok()) return fail(r.error());
  if (!have_root_) doc_.root = nullptr;
  return std::move(doc_);
}

Result<void> Builder::on_event(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_DOCUMENT_START_EVENT:
      if (++documents_ > 1) return fail("YAML 含有多个文档");
      return {};
    case YAML_SEQUENCE_START_EVENT:
      return open(false, e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                  cstr(e.data.sequence_start.anchor), e.start_mark);
    case YAML_MAPPING_START_EVENT:
      return open(true, e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                  cstr(e.data.mapping_start.anchor), e.start_mark);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return close(e.end_mark);
    case YAML_SCALAR_EVENT: {
      const auto& s = e.data.scalar;
      const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
      const std::string_view tag = cstr(s.tag);
      const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
      const bool typed = plain && tag != kStrTag && tag != "!";
      budget_.read_value();
      NodeInfo info;
      info.plain = kPlainValueBytes + value.size();
      info.anchor = cstr(s.anchor);
      info.scalar = true;
      info.key_text = value;
      info.merge_key = plain && tag.empty() && value == "<<";
      // An empty plain scalar is an absent value: its marks point at
      // whatever follows, so it does not move the content end.
      info.empty = typed && value.empty();
      info.begin_char = e.start_mark.index;
      info.end_char = e.end_mark.index;
      info.column = e.start_mark.column;
      info.line = e.start_mark.line;
      if (!info.empty) last_end_ = e.end_mark.index;
      if (!info.anchor.empty()) {
        budget_.anchor_mark(info.anchor.size());
        info.keep = keeps_anchor(info.anchor, e.start_mark.index, info.name_at);
      }
      if (info.keep || recording_ > 0) {
        info.log_begin = anchors_.position();
        anchors_.scalar(value, typed, info.merge_key);
      }
      return scalar(value, typed, info);
    }
    case YAML_ALIAS_EVENT:
      return alias(e);
    default:
      return {};
  }
}

Result<void> Builder::open(bool is_map, bool flow, std::string_view anchor,
                           const yaml_mark_t& start) {
  if (static_cast<int>(stack_.size()) >= kMaxDepth) return fail("YAML 嵌套层数超出上限");
  if (!stack_.empty() && stack_.back().is_map && !stack_.back().key) {
    return fail("第 " + std::to_string(start.line + 1) + " 行: 不支持以集合作为 YAML 键");
  }
  Frame f;
  f.is_map = is_map;
  f.flow = flow;
  if (replaying_ == 0) {
    budget_.read_value();
    if (!anchor.empty()) {
      budget_.anchor_mark(anchor.size());
      f.anchor = std::string(anchor);
      f.keep = keeps_anchor(anchor, start.index, f.name_at);
    }
    if (f.keep || recording_ > 0) {
      f.log_begin = anchors_.position();
      anchors_.open(is_map, flow);
    }
    if (f.keep) ++recording_;
  }
  // Anchored or not, a value nobody keeps is only checked: an alias of it
  // is read again from the anchor store.
  f.skip = parent_skips();
  f.begin_char = start.index;
  f.column = start.column;
  if (stack_.empty()) {
    f.patterns = options_.spans.empty() ? 0u : ~0u;
  } else if (replaying_ == 0) {
    // An alias's value read again has no place of its own in the text.
    f.patterns = child_patterns(f.star);
  }
  if (is_map && !f.skip) f.keep_only = item_filter();
  if (!is_map && !f.skip && stack_.size() == 1 && stack_[0].is_map && stack_[0].key) {
    for (const auto& [root_key, sink] : options_.item_sinks) {
      if (root_key == *stack_[0].key) f.sink = &sink;
    }
  }
  if (!f.skip) f.value = is_map ? OrderedJson::object() : OrderedJson::array();
  if (stack_.empty() && is_map) doc_.root_is_mapping = true;
  stack_.push_back(std::move(f));
  return {};
}

Result<void> Builder::close(const yaml_mark_t& end, const NodeInfo* as_alias) {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (f.flow) last_end_ = end.index;
  if (recording_ > 0 && replaying_ == 0) anchors_.close();
  if (f.keep) --recording_;
  // Merged keys go under the explicit ones; earlier sources win.
  for (OrderedJson& source : f.merges) {
    for (auto& [key, value] : source.items()) {
      if (f.keep_only != nullptr &&
          std::find(f.keep_only->begin(), f.keep_only->end(), key) == f.keep_only->end()) {
        continue;
      }
      if (!f.value.contains(key)) f.value[key] = std::move(value);
    }
  }
  if (as_alias != nullptr) return add(std::move(f.value), *as_alias);
  NodeInfo info;
  info.plain = f.plain;
  info.values = f.values;
  info.depth = f.depth;
  info.anchor = f.anchor;
  info.keep = f.keep;
  info.log_begin = f.log_begin;
  info.name_at = f.name_at;
  info.flow = f.flow;
  info.begin_char = f.begin_char;
  info.end_char = last_end_;
  info.column = f.column;
  return add(std::move(f.value), info);
}

bool Builder::keeps_anchor(std::string_view name, std::size_t start, std::size_t& name_at) {
  if (!marks_.may_alias(name)) return false;
  // The properties come first: libyaml's name is the text's own.
  name_at = find_anchor_name(text_, anchor_offsets_.at(start), name);
  return name_at != std::string_view::npos;
}

Result<void> Builder::scalar(std::string_view value, bool typed, const NodeInfo& info) {
  if (parent_skips()) return add(nullptr, info);
  OrderedJson v;
  if (!typed) {
    v = std::string(value);
  } else if (options_.plain_text) {
    v = is_null_word(value) ? OrderedJson(nullptr) : OrderedJson(std::string(value));
  } else {
    v = type_plain_scalar(value);
  }
  return add(std::move(v), info);
}

NodeInfo Builder::alias_info(const KeptAnchor& anchor, const yaml_event_t& e) const {
  NodeInfo info;
  info.scalar = anchor.scalar;
  if (info.scalar) {
    std::size_t pos = anchor.begin;
    info.key_text = anchors_.next(pos).text;
  }
  info.alias = true;
  info.begin_char = e.start_mark.index;
  info.end_char = e.end_mark.index;
  info.column = e.start_mark.column;
  info.line = e.start_mark.line;
  // Counted alike whether kept or not, so every reader counts the same.
  info.plain = anchor.plain;
  info.values = 1 + anchor.values;
  info.depth = anchor.depth;
  return info;
}

Result<void> Builder::alias(const yaml_event_t& e) {
  last_end_ = e.end_mark.index;
  const std::string_view name = cstr(e.data.alias.anchor);
  const auto index = anchors_.find(name);
  // As the core reads it, an anchor names its node from where it is
  // written: an alias inside that node's own value names the node itself,
  // which the core refuses.
  for (const Frame& f : stack_) {
    if (f.keep && f.anchor == name && (!index || f.log_begin > anchors_.at(*index).begin)) {
      return fail("第 " + std::to_string(e.start_mark.line + 1) + " 行: 别名 *" + std::string(name) +
                  " 在锚点 &" + std::string(name) + " 自己的值里");
    }
  }
  if (!index) {
    return fail("第 " + std::to_string(e.start_mark.line + 1) + " 行: 未定义的别名 *" + std::string(name));
  }
  const KeptAnchor anchor = anchors_.at(*index);
  // Written out, the value's text takes the place of "*name" (the
  // separator beside it is the one its plain size counts); a mapping
  // merged with "<<" also loses its brackets and the "<<" key with its
  // ": ".
  std::uint64_t replaced = e.end_mark.index - e.start_mark.index + kPlainValueBytes;
  if (!stack_.empty() && stack_.back().merge_value && anchor.mapping) {
    replaced += 2 + kPlainValueBytes + kPlainValueBytes;  // "<<", ": ", "{}"
  }
  if (auto r = budget_.alias(anchor.plain, anchor.values, replaced); !r.ok()) return r;
  if (static_cast<int>(stack_.size()) + anchor.depth > kMaxDepth) {
    return fail("YAML 嵌套层数超出上限");
  }
  // A kept value holding this alias holds it as a reference.
  if (recording_ > 0) anchors_.alias(*index);
  const NodeInfo info = alias_info(anchor, e);
  if (parent_skips()) return add(nullptr, info);
  return replay(anchor, info, e);
}

Result<void> Builder::replay(const KeptAnchor& anchor, const NodeInfo& info, const yaml_event_t& e) {
  struct Replaying {
    int& depth;
    explicit Replaying(int& d) : depth(d) { ++depth; }
    ~Replaying() { --depth; }
  } replaying(replaying_);
  const std::size_t base = stack_.size();
  // Where each alias being read again is in the store; inner aliases are
  // read in their place the same way (each names an anchor that ended
  // before it, so this ends).
  std::vector<std::pair<std::size_t, std::size_t>> cursors{{anchor.begin, anchor.end}};
  while (!cursors.empty()) {
    if (cursors.back().first == cursors.back().second) {
      cursors.pop_back();
      continue;
    }
    const KeptEvent ev = anchors_.next(cursors.back().first);
    Result<void> r;
    switch (ev.kind) {
      case KeptEvent::Kind::kScalar: {
        NodeInfo node = info;
        if (stack_.size() > base) {
          node = NodeInfo{};
          node.plain = kPlainValueBytes + ev.text.size();
          node.scalar = true;
          node.merge_key = ev.merge;
          node.empty = ev.typed && ev.text.empty();
        }
        node.key_text = ev.text;
        r = scalar(ev.text, ev.typed, node);
        break;
      }
      case KeptEvent::Kind::kSequence:
      case KeptEvent::Kind::kMapping:
        r = open(ev.kind == KeptEvent::Kind::kMapping, ev.flow, {}, e.start_mark);
        break;
      case KeptEvent::Kind::kEnd:
        r = close(e.end_mark, stack_.size() == base + 1 ? &info : nullptr);
        break;
      case KeptEvent::Kind::kAlias: {
        const KeptAnchor inner = anchors_.at(ev.anchor);
        if (parent_skips()) {
          r = add(nullptr, alias_info(inner, e));
        } else {
          cursors.emplace_back(inner.begin, inner.end);
        }
        break;
      }
    }
    if (!r.ok()) return r;
  }
  return {};
}

bool Builder::keeps_root_key(std::string_view key) const {
  if (!options_.keep_values) return false;
  if (options_.keys.empty()) return true;
  return std::find(options_.keys.begin(), options_.keys.end(), key) != options_.keys.end();
}

// The item_keys of a mapping opened now as an item of a root key's
// sequence, or nullptr.
const std::vector<std::string>* Builder::item_filter() const {
  if (options_.item_keys.empty() || stack_.size() != 2 || !stack_[0].is_map || stack_[1].is_map ||
      !stack_[0].key) {
    return nullptr;
  }
  for (const auto& [root_key, keys] : options_.item_keys) {
    if (root_key == *stack_[0].key) return &keys;
  }
  return nullptr;
}

std::size_t Builder::after_colon(std::size_t pos) const {
  std::size_t i = pos;
  while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  return i < text_.size() && text_[i] == ':' ? i + 1 : pos;
}

std::uint32_t Builder::child_patterns(Star& star) const {
  const Frame& top = stack_.back();
  if (top.patterns == 0 || (top.is_map && !top.key)) return 0;
  star = top.star;
  const std::size_t depth = stack_.size() - 1;  // the top frame's path length
  std::uint32_t out = 0;
  for (std::size_t p = 0; p < options_.spans.size(); ++p) {
    if ((top.patterns & (1u << p)) == 0) continue;
    const std::vector<std::string>& path = options_.spans[p];
    if (path.size() <= depth) continue;
    if (top.is_map ? path[depth] == *top.key || path[depth] == kAnyKey : path[depth] == "*") {
      out |= 1u << p;
      if (!top.is_map && path[depth] == "*") star.index = top.items;
      if (top.is_map && path[depth] == kAnyKey) star.key = *top.key;
    }
  }
  return out;
}

void Builder::record_span(std::uint32_t patterns, const Star& star, const NodeInfo& info) {
  const std::size_t depth = stack_.size();  // the node's path length
  for (std::size_t p = 0; p < options_.spans.size(); ++p) {
    if ((patterns & (1u << p)) == 0 || options_.spans[p].size() != depth) continue;
    NodeSpan span;
    span.pattern = p;
    span.index = star.index;
    span.key = star.key;
    span.anchor = std::string(info.anchor);
    span.alias = info.alias;
    span.flow = info.flow;
    span.empty = info.empty;
    if (info.empty) {
      span.begin = span.end = after_colon(bytes(last_end_));
      span.column = info.column;
    } else {
      span.begin = bytes(info.begin_char);
      span.end = bytes(info.end_char);
      span.column = info.column;
    }
    if (stack_.back().is_map) span.key_end = after_colon(bytes(stack_.back().key_end_char));
    doc_.spans.push_back(std::move(span));
  }
}

Result<void> Builder::add(OrderedJson value, const NodeInfo& info) {
  if (info.keep) {
    anchors_.define(info.name_at, info.log_begin, info.plain, info.values, info.depth);
  }
  if (stack_.empty()) {
    doc_.root = std::move(value);
    have_root_ = true;
    return {};
  }
  Frame& top = stack_.back();
  // Bounded: what aliases add was counted, the rest is the text itself.
  top.plain += info.plain;
  top.values += info.values;
  top.depth = std::max(top.depth, info.depth + 1);
  if (top.is_map && !top.key) {
    if (!info.scalar) {
      return fail("第 " + std::to_string(info.line + 1) + " 行: 不支持以集合作为 YAML 键");
    }
    if (at_root_map() && !top.flow) {
      RootEntry entry;
      entry.key = std::string(info.key_text);
      entry.begin = bytes(info.begin_char);
      entry.column = info.column;
      entry.end = after_colon(bytes(info.end_char));
      doc_.root_entries.push_back(std::move(entry));
    }
    top.key = std::string(info.key_text);
    top.key_end_char = info.end_char;
    top.merge_value = info.merge_key;
    if (top.skip) {
      top.skip_value = false;
    } else if (at_root_map()) {
      top.skip_value = !keeps_root_key(*top.key);
    } else {
      top.skip_value = top.keep_only != nullptr && !info.merge_key &&
                       std::find(top.keep_only->begin(), top.keep_only->end(), *top.key) ==
                           top.keep_only->end();
    }
    return {};
  }
  if (top.patterns != 0) {
    Star star;
    const std::uint32_t patterns = child_patterns(star);
    // Collections were matched when they opened; record them now they end.
    if (patterns != 0) record_span(patterns, star, info);
  }
  if (top.is_map) {
    const std::string key = std::move(*top.key);
    top.key.reset();
    const bool skipped = top.skip || top.skip_value;
    const bool merge = top.merge_value;
    top.skip_value = false;
    top.merge_value = false;
    if (at_root_map()) {
      if (!top.flow && !doc_.root_entries.empty()) {
        RootEntry& last = doc_.root_entries.back();
        if (!info.empty) last.end = std::max(last.end, bytes(last_end_));
      }
      for (std::size_t i = 0; i + 1 < doc_.root_entries.size(); ++i) {
        if (doc_.root_entries[i].key == key) return fail("YAML 键重复: " + key);
      }
    }
    if (merge) {
      if (top.merged) return fail("YAML 键重复: " + key);
      top.merged = true;
    }
    if (skipped) return {};
    if (top.value.contains(key)) return fail("YAML 键重复: " + key);
    if (merge) {
      if (value.is_object()) {
        top.merges.push_back(std::move(value));
      } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                                 [](const OrderedJson& v) { return v.is_object(); })) {
        for (OrderedJson& v : value) top.merges.push_back(std::move(v));
      } else {
        return fail("合并键 << 的值必须是映射或映射的列表");
      }
      return {};
    }
    top.value[key] = std::move(value);
    return {};
  }
  ++top.items;
  if (top.skip) return {};
  if (top.sink != nullptr) return (*top.sink)(std::move(value));
  top.value.push_back(std::move(value));
  return {};
}

}  // namespace

OrderedJson type_plain_scalar(std::string_view s) {
  if (is_null_word(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const bool sign = s[0] == '-' || s[0] == '+';
  const std::string_view digits = sign ? s.substr(1) : s;
  if (all_of(digits, is_dec)) {
    std::uint64_t u = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (s[0] != '-') return u;
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        if (u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return std::numeric_limits<std::int64_t>::min();
        }
        return -static_cast<std::int64_t>(u);
      }
    }
    return float_value(s);  // too large for 64 bits
  }
  if ((s.starts_with("0o") && all_of(s.substr(2), is_oct)) ||
      (s.starts_with("0x") && all_of(s.substr(2), is_hex))) {
    std::uint64_t u = 0;
    const std::string_view body = s.substr(2);
    const auto [p, ec] =
        std::from_chars(body.data(), body.data() + body.size(), u, s[1] == 'o' ? 8 : 16);
    if (ec == std::errc() && p == body.data() + body.size()) return u;
    return std::string(s);
  }
  if (is_core_float(s)) return float_value(s);
  const std::string_view inf = sign ? s.substr(1) : s;
  if (inf == ".inf" || inf == ".Inf" || inf == ".INF") {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::string(s);
}

Result<Document> read_yaml(std::string_view text, const ReadOptions& options) {
  return Builder(text, options).run();
}

Result<void> check_copies(std::string_view text, std::size_t limit) {
  // Without an alias neither rule has anything to count.
  if (!may_have_alias(text)) return {};
  ReadOptions nothing;
  nothing.keep_values = false;
  nothing.expand_limit = limit;
  Builder builder(text, nothing);
  auto doc = builder.run();
  if (!doc.ok() && builder.over_budget()) return fail(doc.error());
  return {};
}

}  // namespace zarn::yaml
