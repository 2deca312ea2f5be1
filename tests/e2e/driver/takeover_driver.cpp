// Test-only driver for the black-box tests: runs the takeover and the
// dnsmasq switch with the router's real paths, and the settings and store
// saves, inside a test box.
//
//   takeover_driver install enhanced|tun|mixed LAN_PORT IPV6(0|1) DNS(0|1)
//   takeover_driver remove
//   takeover_driver dns on|off
//   takeover_driver save-settings DIR            (the default settings)
//   takeover_driver save-subscription DIR BYTES  (a text of BYTES letters)
//
// Exit status: 0 done, 1 refused or failed (message on stderr), 2 bad usage.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "crypto/storage.hpp"
#include "sys/log.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/takeover.hpp"

namespace {

using zarn::config::TunMode;

int usage() {
  std::fputs("usage: takeover_driver install MODE LAN_PORT IPV6 DNS | remove | dns on|off |\n"
             "       save-settings DIR | save-subscription DIR BYTES | show-subscription DIR\n",
             stderr);
  return 2;
}

// 0, or 1 with the failure text alone on stderr.
int report(const zarn::Result<void>& r) {
  if (r.ok()) return 0;
  std::fprintf(stderr, "%s\n", r.error().c_str());
  return 1;
}

bool parse_flag(std::string_view s, bool& out) {
  if (s != "0" && s != "1") return false;
  out = s == "1";
  return true;
}

int install(char** argv) {
  zarn::proxy::TakeoverParams p;
  const std::string_view mode = argv[0];
  if (mode == "enhanced") {
    p.tun_mode = TunMode::kEnhanced;
  } else if (mode == "tun") {
    p.tun_mode = TunMode::kTun;
  } else if (mode == "mixed") {
    p.tun_mode = TunMode::kMixed;
  } else {
    return usage();
  }
  const std::string_view port = argv[1];
  if (std::from_chars(port.data(), port.data() + port.size(), p.lan_port).ec != std::errc{}) {
    return usage();
  }
  if (!parse_flag(argv[2], p.enable_ipv6) || !parse_flag(argv[3], p.dns_takeover_53)) {
    return usage();
  }
  auto r = zarn::proxy::install_transparent_proxy(p);
  if (!r) {
    std::fprintf(stderr, "接管局域网流量失败: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::log::install_log_output();
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "install" && argc == 6) return install(argv + 2);
  if (cmd == "remove" && argc == 2) {
    zarn::proxy::remove_transparent_proxy();
    return 0;
  }
  if (cmd == "dns" && argc == 3) {
    const std::string_view v = argv[2];
    if (v != "on" && v != "off") return usage();
    zarn::proxy::set_dns_takeover(v == "on");
    return 0;
  }
  if (cmd == "save-settings" && argc == 3) {
    return report(zarn::config::save_helper_settings(zarn::config::default_helper_settings(), argv[2]));
  }
  if (cmd == "save-subscription" && argc == 4) {
    const std::string_view n = argv[3];
    std::size_t bytes = 0;
    if (std::from_chars(n.data(), n.data() + n.size(), bytes).ec != std::errc{}) return usage();
    return report(zarn::crypto::save_subscription(argv[2], std::string(bytes, 'a')));
  }
  if (cmd == "show-subscription" && argc == 3) {
    auto text = zarn::crypto::load_subscription(argv[2]);
    if (!text.ok()) return report(zarn::fail(text.error()));
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  return usage();
}
