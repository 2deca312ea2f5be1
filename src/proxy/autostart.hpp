// The daemon's own start at boot: its init script is enabled once, and the
// proxy switch (not this) decides whether the proxy comes up.
#pragma once

#include <string>

namespace zarn::proxy {

/// Where the init system keeps scripts and start links.
struct InitPaths {
  std::string rc_dir = "/etc/rc.d";
  std::string init_script = "/etc/init.d/zarn-helper";
};

/// Whether `rc_dir` holds a start link of the daemon ("S…zarn-helper…").
bool autostart_link_present(const InitPaths& paths = {});

/// Makes sure the daemon starts at boot: runs the init script's "enable"
/// when no start link exists, then adds "S45zarn-helper" itself if still
/// missing. Never disables anything; failures are only logged.
void set_autostart(const InitPaths& paths = {});

}  // namespace zarn::proxy
