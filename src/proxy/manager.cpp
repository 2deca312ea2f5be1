#include "proxy/manager.hpp"

#include <filesystem>

#include "text/utf8.hpp"

namespace zarn::proxy {

std::string default_core_path(const std::string& config_dir) {
  // Joined as path components: "/etc/mihomo/" and "/etc/mihomo" give the
  // same result, and an empty folder gives the relative "core/mihomo".
  std::filesystem::path p(config_dir);
  p /= "core";
  p /= "mihomo";
  return text::lossy_utf8(p.native());
}

}  // namespace zarn::proxy
