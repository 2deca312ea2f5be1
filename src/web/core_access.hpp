// What the probe and metrics routes need of the running core: whether the
// managed core runs, the node switch of the probe group, and streamed
// reads of the controller. Every controller call goes to 127.0.0.1:9097
// without a proxy and carries the controller secret when one is kept.
#pragma once

#include <string>
#include <string_view>

#include "monitor/metrics.hpp"
#include "sys/result.hpp"

namespace zarn::web {

inline constexpr std::string_view kControllerBase = "http://127.0.0.1:9097";
inline constexpr std::string_view kProcRoot = "/proc";
inline constexpr std::string_view kRunDir = "/var/run";

/// Address and bearer secret of the core's controller.
struct ControllerAccess {
  std::string base_url{kControllerBase};
  std::string secret;  // empty: no Authorization header
};

/// The controller of the core started from `config_dir`: its secret is the
/// folder's ".controller_secret" when that holds 32 hex digits.
ControllerAccess controller_for(const std::string& config_dir);

/// Whether the managed core process runs (pid file, then /proc).
bool core_is_running();

/// PUT /proxies/<group> {"name": node}. Errors: "节点切换请求失败: …" on a
/// transport error, "核心拒绝切换节点: <reply body>" on a non-2xx status.
Result<void> select_proxy(const ControllerAccess& controller, std::string_view group,
                          std::string_view node);

/// Streamed GETs of the controller for the metrics sampler.
monitor::ControllerGet controller_get(ControllerAccess controller);

}  // namespace zarn::web
