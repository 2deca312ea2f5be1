// Percent-encoding of URL parts: path segments and query values, and
// application/x-www-form-urlencoded bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::net {

/// Every byte outside A-Z a-z 0-9 "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

/// The pairs as a form body: "name=value" joined by "&", blanks as "+",
/// every byte outside A-Z a-z 0-9 "-._*" as "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zarn::net
