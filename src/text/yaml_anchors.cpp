#include "text/yaml_anchors.hpp"

#include "text/yaml_expansion.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace zarn::yaml {

namespace {

// libyaml reads an anchor or alias name as a run of these characters and
// nothing else, so the text's own bytes after "&" or "*" are the name.
bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

// Each name after `indicator` in `text`, wherever it stands (in a quoted
// text or a comment too: finding more than there is costs nothing).
template <typename F>
void for_each_name(std::string_view text, char indicator, F&& f) {
  for (std::size_t at = text.find(indicator); at != std::string_view::npos;
       at = text.find(indicator, at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end > at + 1) f(text.substr(at + 1, end - at - 1));
  }
}

std::pair<std::size_t, std::size_t> bit_pair(std::string_view name, std::size_t bits) {
  const std::uint64_t h = std::hash<std::string_view>{}(name);
  const std::uint64_t h2 = (h >> 32 | h << 32) * 0x9E3779B97F4A7C15ull;
  return {static_cast<std::size_t>(h) & (bits - 1), static_cast<std::size_t>(h2 >> 7) & (bits - 1)};
}

constexpr unsigned char kTypedBit = 0x10;
constexpr unsigned char kMergeBit = 0x20;
constexpr unsigned char kFlowBit = 0x40;

void put_size(std::string& log, std::size_t n) {
  while (n >= 0x80) {
    log += static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  log += static_cast<char>(n);
}

std::size_t get_size(const std::string& log, std::size_t& pos) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(log[pos++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

}  // namespace

bool may_have_alias(std::string_view text) {
  bool found = false;
  for_each_name(text, '*', [&](std::string_view) { found = true; });
  return found;
}

std::size_t find_anchor_name(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t at = text.find('&', from); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::size_t end = at + 1 + name.size();
    if (text.substr(at + 1, name.size()) == name && (end == text.size() || !is_name_char(text[end]))) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

TextMarks::TextMarks(std::string_view text) {
  std::size_t names = 0;
  for_each_name(text, '*', [&](std::string_view) { ++names; });
  if (names > 0) {
    // About 8 bits a name, two of them set: one name in twenty that isn't
    // there is taken for one that may be.
    bits_.assign(std::bit_ceil(std::max<std::size_t>(names / 8 + 1, 1)), 0);
    const std::size_t bits = bits_.size() * 64;
    for_each_name(text, '*', [&](std::string_view name) {
      const auto [a, b] = bit_pair(name, bits);
      bits_[a / 64] |= std::uint64_t{1} << (a % 64);
      bits_[b / 64] |= std::uint64_t{1} << (b % 64);
    });
  }
  for_each_name(text, '&', [&](std::string_view name) { mark_bound_ += anchor_mark_bytes(name.size()); });
}

bool TextMarks::may_alias(std::string_view name) const {
  if (bits_.empty()) return false;
  const auto [a, b] = bit_pair(name, bits_.size() * 64);
  return (bits_[a / 64] >> (a % 64) & 1) != 0 && (bits_[b / 64] >> (b % 64) & 1) != 0;
}

void AnchorStore::scalar(std::string_view value, bool typed, bool merge) {
  log_ += static_cast<char>(static_cast<unsigned char>(KeptEvent::Kind::kScalar) |
                            (typed ? kTypedBit : 0) | (merge ? kMergeBit : 0));
  put_size(log_, value.size());
  log_.append(value);
}

void AnchorStore::open(bool is_map, bool flow) {
  const auto kind = is_map ? KeptEvent::Kind::kMapping : KeptEvent::Kind::kSequence;
  log_ += static_cast<char>(static_cast<unsigned char>(kind) | (flow ? kFlowBit : 0));
}

void AnchorStore::close() { log_ += static_cast<char>(KeptEvent::Kind::kEnd); }

void AnchorStore::alias(std::size_t anchor) {
  log_ += static_cast<char>(KeptEvent::Kind::kAlias);
  put_size(log_, anchor);
  entries_[anchor].stats |= kReferenced;
}

KeptEvent AnchorStore::next(std::size_t& pos) const {
  const auto tag = static_cast<unsigned char>(log_[pos++]);
  KeptEvent e;
  e.kind = static_cast<KeptEvent::Kind>(tag & 0x0F);
  e.typed = (tag & kTypedBit) != 0;
  e.merge = (tag & kMergeBit) != 0;
  e.flow = (tag & kFlowBit) != 0;
  if (e.kind == KeptEvent::Kind::kScalar) {
    const std::size_t size = get_size(log_, pos);
    e.text = std::string_view(log_).substr(pos, size);
    pos += size;
  } else if (e.kind == KeptEvent::Kind::kAlias) {
    e.anchor = get_size(log_, pos);
  }
  return e;
}

KeptAnchor AnchorStore::at(std::size_t index) const {
  const Entry& e = entries_[index];
  KeptAnchor a;
  a.begin = e.begin;
  a.end = e.end;
  std::size_t pos = e.begin;
  const KeptEvent first = next(pos);
  a.scalar = first.kind == KeptEvent::Kind::kScalar;
  a.mapping = first.kind == KeptEvent::Kind::kMapping;
  if (a.scalar) {
    // A scalar's counts are its text's: one value, no nesting.
    a.plain = kPlainValueBytes + first.text.size();
    a.values = 1;
  } else {
    const Stats& s = stats_[(e.stats & ~kReferenced) - 1];
    a.plain = s.plain;
    a.values = s.values;
    a.depth = s.depth;
  }
  return a;
}

std::string_view AnchorStore::name_at(std::size_t at) const {
  std::size_t end = at;
  while (end < text_.size() && is_name_char(text_[end])) ++end;
  return text_.substr(at, end - at);
}

std::size_t AnchorStore::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || name_at(entries_[slots_[i] - 1].name_at) == name) return i;
  }
}

void AnchorStore::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
  for (std::uint32_t index : old) {
    if (index != 0) slots_[slot_of(name_at(entries_[index - 1].name_at))] = index;
  }
}

