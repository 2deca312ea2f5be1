/*
 * Sets the proxy switch at start-up: on only when a core is installed and autostart is set,
 * otherwise off; the settings file is rewritten only when the stored flag differs from the new
 * value.
 */
#include "app/boot_switch.hpp"

#include "sys/log.hpp"

namespace zarn {

BootSwitchDecision decide_boot_proxy_switch(bool core_installed, bool autostart,
                                            bool proxy_enabled) {
  if (core_installed && autostart) {
    // Switch on with nothing to log; the file is rewritten only when the stored flag was off.
    return {true, !proxy_enabled, nullptr};
  }
  BootSwitchDecision d;
  d.proxy_enabled = false;
  d.save = proxy_enabled;
  d.info_line = core_installed
                    ? "未开启自启动，保持开机代理开关为关闭状态"
                    : "核心未安装，保持开机代理开关为关闭状态（Web 控制台正常就绪）";
  return d;
}

}  // namespace zarn

namespace zarn {

void apply_boot_proxy_switch(config::HelperSettings& settings, bool core_installed,
                             const std::string& config_dir) {
  const auto d = decide_boot_proxy_switch(core_installed, settings.autostart, settings.proxy_enabled);
  settings.proxy_enabled = d.proxy_enabled;
  if (d.info_line) log::info("{}", d.info_line);
  if (d.save) (void)config::save_helper_settings(settings, config_dir);
}

}  // namespace zarn
