// What one YAML read keeps for its aliases. An anchored value is kept once,
// as the events it was read from (its scalars' texts, where its collections
// open and close, its own aliases as references), and anchors nested in it
// share those events; an alias is read again from them. Only names the text
// may alias are kept at all: one scan for "*name" before the read finds them,
// so a document without aliases keeps nothing for its anchors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::yaml {

/// The longest text a read takes: the store's offsets are 32 bits, and
/// the events of a text take at most about two and a half times the text
/// (an empty value costs two bytes, "{a,b}" gives four values).
inline constexpr std::size_t kMaxReadText = std::size_t{1} << 30;

/// Whether `text` holds anything that could be an alias: a "*" followed by
/// a name.
bool may_have_alias(std::string_view text);

/// Where `text` writes the anchor mark "&`name`" at or after byte `from`:
/// the name's byte offset, or npos.
std::size_t find_anchor_name(std::string_view text, std::size_t from, std::string_view name);

/// What one pass over a text finds before it is parsed: the names its
/// aliases may use, and at most how long its anchor marks are.
class TextMarks {
 public:
  explicit TextMarks(std::string_view text);

  /// False when no "*name" anywhere in the text names `name`; true when one
  /// may (now and then wrongly: kept for nothing, never dropped).
  bool may_alias(std::string_view name) const;

  /// The most the text's anchor marks ("&name" and the blank after it) can
  /// take: every "&" followed by a name counted, wherever it stands.
  std::uint64_t mark_bound() const { return mark_bound_; }

 private:
  std::vector<std::uint64_t> bits_;  // two bits set per alias name
  std::uint64_t mark_bound_ = 0;
};

/// The bytes an anchor mark takes: "&", the name and the blank after it.
inline constexpr std::uint64_t anchor_mark_bytes(std::size_t name_size) { return name_size + 2; }

/// One event of a kept value.
struct KeptEvent {
  enum class Kind : unsigned char { kScalar, kSequence, kMapping, kEnd, kAlias };
  Kind kind = Kind::kScalar;
  bool typed = false;        // scalar: plain and typed by the core schema
  bool merge = false;        // scalar: a plain, untagged "<<"
  bool flow = false;         // collection: "[…]" or "{…}"
  std::string_view text;     // scalar: its value
  std::size_t anchor = 0;    // alias: the kept anchor it named (its index)
};

/// What an alias of one kept anchor stands for.
struct KeptAnchor {
  std::uint64_t plain = 0;   // its plain text's length (ExpansionBudget)
  std::uint64_t values = 0;  // the values it holds
  int depth = 0;             // nesting levels below and including it
  std::size_t begin = 0;     // its events in the store
  std::size_t end = 0;
  bool mapping = false;      // its value is a mapping
  bool scalar = false;       // its value is a scalar
};

/// The kept anchors of one read, over its text: some 30 bytes each besides
/// their events (a name is where the text has it), since a document may
/// hold as many anchors as it has values.
class AnchorStore {
 public:
  explicit AnchorStore(std::string_view text) : text_(text) {}

  /// Where the next event goes; a value kept from here is define()d later.
  std::size_t position() const { return log_.size(); }

  void scalar(std::string_view value, bool typed, bool merge);
  void open(bool is_map, bool flow);
  void close();
  void alias(std::size_t anchor);

  /// The anchor whose name is at byte `name_at` of the text stands from
  /// now on for the events from `begin` to here, unless an anchor of the
  /// same name nested in them does (the later one written).
  void define(std::size_t name_at, std::size_t begin, std::uint64_t plain, std::uint64_t values, int depth);

  /// The anchor `name` stands for now (its index), if it is kept.
  std::optional<std::size_t> find(std::string_view name) const;
  KeptAnchor at(std::size_t index) const;

  /// The event at `pos`, which moves past it.
  KeptEvent next(std::size_t& pos) const;

 private:
  struct Entry {
    std::uint32_t begin = 0, end = 0;  // its events
    std::uint32_t name_at = 0;         // its name in the text
    std::uint32_t stats = 0;           // a collection's counts: index + 1 into stats_; top bit: referenced
  };
  struct Stats {
    std::uint64_t plain = 0, values = 0;
    int depth = 0;
  };
  static constexpr std::uint32_t kReferenced = 0x80000000u;

  std::string_view name_at(std::size_t at) const;
  std::size_t slot_of(std::string_view name) const;
  void grow();

  std::string_view text_;
  std::string log_;  // events: a tag byte each, then a length and text, or an index
  std::deque<Entry> entries_;          // grows without copies or spare room
  std::vector<Stats> stats_;           // only anchored collections need their counts kept
  std::vector<std::uint32_t> slots_;  // open addressing by name: index + 1 into entries_, 0 free
  std::size_t used_ = 0;
};

}  // namespace zarn::yaml
