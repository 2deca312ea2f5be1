// Strict JSON: a parser that refuses trailing text, deep nesting and bad
// UTF-8 and notes duplicate keys, a field-by-field record reader shared by
// request records and the settings file, and the two writers.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/result.hpp"

namespace zarn::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects that parse_strict accepts.
inline constexpr int kMaxDepth = 128;
/// Most bytes the pointers of duplicated keys may take in one document.
inline constexpr std::size_t kMaxDuplicateText = 64 * 1024;

/// A parsed document plus the JSON pointers ("/a/b") of object members that
/// appeared more than once; the last occurrence's value is the one kept.
struct JsonDoc {
  Json value;
  std::vector<std::string> duplicate_keys;
};

/// Parses the whole of `text` as one JSON value; fails on trailing text,
/// nesting past kMaxDepth, invalid UTF-8 (nlohmann's message) and
/// duplicated keys whose pointers pass kMaxDuplicateText bytes.
Result<JsonDoc> parse_strict(std::string_view text);

/// Receives the elements of a root array one by one; a returned message
/// stops the parse and becomes its error.
using ItemSink = std::function<std::optional<std::string>(Json&&)>;

/// parse_strict for long lists: when the root is an array, each element
/// goes to `each` as soon as it is complete and is not kept (the document's
/// value stays an empty array), so memory follows one element, not the
/// list. Any other root is kept as parse_strict keeps it.
Result<JsonDoc> parse_strict_items(std::string_view text, const ItemSink& each);

/// What a reader of an outside reply keeps, so that its memory follows
/// what it uses and not what the other side sent. Each path names a value
/// kept whole, as JSON pointer tokens ("/assets/*/name"); the token "*"
/// stands for every member of an object or element of an array, a number
/// also for that element of an array, and the path "" for the whole
/// document. The values on the way to a kept value are kept as containers
/// holding only what leads on (a scalar on the way is kept as it is); all
/// else is read for syntax, depth and UTF-8, then dropped, so its keys are
/// never noted as duplicates. No paths: only the root's kind is kept.
/// At most 64 paths.
struct Keep {
  std::span<const std::string_view> paths;
  /// Most values (each member, element and scalar) the kept tree may hold;
  /// one more fails the reply with too_many_values(max_values).
  std::size_t max_values = 0;
};

/// The message of a reply whose kept part outgrows its Keep::max_values:
/// "JSON 数据过大: 保留的值超过 <n> 个".
std::string too_many_values(std::size_t max_values);

/// parse_strict for an outside reply: only what `keep` names is built.
Result<JsonDoc> parse_reply(std::string_view text, const Keep& keep);

/// True when `text` is one strict JSON value; nothing of it is kept.
bool is_json(std::string_view text);

/// An integer within the signed 64-bit range, else nullopt (floats, texts,
/// and integers above INT64_MAX, which nlohmann keeps unsigned).
std::optional<std::int64_t> int64_of(const Json& v);

/// Escapes one JSON pointer token ("~" as "~0", "/" as "~1").
std::string escape_pointer_token(std::string_view token);

/// Names a value's kind for type errors: "map", "sequence",
/// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
/// "null".
std::string describe_kind(const Json& v);

/// Compact form (no spaces) for web replies; bad UTF-8 becomes U+FFFD.
std::string dump_compact(const Json& v);
/// Compact form of an order-keeping document.
std::string dump_compact(const OrderedJson& v);
/// Two-space indented form without a trailing newline, for files.
std::string dump_pretty(const Json& v);
/// Indented form of an order-keeping document.
std::string dump_pretty(const OrderedJson& v);

namespace detail {

// Each reader fills `out` from `v` or returns the bare message; `where`
// gets "[i]" appended when the failing part is an array element.
Result<void> read_value(const Json& v, bool& out, std::string& where);
Result<void> read_value(const Json& v, std::string& out, std::string& where);
Result<void> read_value(const Json& v, double& out, std::string& where);
Result<void> read_value(const Json& v, Json& out, std::string& where);
Result<std::int64_t> read_signed(const Json& v, std::int64_t min,
                                 std::int64_t max, std::string_view name);
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max,
                                    std::string_view name);
