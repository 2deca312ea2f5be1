// YAML reading on libyaml's event parser (iterative: deep or hostile input
// costs no stack) into JSON values, plain scalars typed by the YAML 1.2
// core schema, plus the double-quoting writer used to put user text into
// YAML without ever changing what the document means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::yaml {

/// Most values that alias expansion may add to one document; past it the
/// read fails (the "billion laughs" guard).
inline constexpr std::size_t kMaxAliasValues = 1'000'000;
/// Deepest nesting of sequences and mappings a document may have.
inline constexpr int kMaxDepth = 128;

/// One key of a root block mapping, with where it sits in the text.
struct RootEntry {
  std::string key;
  std::size_t begin = 0;   // byte offset of the key's first character
  std::size_t column = 0;  // the key's column (characters from the line start)
  std::size_t end = 0;     // byte offset just past the value (or past "key:")
};

struct Document {
  /// The document as JSON. With ReadOptions::only_key, a root mapping holds
  /// only that key (when present).
  json::OrderedJson root;
  bool root_is_mapping = false;
  /// Root keys in order; filled only when the root is a block mapping.
  std::vector<RootEntry> root_entries;
};

struct ReadOptions {
  /// Convert only this root key's value (the rest is parsed and checked,
  /// not kept): saves time and memory on large subscriptions.
  std::optional<std::string> only_key;
  /// False: keep no value at all (root keys and their spans only).
  bool keep_values = true;
  /// When not empty: in mappings that are items of a root value's
  /// sequence (the entries of "proxies", say), keep only these keys.
  std::vector<std::string> item_keys;
};

/// Reads one YAML document. Quoted and block scalars are text; plain
/// scalars are typed (null, booleans, integers, floats, else text); keys
/// are texts (a key given twice is an error, as in the core). Fails on
/// syntax errors ("第 L 行第 C 列: …"), more than one document, nesting
/// past kMaxDepth, undefined aliases, collection keys and alias expansion
/// past kMaxAliasValues. An empty text is the document null.
Result<Document> read_yaml(std::string_view text, const ReadOptions& options = {});

/// A plain scalar typed by the YAML 1.2 core schema.
json::OrderedJson type_plain_scalar(std::string_view s);

/// `text` as a double-quoted YAML scalar that reads back as exactly that
/// text: `"` and `\` escaped, C0 controls (\n \t \r, else \xNN), DEL, C1,
/// U+2028/2029, U+FEFF, U+FFFE/FFFF escaped. Invalid UTF-8 is replaced by
/// U+FFFD first.
std::string quote(std::string_view text);

/// Appends `v` in flow style: texts quoted, integers, booleans and null
/// plain, floats as "1.0e+300" (read as floats by every YAML reader),
/// arrays as [..], objects as {"key": ..} with quoted keys.
void write_flow(const json::OrderedJson& v, std::string& out);

}  // namespace zarn::yaml
