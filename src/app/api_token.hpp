// The console API token: the option or variable, else `.api_secret` in the
// configuration folder, else a new random token saved there (mode 0600).
#pragma once

#include <optional>
#include <string>

#include "sys/result.hpp"

namespace zarn {

/// The token value that turns the API token check off.
inline constexpr const char* kOpenApiToken = "none";

/// `config_dir`/.api_secret, where a generated token is kept.
std::string api_secret_path(const std::string& config_dir);

/// Settles the effective token. Fails only when a new token is needed and
/// the system's random source cannot be read: a predictable token is never
/// made. Logs the line about a newly generated token.
Result<std::string> resolve_api_token(const std::optional<std::string>& option,
                                      const std::string& config_dir);

}  // namespace zarn
