// The core manager's shared record: where the core's configuration and
// data live.
#pragma once

#include <string>

namespace zarn::proxy {

/// The core manager's share of AppState.
struct ProxyManager {
  std::string config_dir;
  std::string data_dir;
};

}  // namespace zarn::proxy
