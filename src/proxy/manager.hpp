// The core manager's shared record: where the core's configuration and
// data live, and where the managed core's binary is.
#pragma once

#include <string>

namespace zarn::proxy {

/// The core manager's share of AppState.
struct ProxyManager {
  std::string config_dir;
  std::string data_dir;
};

/// The default core binary path: `config_dir`/core/mihomo. Every start
/// uses this path, whatever --core-path says.
std::string default_core_path(const std::string& config_dir);

}  // namespace zarn::proxy
