// YAML reading on libyaml's event parser (iterative: deep or hostile input
// costs no stack) into JSON values, plain scalars typed by the YAML 1.2
// core schema, plus the double-quoting writer used to put user text into
// YAML without ever changing what the document means.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"
#include "text/json.hpp"
#include "text/yaml_anchors.hpp"
#include "text/yaml_expansion.hpp"

namespace zarn::yaml {

/// Deepest nesting of sequences and mappings a document may have.
inline constexpr int kMaxDepth = 128;

/// In a span path (ReadOptions::spans): any key of a mapping.
inline constexpr std::string_view kAnyKey = "<any key>";

/// One key of a root block mapping, with where it sits in the text.
struct RootEntry {
  std::string key;
  std::size_t begin = 0;   // byte offset of the key's first character
  std::size_t column = 0;  // the key's column (characters from the line start)
  std::size_t end = 0;     // byte offset just past the value (or past "key:")
};

/// Where one node asked for with ReadOptions::spans sits in the text.
struct NodeSpan {
  std::size_t pattern = 0;  // index into ReadOptions::spans
  std::size_t index = 0;    // the sequence index the pattern's "*" matched
  std::string key;          // the mapping key the pattern's kAnyKey matched
  std::size_t begin = 0;    // byte offset of its first character (anchor, tag included)
  std::size_t end = 0;      // byte offset just past its last character
  std::size_t column = 0;   // column of `begin`
  std::size_t key_end = 0;  // a mapping value: byte offset just past its key's colon
  std::string anchor;       // its anchor's name, or empty
  bool alias = false;       // the node is an alias ("*name")
  bool flow = false;        // a flow collection ("[…]", "{…}")
  bool empty = false;       // an empty value: begin = end = just past the key's colon
};

struct Document {
  /// The document as JSON. With ReadOptions::keys, a root mapping holds
  /// only those keys (when present).
  json::OrderedJson root;
  bool root_is_mapping = false;
  /// Root keys in order; filled only when the root is a block mapping.
  std::vector<RootEntry> root_entries;
  /// The nodes ReadOptions::spans asked for, in document order.
  std::vector<NodeSpan> spans;
};

struct ReadOptions {
  /// Convert only these root keys' values (the rest is parsed and checked,
  /// not kept): saves time and memory on large subscriptions. Empty: all.
  std::vector<std::string> keys;
  /// False: keep no value at all (root keys and their spans only).
  bool keep_values = true;
  /// Per root key: in the mappings that are items of its sequence (the
  /// entries of "proxies", say), keep only these keys.
  std::vector<std::pair<std::string, std::vector<std::string>>> item_keys;
  /// Plain scalars stay text, as a reader that types them into string
  /// fields sees them; only the null words (and an empty value) are null.
  bool plain_text = false;
  /// Per root key: each item of that key's sequence goes to the function
  /// as soon as it is complete and is not kept (memory follows one item);
  /// an error it returns ends the read with that error.
  std::vector<std::pair<std::string, std::function<Result<void>(json::OrderedJson&&)>>> item_sinks;
  /// Paths from the root whose nodes' spans are recorded: root keys,
  /// mapping keys, "*" for any sequence index and kAnyKey for any mapping
  /// key, e.g. {"rules", "*"}, {"proxy-groups", "*", "proxies"} or
  /// {"sub-rules", kAnyKey, "*"}. At most 32.
  std::vector<std::vector<std::string>> spans;
  /// The longest plain document the path takes: what anchors and aliases
  /// expand the text to may come to this (ExpansionBudget).
  std::size_t expand_limit = kMaxExpandedBytes;
};

/// Reads one YAML document. Quoted and block scalars are text; plain
/// scalars are typed (null, booleans, integers, floats, else text); keys
/// are texts (a key given twice is an error, as in the core); a plain
/// "<<" key merges its mapping (or list of mappings) under the explicit
/// keys, earlier sources first, as the core's reader does. Fails on
/// syntax errors ("第 L 行第 C 列: …"), more than one document, nesting
/// past kMaxDepth, undefined aliases, collection keys, a text longer than
/// kMaxReadText and expansions ExpansionBudget refuses ("YAML 别名展开超出
/// 上限（…）"). An alias is read again where it stands (yaml_anchors), so
/// `options` apply to it as to the text around it. An empty text is the
/// document null.
Result<Document> read_yaml(std::string_view text, const ReadOptions& options = {});

/// Whether what `text`'s anchors and aliases expand it to is within what
/// ExpansionBudget allows for a path whose longest plain document is
/// `limit` bytes: the reader's message when it isn't, else success, also
/// for a text that is no YAML at all (its readers report that themselves).
/// A text without anything that could be an alias is not parsed.
Result<void> check_copies(std::string_view text, std::size_t limit);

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
