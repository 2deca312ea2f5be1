// What the metrics route needs of the running core: streamed reads of the
// controller (through the controller client's address and secret), and
// where the core's process files live.
#pragma once

#include <string_view>

#include "monitor/metrics.hpp"
#include "proxy/client.hpp"

namespace zarn::web {

inline constexpr std::string_view kProcRoot = "/proc";
inline constexpr std::string_view kRunDir = "/var/run";

/// Streamed GETs of the controller for the metrics sampler: no proxy, the
/// controller secret when one is kept.
monitor::ControllerGet controller_get(proxy::ControllerClient controller);

}  // namespace zarn::web