Error type_error(const Json& v, std::string_view expected);

// Declared up front so optional<vector<T>> and vector<optional<T>> both see
// each other.
template <class T>
Result<void> read_value(const Json& v, std::optional<T>& out,
                        std::string& where);
template <class T>
Result<void> read_value(const Json& v, std::vector<T>& out,
                        std::string& where);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<void> read_value(const Json& v, T& out, std::string&) {
  const std::string name = (std::is_signed_v<T> ? "i" : "u") +
                           std::to_string(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto r = read_signed(v, std::numeric_limits<T>::min(),
                         std::numeric_limits<T>::max(), name);
    if (!r) return Error{r.error()};
    out = static_cast<T>(*r);
  } else {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), name);
    if (!r) return Error{r.error()};
    out = static_cast<T>(*r);
  }
  return {};
}

template <class T>
Result<void> read_value(const Json& v, std::optional<T>& out,
                        std::string& where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (auto r = read_value(v, tmp, where); !r) return r;
  out = std::move(tmp);
  return {};
}

template <class T>
Result<void> read_value(const Json& v, std::vector<T>& out,
                        std::string& where) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<T> tmp;
  tmp.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto r = read_value(v[i], item, where); !r) {
      where.insert(0, "[" + std::to_string(i) + "]");
      return r;
    }
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace detail

/// Reads one JSON object into a record field by field. Keys match exactly,
/// unknown keys are ignored, a requested key that was duplicated in the text
/// is refused, and types are never coerced. Holds references into the
/// JsonDoc, which must outlive it.
class ObjectReader {
 public:
  /// Starts reading `v` (found at JSON pointer `pointer` of `doc`); fails
  /// with "invalid type: sequence, expected struct <type_name>" when `v` is
  /// not an object.
  static Result<ObjectReader> open(const JsonDoc& doc, const Json& v,
                                   std::string pointer,
                                   std::string_view type_name);

  /// Reads `key` into `out`: true when present, false (and `out` untouched)
  /// when missing; fails on a duplicate, a wrong type or an out-of-range
  /// value.
  template <class T>
  Result<bool> get(std::string_view key, T& out) const {
    auto found = find(key);
    if (!found) return Error{found.error()};
    if (*found == nullptr) return false;
    std::string where;
    if (auto r = detail::read_value(**found, out, where); !r) {
      return Error{r.error() + context(key, where)};
    }
    return true;
  }

  /// Like get, but a missing key is "missing field `key`".
  template <class T>
  Result<void> get_required(std::string_view key, T& out) const {
    auto r = get(key, out);
    if (!r) return Error{r.error()};
    if (!*r) return missing(key);
    return {};
  }

  /// Fails with "missing field `key`" when the object lacks `key`.
  Result<void> require(std::string_view key) const;

  /// Opens the object under `key` as a nested record; nullopt when the key
  /// is missing, an error when it is duplicated or not an object.
  Result<std::optional<ObjectReader>> child(std::string_view key,
                                            std::string_view type_name) const;

  /// The object being read.
  const Json& value() const { return *value_; }
  /// Its JSON pointer within the document ("" for the root).
  const std::string& pointer() const { return pointer_; }

 private:
  ObjectReader(const JsonDoc& doc, const Json& v, std::string pointer)
      : doc_(&doc), value_(&v), pointer_(std::move(pointer)) {}

  // The member for `key`, nullptr when missing, an error when duplicated.
  Result<const Json*> find(std::string_view key) const;
  // " (字段 a.b[1])": where a failing value sits, for messages.
  std::string context(std::string_view key, std::string_view where) const;
  Error missing(std::string_view key) const;

  const JsonDoc* doc_;
  const Json* value_;
  std::string pointer_;
};

}  // namespace zarn::json