void AnchorStore::define(std::size_t name_at_byte, std::size_t begin, std::uint64_t plain,
                         std::uint64_t values, int depth) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();  // at most three in four slots taken
  const std::string_view name = name_at(name_at_byte);
  std::uint32_t& slot = slots_[slot_of(name)];
  // A name stands for the node whose anchor was written last: one nested in
  // this node (it began later, and ended first) keeps it.
  if (slot != 0 && entries_[slot - 1].begin > begin) return;
  Entry e;
  e.begin = static_cast<std::uint32_t>(begin);
  e.end = static_cast<std::uint32_t>(log_.size());
  e.name_at = static_cast<std::uint32_t>(name_at_byte);
  std::size_t first = begin;
  const bool collection = next(first).kind != KeptEvent::Kind::kScalar;
  // The earlier value of the name goes unless a kept value refers to it;
  // its place (and its counts' place) is then taken over.
  Entry* reuse = slot != 0 && (entries_[slot - 1].stats & kReferenced) == 0 ? &entries_[slot - 1] : nullptr;
  if (collection) {
    const Stats counts{plain, values, depth};
    if (reuse != nullptr && reuse->stats != 0) {
      stats_[reuse->stats - 1] = counts;
      e.stats = reuse->stats;
    } else {
      stats_.push_back(counts);
      e.stats = static_cast<std::uint32_t>(stats_.size());
    }
  }
  if (reuse != nullptr) {
    *reuse = e;
    return;
  }
  if (slot == 0) ++used_;
  entries_.push_back(e);
  slot = static_cast<std::uint32_t>(entries_.size());
}

std::optional<std::size_t> AnchorStore::find(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t index = slots_[slot_of(name)];
  if (index == 0) return std::nullopt;
  return index - 1;
}

}  // namespace zarn::yaml
