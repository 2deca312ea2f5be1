#include "text/json.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "text/utf8.hpp"

namespace zarn::json {
namespace {

// A Keep made ready for reading: each path split into its tokens, at most
// 64 of them so a set of paths fits one mask.
struct KeepPlan {
  std::vector<std::vector<std::string>> paths;
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

constexpr std::size_t kMaxKeepPaths = 64;

std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < pointer.size()) {
    ++i;  // the '/'
    std::size_t end = pointer.find('/', i);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (std::size_t k = i; k < end; ++k) {
      if (pointer[k] == '~' && k + 1 < end) {
        token += pointer[k + 1] == '1' ? '/' : '~';
        ++k;
      } else {
        token += pointer[k];
      }
    }
    out.push_back(std::move(token));
    i = end;
  }
  return out;
}

// Builds the DOM from SAX events with an explicit stack, so depth is capped
// without recursion and each key can be checked against its object. With a
// plan, only the values the plan names (and the containers leading to them)
// are built; the rest is parsed and dropped.
class DomBuilder {
 public:
  DomBuilder(JsonDoc& doc, const KeepPlan* plan, const ItemSink* sink = nullptr)
      : doc_(doc), plan_(plan), sink_(sink) {
    root_route_ = Route{Route::kWhole, 0};
    if (plan_ != nullptr) {
      root_route_ = Route{Route::kPartial, 0};
      for (std::size_t p = 0; p < plan_->paths.size(); ++p) {
        if (plan_->paths[p].empty()) root_route_.kind = Route::kWhole;
        root_route_.alive |= std::uint64_t{1} << p;
      }
    }
  }

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return add(Json(v));
  }
  bool string(Json::string_t& v) { return dropping() || add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return dropping() || add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (dropping()) return true;
    Level& level = stack_.back();
    pending_ = route_of(level, k);
    if (pending_.kind == Route::kDrop) return true;
    Json& obj = *level.node;
    // Each key of an open object is reported once; later repeats cost
    // nothing, so a body full of one repeated key stays linear.
    if (obj.contains(k) && level.reported.insert(k).second && !note_duplicate(k)) {
      return false;
    }
    key_ = k;
    member_ = &obj[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the "[json.exception.parse_error.101] " prefix.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    // The message quotes the bytes last read, which may end inside a UTF-8
    // sequence or be invalid; it goes into replies and logs as text.
    error_ = text::lossy_utf8(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // What becomes of the next value: dropped, kept whole, or kept as a
  // container of only the members or elements that lead to the paths in
  // `alive` (bit p: plan path p).
  struct Route {
    enum Kind { kDrop, kWhole, kPartial } kind;
    std::uint64_t alive;
  };

  // One open container: where it lives, the pointer token that leads to it
  // from its parent ("" for the root), for an object the keys already
  // reported as duplicates, what it keeps, and for an array the index of
  // its next element in the text.
  struct Level {
    Json* node;
    std::string token;
    std::unordered_set<std::string> reported;
    Route route;
    std::size_t next_index = 0;
  };

  // Inside a dropped container every event is skipped.
  bool dropping() const { return dropped_depth_ > 0; }

  // The route of the member or element `token` of the container `level`.
  Route route_of(const Level& level, std::string_view token) const {
    if (level.route.kind == Route::kWhole) return level.route;
    const std::size_t at = stack_.size() - 1;  // the level's depth: the token's index in a path
    Route out{Route::kDrop, 0};
    for (std::uint64_t rest = level.route.alive; rest != 0; rest &= rest - 1) {
      const auto p = static_cast<std::size_t>(std::countr_zero(rest));
      const auto& path = plan_->paths[p];
      if (path[at] != "*" && path[at] != token) continue;
      if (path.size() == at + 1) return Route{Route::kWhole, 0};
      out.kind = Route::kPartial;
      out.alive |= std::uint64_t{1} << p;
    }
    return out;
  }

  // The route of the value that starts now.
  Route next_route() {
    if (stack_.empty()) return root_route_;
    Level& top = stack_.back();
    if (top.node->is_object()) return pending_;
    const std::size_t index = top.next_index++;
    if (top.route.kind == Route::kWhole) return top.route;
    return route_of(top, std::to_string(index));
  }

  // Counts one more kept value against the plan's budget.
  bool count_value() {
    if (plan_ == nullptr) return true;
    if (++values_ > plan_->max_values) {
      error_ = too_many_values(plan_->max_values);
      return false;
    }
    return true;
  }

  // Places a finished value into the open container (or as the root) and
  // returns where it now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    Json& top = *stack_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool add(Json&& v) {
    if (dropping() || next_route().kind == Route::kDrop) return true;
    if (!count_value()) return false;
    place(std::move(v));
    return finished();
  }

  // A value just ended: an element of a root array goes to the sink and is
  // not kept.
  bool finished() {
    if (sink_ == nullptr || stack_.size() != 1 || !stack_[0].node->is_array()) return true;
    Json& root = *stack_[0].node;
    Json item = std::move(root.back());
    root.get_ref<Json::array_t&>().pop_back();
    if (auto stop = (*sink_)(std::move(item))) {
      error_ = std::move(*stop);
      return false;
    }
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() + dropped_depth_ >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "嵌套层数超过 " + std::to_string(kMaxDepth);
      return false;
    }
    if (dropping()) {
      ++dropped_depth_;
      return true;
    }
    const Route route = next_route();
    if (route.kind == Route::kDrop) {
      ++dropped_depth_;
      return true;
    }
    if (!count_value()) return false;
    std::string token;
    if (!stack_.empty()) {
      const Json& top = *stack_.back().node;
      // An array's elements may have been dropped or handed to a sink: the
      // index is the element's place in the text.
      token = top.is_array() ? std::to_string(stack_.back().next_index - 1) : escape_pointer_token(key_);
    }
    // Nothing is added to a parent while its child is open, so the node
    // pointers on the stack stay valid.
    Json* node = place(std::move(container));
    stack_.push_back(Level{node, std::move(token), {}, route});
    return true;
  }

  bool close() {
    if (dropping()) {
      --dropped_depth_;
      return true;
    }
    stack_.pop_back();
    return finished();
  }

  // Records the pointer of duplicated key `k` of the innermost object, once
  // per document. Pointers repeat the whole path, so their total size is
  // capped; past it the document is refused.
  bool note_duplicate(const std::string& k) {
    const std::string escaped = escape_pointer_token(k);
    std::size_t size = 1 + escaped.size();
    for (std::size_t i = 1; i < stack_.size(); ++i) size += 1 + stack_[i].token.size();
    duplicate_text_ += size;
    if (duplicate_text_ > kMaxDuplicateText) {
      error_ = "重复键的路径超过 " + std::to_string(kMaxDuplicateText) + " 字节";
      return false;
    }
    std::string ptr;
    ptr.reserve(size);
    for (std::size_t i = 1; i < stack_.size(); ++i) ptr.append("/").append(stack_[i].token);
    ptr.append("/").append(escaped);
    if (seen_duplicates_.insert(ptr).second) {
      doc_.duplicate_keys.push_back(std::move(ptr));
    }
    return true;
  }

  JsonDoc& doc_;
  const KeepPlan* plan_;  // null: everything is kept, without a budget
  const ItemSink* sink_;  // null: a root array keeps its elements
  Route root_route_;
  Route pending_{Route::kDrop, 0};  // the route of the member whose key came last
  std::vector<Level> stack_;
  std::size_t dropped_depth_ = 0;  // dropped containers open inside the last kept one
  std::size_t values_ = 0;         // kept values so far
  std::unordered_set<std::string> seen_duplicates_;
  std::size_t duplicate_text_ = 0;  // bytes of every pointer built so far
  std::string key_;
  Json* member_ = nullptr;
  std::string error_;
};

Result<JsonDoc> parse_with(std::string_view text, const KeepPlan* plan,
                           const ItemSink* sink = nullptr) {
  // The JSON library takes a NUL byte for the end of its input, so text
  // after one would go unread; no JSON text holds one (inside a string it
  // must be escaped).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("JSON 中不能有 NUL 字节（第 " + std::to_string(nul + 1) + " 字节）");
  }
  JsonDoc doc;
  DomBuilder builder(doc, plan, sink);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(),
                                  &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return fail(builder.error().empty() ? "invalid json" : builder.error());
  }
  return doc;
}

