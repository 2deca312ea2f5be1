// The daemon's marks on the router's own configuration, refreshed at every
// start: its UCI package with the geo-data download addresses, and the
// nginx location that forwards /zarn-helper/ to the console.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zarn {

/// The UCI package file's content when the daemon creates it.
inline constexpr std::string_view kUciSectionText = "\nconfig zarn-helper 'config'\n";

/// The download-address options of section "config", each with the catalogue
/// row (geo file name) whose default address it holds, in command order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUciDownloadUrlOptions{{
    {"geo_custom_url", "Country.mmdb"},
    {"geosite_custom_url", "geosite.dat"},
    {"geoip_custom_url", "geoip.dat"},
    {"geoasn_custom_url", "GeoLite2-ASN.mmdb"},
    {"chnr_custom_url", "all_cn.txt"},
    {"chnr6_custom_url", "all_cn_ipv6.txt"},
}};

/// The nginx location file: /zarn-helper/ to the console on 127.0.0.1:19090
/// (whatever --bind says), and /zarn-helper redirected there with its query
/// kept, so a ?token= link still signs the console in.
inline constexpr std::string_view kNginxLocationBlock =
    "location /zarn-helper/ {\n"
    "    proxy_pass http://127.0.0.1:19090/;\n"
    "    proxy_http_version 1.1;\n"
    "    proxy_set_header Upgrade $http_upgrade;\n"
    "    proxy_set_header Connection \"upgrade\";\n"
    "    proxy_set_header Host $host;\n"
    "    proxy_set_header X-Real-IP $remote_addr;\n"
    "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
    "    proxy_read_timeout 300s;\n"
    "    proxy_send_timeout 300s;\n"
    "}\n"
    "\n"
    "location = /zarn-helper {\n"
    "    return 301 /zarn-helper/$is_args$args;\n"
    "}\n";

/// Where the router keeps what these functions touch; tests point them elsewhere.
struct RouterConfigPaths {
  std::string uci_dir = "/etc/config";
  std::string uci = "uci";  // searched in PATH
  std::string nginx_conf_dir = "/etc/nginx/conf.d";
  std::string nginx_init_script = "/etc/init.d/nginx";
};

/// Creates /etc/config/zarn-helper when the folder exists and the file does
/// not, retypes section "config" to openclash, resets the six download
/// addresses to the geo catalogue's and commits. uci runs as argv with the
/// child time-out; every failure is ignored. Calls are serialised, since
/// they share uci's staged changes.
void ensure_uci_config(const RouterConfigPaths& paths = {});

/// The nginx location file in `paths.nginx_conf_dir`.
std::string nginx_location_path(const RouterConfigPaths& paths = {});

/// When the nginx conf.d folder exists and the location file differs from
/// kNginxLocationBlock (or is missing), replaces it atomically (0644), logs
/// it and reloads nginx. Nothing is reloaded after a failed write.
void ensure_nginx_location(const RouterConfigPaths& paths = {});

}  // namespace zarn
