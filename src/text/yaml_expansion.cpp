#include "text/yaml_expansion.hpp"

#include <algorithm>

#include "sys/files.hpp"

namespace zarn::yaml {

static_assert(kMaxExpandedBytes == sys::kDefaultMaxRead,
              "a read expands as far as the longest file the daemon reads");

bool too_repetitive(std::uint64_t repeated, std::uint64_t read) {
  if (repeated <= kRepeatFloor || read <= kReadFloor) return false;
  double allowed = 0.99;
  if (read >= kRepeatRangeHigh) {
    allowed = 0.10;
  } else if (read > kRepeatRangeLow) {
    allowed = 0.99 - 0.89 * static_cast<double>(read - kRepeatRangeLow) /
                         static_cast<double>(kRepeatRangeHigh - kRepeatRangeLow);
  }
  return static_cast<double>(repeated) / static_cast<double>(read) > allowed;
}

ExpansionBudget::ExpansionBudget(std::size_t text_size, std::size_t limit, std::uint64_t mark_bound)
    : text_size_(text_size), limit_(limit), mark_bound_(std::min<std::uint64_t>(mark_bound, text_size)) {}

void ExpansionBudget::anchor_mark(std::size_t name_size) {
  marks_ = std::min<std::uint64_t>(marks_ + name_size + 2, mark_bound_);
}

Result<void> ExpansionBudget::alias(std::uint64_t plain, std::uint64_t values,
                                    std::uint64_t replaced) {
  read_ += 1 + values;  // the "*name" itself, then what it stands for
  repeated_ += values;
  // No overflow: every earlier call fitted, so what aliases added is below
  // the limit plus the text, and an anchor's plain size a few times that.
  added_ += plain > replaced ? plain - replaced : 0;
  // Marks further on are not known yet: the plain text is at least this.
  if (added_ > 0 && text_size_ - mark_bound_ + added_ > limit_) {
    return refuse_length(text_size_ - mark_bound_ + added_);
  }
  if (too_repetitive(repeated_, read_)) {
    return refuse("已读的 " + std::to_string(read_) + " 个值中 " + std::to_string(repeated_) +
                  " 个由别名重复，比例过高");
  }
  return {};
}

Result<void> ExpansionBudget::finish() {
  if (added_ > 0 && text_size_ - marks_ + added_ > limit_) return refuse_length(text_size_ - marks_ + added_);
  return {};
}

Result<void> ExpansionBudget::refuse_length(std::uint64_t plain) {
  return refuse("展开后约 " + std::to_string(plain) + " 字节，超过 " + std::to_string(limit_) + " 字节");
}

Result<void> ExpansionBudget::refuse(const std::string& what) {
  exceeded_ = true;
  return fail("YAML 别名展开超出上限（" + what + "；文档本身 " + std::to_string(text_size_) +
              " 字节）");
}

}  // namespace zarn::yaml