// "a.b.0" from "/a/b/0", for messages.
std::string display_path(std::string_view pointer) {
  std::string out;
  for (const std::string& token : pointer_tokens(pointer)) {
    if (!out.empty()) out += '.';
    out += token;
  }
  return out;
}

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<JsonDoc> parse_strict(std::string_view text) { return parse_with(text, nullptr); }

std::string too_many_values(std::size_t max_values) {
  return "JSON 数据过大: 保留的值超过 " + std::to_string(max_values) + " 个";
}

Result<JsonDoc> parse_reply(std::string_view text, const Keep& keep) {
  // The paths are the caller's constants; more than a mask holds is a
  // mistake in the program, not in the reply.
  if (keep.paths.size() > kMaxKeepPaths) throw std::invalid_argument("json::Keep: more than 64 paths");
  KeepPlan plan;
  plan.max_values = keep.max_values;
  plan.paths.reserve(keep.paths.size());
  for (std::string_view path : keep.paths) plan.paths.push_back(pointer_tokens(path));
  return parse_with(text, &plan);
}

Result<JsonDoc> parse_strict_items(std::string_view text, const ItemSink& each) {
  return parse_with(text, nullptr, &each);
}

bool is_json(std::string_view text) { return parse_reply(text, Keep{{}, 1}).ok(); }

