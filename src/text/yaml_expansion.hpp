// What anchors and aliases may make of one YAML document (the "billion
// laughs" guard), judged as the same document written out plainly (each
// alias replaced by its anchor's value, the anchor marks gone): a document
// is read when that is no longer than the longest plain document its path
// takes, and when it is not mostly made of what its aliases repeat (the
// core's own reader refuses those). Anchors themselves cost nothing here:
// a read keeps each anchored value once, and only when it may be aliased
// (text/yaml_anchors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/result.hpp"

namespace zarn::yaml {

/// What one value costs written out plainly, besides its text: a separator
/// (", ", ": ", "- ") or a pair of brackets.
inline constexpr std::size_t kPlainValueBytes = 2;

/// The expansion limit of a read unless told otherwise: as long as the
/// longest file the daemon reads (sys::kDefaultMaxRead), so no reader
/// refuses a document that a plain file of the same content would give it.
inline constexpr std::size_t kMaxExpandedBytes = 16u << 20;

/// The core's own reader refuses a document read mostly out of its
/// aliases: once aliases have repeated more than kRepeatFloor values and
/// more than kReadFloor values were read, the repeated share may be at most
/// 99 % up to kRepeatRangeLow values read, falling evenly to 10 % at
/// kRepeatRangeHigh.
inline constexpr std::uint64_t kRepeatFloor = 100;
inline constexpr std::uint64_t kReadFloor = 1000;
inline constexpr std::uint64_t kRepeatRangeLow = 400000;
inline constexpr std::uint64_t kRepeatRangeHigh = 4000000;

/// Whether `repeated` values out of `read` (aliases' values included) are
/// more than that share.
bool too_repetitive(std::uint64_t repeated, std::uint64_t read);

/// One document's tally, kept as it is read. Every reader counts the same
/// whatever it keeps, so all of them refuse the same documents.
class ExpansionBudget {
 public:
  /// `text_size`: the document's own length; `limit`: the longest plain
  /// document the path takes; `mark_bound`: the most its anchor marks can
  /// take (TextMarks::mark_bound).
  ExpansionBudget(std::size_t text_size, std::size_t limit, std::uint64_t mark_bound);

  /// One value read from the text itself (a scalar, a key, a collection, an
  /// alias's own "*name").
  void read_value() { ++read_; }

  /// An anchor mark of a name of `name_size` bytes: the plain text has
  /// none.
  void anchor_mark(std::size_t name_size);

  /// An alias that stands for `values` values whose plain text is `plain`
  /// bytes (kPlainValueBytes a value included); `replaced`: what of the
  /// document goes when the alias is written out (its "*name" and the
  /// separator beside it, for a merge also "<<: " and the brackets). The
  /// plain text may come to the limit; a document whose aliases add nothing
  /// is never refused, whatever its length. Refuses as soon as that is
  /// certain, counting every mark the text may still hold as gone.
  Result<void> alias(std::uint64_t plain, std::uint64_t values, std::uint64_t replaced);

  /// The whole document read: its plain text, with the marks it had, may
  /// come to the limit.
  Result<void> finish();

  /// A read failed here.
  bool exceeded() const { return exceeded_; }

 private:
  Result<void> refuse(const std::string& what);
  Result<void> refuse_length(std::uint64_t plain);

  std::size_t text_size_;
  std::size_t limit_;
  std::uint64_t mark_bound_;    // what the marks can take at most
  std::uint64_t marks_ = 0;     // what the marks read so far take
  std::uint64_t added_ = 0;     // what aliases add to the plain text
  std::uint64_t read_ = 0;      // values read, aliases' values included
  std::uint64_t repeated_ = 0;  // of those, values aliases repeated
  bool exceeded_ = false;
};

}  // namespace zarn::yaml
