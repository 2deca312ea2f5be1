// Test support: reads YAML text into plain trees with libyaml, the way the
// core's reader sees it (line breaks, quoting, aliases), with YAML 1.2 core
// typing of plain scalars and duplicate mapping keys refused.
#pragma once

#include <yaml.h>

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::test {

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string value;  // scalars
  std::string tag;    // scalars: "str", "null", "bool", "int" or "float"
  std::vector<YamlNode> items;                          // sequences
  std::vector<std::pair<std::string, YamlNode>> pairs;  // mappings, in order

  bool operator==(const YamlNode&) const = default;

  const YamlNode* get(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool is_string() const { return kind == Kind::kScalar && tag == "str"; }
};

struct YamlDocuments {
  std::vector<YamlNode> docs;
  std::string error;  // empty when the text was read
};

namespace yaml_detail {

// YAML 1.2 core schema for plain scalars.
inline std::string resolve_plain(const std::string& v) {
  static const std::regex null_re("~|null|Null|NULL|");
  static const std::regex bool_re("true|True|TRUE|false|False|FALSE");
  static const std::regex int_re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex float_re(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  if (std::regex_match(v, null_re)) return "null";
  if (std::regex_match(v, bool_re)) return "bool";
  if (std::regex_match(v, int_re)) return "int";
  if (std::regex_match(v, float_re)) return "float";
  return "str";
}

class Reader {
 public:
  explicit Reader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() {
    if (has_peeked_) yaml_event_delete(&peeked_);
    yaml_parser_delete(&parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  YamlDocuments read() {
    YamlDocuments out;
    for (;;) {
      yaml_event_t ev;
      if (!next(ev)) {
        out.error = error_;
        return out;
      }
      const yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (type == YAML_STREAM_END_EVENT) return out;
      if (type != YAML_DOCUMENT_START_EVENT) continue;
      anchors_.clear();
      YamlNode doc;
      if (!node(doc) || !expect(YAML_DOCUMENT_END_EVENT)) {
        out.error = error_;
        return out;
      }
      out.docs.push_back(std::move(doc));
    }
  }

 private:
  bool next(yaml_event_t& ev) {
    if (has_peeked_) {
      ev = peeked_;  // plain struct: ownership of its buffers moves with it
      has_peeked_ = false;
      return true;
    }
    if (yaml_parser_parse(&parser_, &ev)) return true;
    error_ = parser_.problem != nullptr ? parser_.problem : "parse error";
    error_ += " at line " + std::to_string(parser_.problem_mark.line + 1);
    return false;
  }

  bool expect(yaml_event_type_t type) {
    yaml_event_t ev;
    if (!next(ev)) return false;
    const bool ok = ev.type == type;
    yaml_event_delete(&ev);
    if (!ok) error_ = "unexpected event";
    return ok;
  }

  void keep_anchor(const unsigned char* anchor, const YamlNode& n) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = n;
  }

  // Reads the next node; false (with error_) on a parse error, an unknown
  // alias, a duplicate key or a key that is not a scalar.
  bool node(YamlNode& out, int depth = 0) {
    if (depth > 200) {
      error_ = "too deep";
      return false;
    }
    yaml_event_t ev;
    if (!next(ev)) return false;
    bool ok = true;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        const auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors_.end()) {
          error_ = "unknown anchor";
          ok = false;
        } else {
          out = it->second;
        }
        break;
      }
      case YAML_SCALAR_EVENT: {
        out.kind = YamlNode::Kind::kScalar;
        out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        out.tag = ev.data.scalar.plain_implicit ? resolve_plain(out.value) : "str";
        keep_anchor(ev.data.scalar.anchor, out);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        const unsigned char* a = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        const std::string anchor = a != nullptr ? reinterpret_cast<const char*>(a) : "";
        out.kind = seq ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping;
        ok = children(out, seq ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT, depth);
        if (ok && !anchor.empty()) anchors_[anchor] = out;
        break;
      }
      default:
        error_ = "unexpected event";
        ok = false;
    }
    yaml_event_delete(&ev);
    return ok;
  }

  // The items or pairs of a collection, up to its `end` event.
  bool children(YamlNode& out, yaml_event_type_t end, int depth) {
    for (;;) {
      bool ok = true;
      if (peek_end(end, ok)) return true;
      if (!ok) return false;
      YamlNode first;
      if (!node(first, depth + 1)) return false;
      if (out.kind == YamlNode::Kind::kSequence) {
        out.items.push_back(std::move(first));
        continue;
      }
      if (first.kind != YamlNode::Kind::kScalar) {
        error_ = "key is not a scalar";
        return false;
      }
      if (out.get(first.value) != nullptr) {
        error_ = "duplicated mapping key: " + first.value;
        return false;
      }
      YamlNode value;
      if (!node(value, depth + 1)) return false;
      out.pairs.emplace_back(first.value, std::move(value));
    }
  }

  // True when the next event is `end` (consumed); otherwise the event is
  // kept for node(). libyaml has no peek: a one-event look-ahead buffer.
  bool peek_end(yaml_event_type_t end, bool& ok) {
    yaml_event_t ev;
    ok = next(ev);
    if (!ok) return false;
    if (ev.type == end) {
      yaml_event_delete(&ev);
      return true;
    }
    peeked_ = ev;
    has_peeked_ = true;
    return false;
  }

  yaml_parser_t parser_;
  yaml_event_t peeked_{};
  bool has_peeked_ = false;
  std::string error_;
  std::map<std::string, YamlNode> anchors_;
};

}  // namespace yaml_detail

/// Reads every document of `text`; `error` says why reading stopped.
inline YamlDocuments read_yaml(std::string_view text) {
  yaml_detail::Reader reader(text);
  return reader.read();
}

}  // namespace zarn::test
