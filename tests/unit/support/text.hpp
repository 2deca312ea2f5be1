// Test helpers for building texts: line breaks of other kinds.
#pragma once

#include <string>
#include <string_view>

namespace zarn::testing_support {

/// `text` with every LF replaced by `brk` (CR LF, a bare CR, NEL, …).
inline std::string with_breaks(std::string_view text, std::string_view brk) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += brk;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zarn::testing_support
