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

ExpansionBudget::ExpansionBudget(std::size_t text_size, std::size_t limit)
    : text_size_(text_size), limit_(limit) {}

Result<void> ExpansionBudget::alias(std::uint64_t plain, std::uint64_t values,
                                    std::uint64_t replaced) {
  read_ += 1 + values;  // the "*name" itself, then what it stands for
  repeated_ += values;
  // No overflow: every earlier call fitted, so what aliases added is below
  // the limit and an anchor's plain size a few times the document's length
  // plus the limit at most.
  added_ += plain > replaced ? plain - replaced : 0;
  // A document without aliases is never refused, whatever its length.
  const std::uint64_t room = limit_ > text_size_ ? limit_ - text_size_ : 0;
  if (added_ > room) {
    return refuse("展开后约 " + std::to_string(text_size_ + added_) + " 字节，超过 " +
                  std::to_string(limit_) + " 字节");
  }
  if (too_repetitive(repeated_, read_)) {
    return refuse("已读的 " + std::to_string(read_) + " 个值中 " + std::to_string(repeated_) +
                  " 个由别名重复，比例过高");
  }
  return {};
}

Result<void> ExpansionBudget::anchor(std::uint64_t plain) {
  anchored_ += plain;
  // One anchor around the whole document is never refused.
  const std::uint64_t room = std::max<std::uint64_t>(limit_, text_size_);
  if (anchored_ > room) return refuse("锚点保留的副本超过 " + std::to_string(room) + " 字节");
  return {};
}

Result<void> ExpansionBudget::refuse(const std::string& what) {
  exceeded_ = true;
  return fail("YAML 别名展开超出上限（" + what + "；文档本身 " + std::to_string(text_size_) +
              " 字节）");
}

}  // namespace zarn::yaml