std::optional<std::int64_t> int64_of(const Json& v) {
  // nlohmann reports unsigned values as integers too: ask for them first.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::string:
      return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

std::string dump_compact(const Json& v) { return dump(v, -1); }
std::string dump_compact(const OrderedJson& v) { return dump(v, -1); }
std::string dump_pretty(const Json& v) { return dump(v, 2); }
std::string dump_pretty(const OrderedJson& v) { return dump(v, 2); }

namespace detail {

Error type_error(const Json& v, std::string_view expected) {
  return fail("invalid type: " + describe_kind(v) + ", expected " +
              std::string(expected));
}

Result<void> read_value(const Json& v, bool& out, std::string&) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Result<void> read_value(const Json& v, std::string& out, std::string&) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

Result<void> read_value(const Json& v, double& out, std::string&) {
  if (!v.is_number()) return type_error(v, "f64");
  out = v.get<double>();
  return {};
}

Result<void> read_value(const Json& v, Json& out, std::string&) {
  out = v;
  return {};
}

Result<std::int64_t> read_signed(const Json& v, std::int64_t min,
                                 std::int64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) {
      return fail("invalid value: integer `" + std::to_string(u) +
                  "`, expected " + std::string(name));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) {
      return fail("invalid value: integer `" + std::to_string(i) +
                  "`, expected " + std::string(name));
    }
    return i;
  }
  return type_error(v, name);
}

Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max,
                                    std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) {
      return fail("invalid value: integer `" + std::to_string(u) +
                  "`, expected " + std::string(name));
    }
    return u;
  }
  if (v.is_number_integer()) {
    // A document built in code may hold a non-negative value as signed.
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return fail("invalid value: integer `" + std::to_string(i) +
                  "`, expected " + std::string(name));
    }
    return static_cast<std::uint64_t>(i);
  }
  return type_error(v, name);
}

}  // namespace detail

Result<ObjectReader> ObjectReader::open(const JsonDoc& doc, const Json& v,
                                        std::string pointer,
                                        std::string_view type_name) {
  if (!v.is_object()) {
    Error e = detail::type_error(v, "struct " + std::string(type_name));
    if (!pointer.empty()) {
      e.message += " (字段 " + display_path(pointer) + ")";
    }
    return e;
  }
  return ObjectReader(doc, v, std::move(pointer));
}

Result<const Json*> ObjectReader::find(std::string_view key) const {
  auto it = value_->find(std::string(key));
  if (it == value_->end()) return static_cast<const Json*>(nullptr);
  const std::string ptr = pointer_ + "/" + escape_pointer_token(key);
  const auto& dups = doc_->duplicate_keys;
  if (std::find(dups.begin(), dups.end(), ptr) != dups.end()) {
    std::string msg = "duplicate field `" + std::string(key) + "`";
    if (!pointer_.empty()) msg += " (字段 " + display_path(ptr) + ")";
    return fail(std::move(msg));
  }
  return &*it;
}

std::string ObjectReader::context(std::string_view key,
                                  std::string_view where) const {
  std::string path =
      display_path(pointer_ + "/" + escape_pointer_token(key));
  return " (字段 " + path + std::string(where) + ")";
}

Error ObjectReader::missing(std::string_view key) const {
  std::string msg = "missing field `" + std::string(key) + "`";
  if (!pointer_.empty()) {
    msg += " (字段 " +
           display_path(pointer_ + "/" + escape_pointer_token(key)) + ")";
  }
  return fail(std::move(msg));
}

Result<void> ObjectReader::require(std::string_view key) const {
  auto found = find(key);
  if (!found) return Error{found.error()};
  if (*found == nullptr) return missing(key);
  return {};
}

Result<std::optional<ObjectReader>> ObjectReader::child(
    std::string_view key, std::string_view type_name) const {
  auto found = find(key);
  if (!found) return Error{found.error()};
  if (*found == nullptr) return std::optional<ObjectReader>();
  auto r = open(*doc_, **found, pointer_ + "/" + escape_pointer_token(key),
                type_name);
  if (!r) return Error{r.error()};
  return std::optional<ObjectReader>(std::move(*r));
}

}  // namespace zarn::json
