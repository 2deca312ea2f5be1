// The boot proxy switch: at every start the proxy switch follows the
// autostart choice, and is never left on without an installed core.
#pragma once

#include <string>

#include "config/settings.hpp"

namespace zarn {

/// What start-up does with `proxy_enabled`.
struct BootSwitchDecision {
  bool proxy_enabled = false;       // the new value
  bool save = false;                // whether the settings file is rewritten
  const char* info_line = nullptr;  // INFO line to log, or null
};

/// Decides the switch from whether a core is installed, the autostart
/// setting and the stored `proxy_enabled`.
BootSwitchDecision decide_boot_proxy_switch(bool core_installed, bool autostart,
                                            bool proxy_enabled);

/// Applies the decision to `settings`, logs its line and saves the file in
/// `config_dir` when the flag changed from on to off or off to on. A failed
/// save is ignored: the in-memory value stands.
void apply_boot_proxy_switch(config::HelperSettings& settings, bool core_installed,
                             const std::string& config_dir);

}  // namespace zarn
