// Secrets: bytes from the kernel's random source, hex encoding and a
// comparison that does not leak where two secrets differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::sys {

/// `n` bytes from getrandom(2); fails with "读取系统随机源失败: <cause>"
/// and never falls back to a weaker source.
Result<std::string> random_bytes(std::size_t n);

/// Lower-case hex of `bytes`, two digits per byte.
std::string hex_lower(std::string_view bytes);

/// True when `a` and `b` are equal; for equal lengths the time taken does
/// not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zarn::sys
