/*
 * Makes the daemon's init script start at boot. set_autostart looks for an existing start link
 * with autostart_link_present and runs the script's "enable" when none is found. It then checks
 * again before linking the script by hand.
 */
#include "proxy/autostart.hpp"

#include <unistd.h>

#include <filesystem>

#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace fs = std::filesystem;

bool autostart_link_present(const InitPaths& paths) {
  std::error_code ec;
  fs::directory_iterator it(paths.rc_dir, ec);
  if (ec) return false;
  // An unreadable directory or a failed step of the scan counts as "no link", so set_autostart
  // goes on to try enabling.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name) && name.starts_with('S') &&
        name.find("zarn-helper") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void set_autostart(const InitPaths& paths) {
  if (autostart_link_present(paths)) return;
  if (!sys::path_exists(paths.init_script)) return;
  sys::RunOptions opts;
  opts.timeout = kChildTimeout;
  auto r = sys::run_argv({paths.init_script, "enable"}, opts);
  if (r.ok()) {
    log::info("Ensuring system autostart enabled: exit {} {}",
              r->timed_out ? "timed out" : std::to_string(r->exit_code),
              text::debug_quote(text::lossy_utf8(r->out + r->err)));
  } else {
    log::info("Ensuring system autostart enabled: {}", r.error());
  }
  // Checked again after "enable", so the hand-made link is added only when the script created
  // none; a failed symlink is ignored.
  if (sys::path_exists(paths.rc_dir) && !autostart_link_present(paths)) {
    const std::string link = paths.rc_dir + "/S45zarn-helper";
    (void)::symlink(paths.init_script.c_str(), link.c_str());
  }
}

}  // namespace zarn::proxy
