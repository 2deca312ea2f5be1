// The built-in console files, served for every path that is not an API
// route, without a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace zarn::web {

/// The content of a built-in console file, or nothing for another name.
std::optional<std::string> get_console_asset(std::string_view name);

/// Answers a non-route path: the named file, else index.html, else 404.
Reply serve_console_asset(std::string_view path);

}  // namespace zarn::web
