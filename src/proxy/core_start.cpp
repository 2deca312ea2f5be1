/*
 * Prepares and launches the managed core, then waits for it before it hands it the LAN.
 * start_managed_core builds the configuration from the stored subscription, settings and
 * controller secret, readies the working folder, and adds a hidden probe group and listener. It
 * then removes any current takeover, stops OpenClash and the other cores, writes the configuration
 * to a fresh ".rt_" file and spawns the core detached, recording its pid and configuration path.
 * Only after the process is seen and its utun device or redirect port is ready does it install the
 * firewall and DNS takeover together. Each failure after the launch removes the takeover and kills
 * the core.
 */
#include "proxy/core_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/engine.hpp"
#include "config/settings.hpp"
#include "config/yaml_text.hpp"
#include "crypto/storage.hpp"
#include "proxy/client.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/firewall.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {

namespace {

using namespace std::chrono_literals;

// Each file is linked from the configuration folder, else from the OpenClash folder, and skipped
// when neither has it.
constexpr std::array<std::string_view, 7> kGeoFiles = {
    "Country.mmdb", "geosite.dat", "geoip.dat",      "GeoLite2-ASN.mmdb",
    "ASN.mmdb",     "all_cn.txt",  "all_cn_ipv6.txt"};
constexpr std::string_view kOpenClashInit = "/etc/init.d/openclash";
constexpr std::string_view kOpenClashDir = "/etc/openclash";
// Polls of 100 ms: up to 6 s for the process to show, up to 30 s for utun or the redirect port.
constexpr int kProcessChecks = 60;
constexpr int kReadyChecks = 300;
constexpr std::size_t kStartExcerptLines = 15;
constexpr std::size_t kReadyExcerptLines = 30;
constexpr std::size_t kMaxLogExcerpt = 256u << 10;

// Exits 0 on any sign that OpenClash is active (a clash process, its nft chain or its iptables nat
// chain); only then is it stopped.
constexpr std::string_view kOpenClashProbe =
    "pidof clash clash_meta >/dev/null 2>&1 && exit 0\n"
    "nft list chain inet fw4 openclash >/dev/null 2>&1 && exit 0\n"
    "iptables -t nat -nL openclash >/dev/null 2>&1 && exit 0\n"
    "exit 1";
// Makes the tun character device when it is missing and loads the tun module; every failure is
// swallowed.
constexpr std::string_view kTunDeviceScript =
    "if [ ! -e /dev/net/tun ]; then mkdir -p /dev/net && mknod /dev/net/tun c 10 200 "
    "2>/dev/null; chmod 660 /dev/net/tun 2>/dev/null; fi; modprobe tun 2>/dev/null || true";

// Kills every process named one of kClashProcessNames (fixed words: no
// quoting needed), as the settings route's port check expects.
std::string kill_other_cores_script() {
  // Joins the names with spaces, giving "clash_meta clash mihomo"; the final "true" makes the
  // script succeed when nothing was running.
  std::string names;
  for (std::string_view name : kClashProcessNames) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  return "for n in " + names +
         "; do killall -9 \"$n\" 2>/dev/null; pkill -9 -x \"$n\" 2>/dev/null; done; true";
}

sys::RunOptions child_options() {
  sys::RunOptions o;
  o.timeout = kChildTimeout;
  return o;
}

// Clamped to 0 for a clock before the epoch; printed as hex, it makes the moved-aside and
// temporary file names unique per call.
std::uint64_t unix_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The core's working folder must be a root-owned folder nobody else can
// write: it holds the links the core follows and the selection copy. Any
// other thing at the path is moved aside.
Result<void> prepare_work_dir(const std::string& dir) {
  struct stat st {};
  // lstat judges a link at the path itself, so a symlink fails is_safe_work_dir and is moved aside
  // rather than followed.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (is_safe_work_dir(dir)) return {};
    // For example "/tmp/mihomo.moved-<hex nanoseconds>".
    const std::string aside = fmt::format("{}.moved-{:x}", dir, unix_nanos());
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      return fail("准备核心工作目录失败 " + dir + ": " + sys::os_error(errno));
    }
    log::warn("核心工作目录 {} 不安全，已移至 {}", dir, aside);
  }
  // EEXIST is accepted so a folder made between the check and this call still counts.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("准备核心工作目录失败 " + dir + ": " + sys::os_error(errno));
  }
  return {};
}

void link_geo_files(const std::string& work_dir, const std::string& config_dir) {
  for (std::string_view name : kGeoFiles) {
    const std::string link = work_dir + "/" + std::string(name);
    struct stat st {};
    // An entry whose target exists (a link or a plain file) is kept; only a dangling link is
    // replaced.
    if (::lstat(link.c_str(), &st) == 0) {
      if (sys::path_exists(link)) continue;
      ::unlink(link.c_str());  // a dangling link: replace it
    }
    std::string source = config_dir + "/" + std::string(name);
    if (!sys::path_exists(source)) {
      source = std::string(kOpenClashDir) + "/" + std::string(name);
      if (!sys::path_exists(source)) continue;
    }
    (void)::symlink(source.c_str(), link.c_str());
  }
}

Result<void> write_temp_config(const std::string& path, std::string_view text) {
  // O_EXCL with O_NOFOLLOW refuses anything already at the path, a planted link included; 0600
  // leaves the configuration, which carries the secret, readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys::os_error(errno));
  std::string_view rest = text;
  // Short writes continue from where they stopped and EINTR is retried; a zero-byte write counts
  // as EIO, and any error removes the partial file.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(sys::os_error(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// 0 when the log is missing, so log_since then reads from its start.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// What the core wrote to its log since `offset` (this launch only).
std::string log_since(const std::string& path, std::uint64_t offset) {
  auto text = sys::read_file(path, sys::kDefaultMaxRead);
  // An offset past the end (log trimmed or replaced) gives no excerpt; otherwise only the last
  // kMaxLogExcerpt bytes are kept.
  if (!text.ok() || offset > text->size()) return {};
  std::string out = text->substr(static_cast<std::size_t>(offset));
  if (out.size() > kMaxLogExcerpt) out.erase(0, out.size() - kMaxLogExcerpt);
  return out;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool utun_has_routes() {
  auto r = sys::run_argv({"ip", "route", "list", "dev", "utun"}, child_options());
  // Any output from the route list counts as having routes.
  return r.ok() && r->success() && !r->out.empty();
}

bool utun_ready() {
  // The device must exist in sysfs; bringing it up is best effort, the routes decide.
  if (!sys::path_exists(std::string(kNetClassDir) + "/utun")) return false;
  (void)sys::run_argv({"ip", "link", "set", "utun", "up"}, child_options());
  return utun_has_routes();
}

bool core_alive_now() {
  // Dropping the cache makes each poll rescan /proc instead of reusing an answer up to 1.5 s old.
  invalidate_core_status_cache();
  return is_core_running();
}

enum class Readiness { kReady, kTimedOut, kCoreGone };

Readiness wait_for_utun() {
  for (int i = 0; i < kReadyChecks; ++i) {
    // Readiness is checked before liveness, so a core that is ready on this round is not judged on
    // its exit.
    if (utun_ready()) return Readiness::kReady;
    if (!core_alive_now()) return Readiness::kCoreGone;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the loop, without setting the link up again.
  const bool ready = sys::path_exists(std::string(kNetClassDir) + "/utun") && utun_has_routes();
  return ready ? Readiness::kReady : Readiness::kTimedOut;
}

Readiness wait_for_redirect_port() {
  for (int i = 0; i < kReadyChecks; ++i) {
    if (port_accepts(kRedirPort)) return Readiness::kReady;
    if (!core_alive_now()) return Readiness::kCoreGone;
    std::this_thread::sleep_for(100ms);
  }
  return Readiness::kTimedOut;
}

void hand_over_from_openclash() {
  // Acts only when OpenClash is installed and the probe finds it active; the pause gives its stop
  // time to settle.
  if (!sys::path_exists(std::string(kOpenClashInit))) return;
  auto probe = sys::run_shell(kOpenClashProbe, child_options());
  if (!probe.ok() || !probe->success()) return;
  log::info("Stopping OpenClash before starting helper core...");
  (void)sys::run_argv({std::string(kOpenClashInit), "stop"}, child_options());
  std::this_thread::sleep_for(400ms);
}

bool tproxy_available() {
  // The fw4_available() value becomes the shell "if" condition that picks the nft or the xt
  // module; the check passes when the module is loaded, loads with modprobe, or is built in
  // according to /proc/config.gz.
  const std::string probe = fmt::format(
      "if {}; then m=nft_tproxy; c=NFT_TPROXY; else m=xt_TPROXY; "
      "c=NETFILTER_XT_TARGET_TPROXY; fi\n"
      "[ -d /sys/module/$m ] && exit 0\n"
      "modprobe $m 2>/dev/null\n"
      "[ -d /sys/module/$m ] && exit 0\n"
      "[ -f /proc/config.gz ] && zcat /proc/config.gz | grep -q \"^CONFIG_$c=y\" && exit 0\n"
      "exit 1",
      fw4_available());
  return run_shell_script(probe);
}

enum class ProbeNameHolder { kNone, kGroup, kProxy };

// What in `config` already bears the probe group's name, read as the core
// reads the names (a text search would also find it inside another name).
// A text that does not read as YAML counts as free: the core refuses it
// anyway, with its own message.
ProbeNameHolder probe_name_holder(std::string_view config) {
  // A YAML text spells a name out as it is, but for the escapes of a
  // double-quoted scalar: without the name and without a backslash there
  // is nothing to read (a long subscription costs a search, not a parse).
  if (config.find(kProbeGroup) == std::string_view::npos &&
      config.find('\\') == std::string_view::npos) {
    // Neither the name nor a backslash means no scalar can spell the name, so the YAML is not
    // parsed.
    return ProbeNameHolder::kNone;
  }
  ProbeNameHolder holder = ProbeNameHolder::kNone;
  // One sink per section; only the first item named kProbeGroup decides the holder.
  const auto check = [&holder](ProbeNameHolder kind) {
    return [&holder, kind](json::OrderedJson&& item) -> Result<void> {
      if (!item.is_object()) return {};
      const auto name = item.find("name");
      const bool named = name != item.end() && name->is_string() &&
                         name->get_ref<const std::string&>() == kProbeGroup;
      if (named && holder == ProbeNameHolder::kNone) holder = kind;
      return {};
    };
  };
  // Only the two sections are read, each item reduced to its "name", and items are handed to the
  // sinks as read.
  yaml::ReadOptions options;
  options.keys = {"proxy-groups", "proxies"};
  options.item_keys = {{"proxy-groups", {"name"}}, {"proxies", {"name"}}};
  options.plain_text = true;
  options.item_sinks.emplace_back("proxy-groups", check(ProbeNameHolder::kGroup));
  options.item_sinks.emplace_back("proxies", check(ProbeNameHolder::kProxy));
  // A text that fails to read counts as free.
  if (!yaml::read_yaml(config, options).ok()) return ProbeNameHolder::kNone;
  return holder;
}

}  // namespace

bool is_safe_work_dir(const std::string& dir) {
  // lstat makes a symlink fail S_ISDIR; the folder must belong to the effective uid and lack group
  // and other write bits.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string add_probe_group(std::string config, std::uint16_t lan_port) {
  // When the LAN port equals the probe port the configuration is returned unchanged.
  if (lan_port == kProbePort) return config;
  switch (probe_name_holder(config)) {
    case ProbeNameHolder::kNone:
      break;
    case ProbeNameHolder::kGroup:
      return config;  // the subscription brings the group itself
    case ProbeNameHolder::kProxy:
      log::warn("订阅中有名为 {} 的节点，未添加服务检测分组", kProbeGroup);
      return config;
  }
  const std::string group[] = {fmt::format("- name: {}", kProbeGroup), "  type: select",
                               "  hidden: true", "  include-all: true", "  proxies:",
                               "    - DIRECT"};
  const std::string listener[] = {"- name: helper-probe", "  type: mixed",
                                  fmt::format("  port: {}", kProbePort), "  listen: 127.0.0.1",
                                  "  udp: false", fmt::format("  proxy: {}", kProbeGroup)};
  std::vector<std::string> lines = config::split_config_lines(config);
  // When either insertion fails the untouched original is returned, so no half-added group or
  // listener remains.
  if (!config::insert_into_section(lines, "proxy-groups", group) ||
      !config::insert_into_section(lines, "listeners", listener)) {
    log::warn("配置中的 proxy-groups 或 listeners 不是块格式，未添加服务检测分组");
    return config;
  }
  return config::join_config_lines(lines);
}

std::string last_core_error_line(std::string_view log_text, std::size_t max_lines) {
  const std::vector<std::string_view> all = text::lines(log_text);
  const std::size_t first = all.size() > max_lines ? all.size() - max_lines : 0;
  for (std::size_t i = all.size(); i > first; --i) {
    std::string_view line = all[i - 1];
    if (line.find("level=error") != std::string_view::npos ||
        line.find("level=fatal") != std::string_view::npos) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return std::string(line);
    }
  }
  return {};
}

bool wants_dns_takeover(const config::HelperSettings& s) {
  // DNS takeover needs the setting on and a routing mode other than direct.
  return s.dns_takeover_53 && s.routing_mode != config::RoutingMode::kDirect;
}

void undo_and_kill_core(const CorePaths& paths) {
  // The takeover goes first so the LAN never points at a core being killed.
  undo_lan_takeover();
  (void)kill_managed_core(paths);
}

Result<std::string> start_managed_core(const ProxyManager& manager, const CorePaths& paths) {
  // Starts use the default path only: a core elsewhere is never launched.
  const std::string core = default_core_path(manager.config_dir);
  // These early failures turn DNS takeover off before returning.
  if (!sys::path_exists(core)) {
    set_dns_takeover(false);
    return fail("核心未安装：请先在本插件内下载 Mihomo 核心（不使用 OpenClash 自带核心）");
  }
  invalidate_core_status_cache();

  auto subscription = crypto::load_subscription(manager.data_dir);
  if (!subscription.ok()) {
    set_dns_takeover(false);
    return fail("未找到已加密的订阅配置，请先登录并拉取订阅");
  }
  const config::HelperSettings settings = config::load_helper_settings(manager.config_dir);
  auto secret = ensure_controller_secret(manager.config_dir);
  if (!secret.ok()) return fail(secret.error());
  std::vector<config::LeftOutRule> left_out;
  std::string config = config::generate_mihomo_config(*subscription, settings, *secret, &left_out);
  // A custom rule whose target the subscription no longer has stays in the
  // settings; this start runs without it.
  for (const config::LeftOutRule& r : left_out) {
    log::warn("{} {} 未写入核心配置：{}（设置中仍保留）", r.prepend ? "前置规则" : "后置规则",
              text::debug_quote(text::clip(r.rule)), text::clip(r.why));
  }

  if (auto r = prepare_work_dir(paths.work_dir); !r.ok()) return fail(r.error());
  link_geo_files(paths.work_dir, manager.config_dir);
  // Without Country.mmdb in either folder the GEOIP rules are dropped from the configuration.
  if (!sys::path_exists(paths.work_dir + "/Country.mmdb") &&
      !sys::path_exists(manager.config_dir + "/Country.mmdb")) {
    config = config::drop_geoip_rules(config);
  }
  config = add_probe_group(std::move(config), settings.lan_port);

  // Prefers the RAM-backed /dev/shm; the ".rt_" prefix is what cleanup_core_runtime_files removes.
  const std::string temp_dir = is_dir("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string temp_path = fmt::format("{}/.rt_{:x}", temp_dir, unix_nanos());

  // From here the LAN goes direct until the new core is ready.
  undo_lan_takeover();
  // Everything that may hold the core's ports is stopped before the launch.
  hand_over_from_openclash();
  (void)sys::run_shell(kill_other_cores_script(), child_options());
  (void)kill_managed_core(paths);

  // Written after kill_managed_core, whose clean-up deletes every ".rt_" file in the temp folders
  // and would remove it.
  if (auto w = write_temp_config(temp_path, config); !w.ok()) {
    return fail("写入临时配置失败: " + w.error());
  }
  (void)sys::run_shell(kTunDeviceScript, child_options());
  (void)sys::create_dirs("/var/log");
  // Trimming first and then taking the size as offset makes later excerpts cover this launch only.
  trim_core_log(paths.log_file);
  const std::uint64_t log_offset = file_size(paths.log_file);

  // "-d" followed by the work folder is what is_core_cmdline looks for, so find_core_pid can find
  // this process.
  auto pid = sys::spawn_detached({core, "-d", paths.work_dir, "-f", temp_path}, paths.log_file);
  if (!pid.ok()) {
    ::unlink(temp_path.c_str());
    cleanup_core_runtime_files(paths);
    return fail("启动核心失败: " + pid.error());
  }
  (void)sys::create_dirs(sys::parent_dir(paths.pid_file));
  (void)sys::write_file_atomic(paths.config_path_file, temp_path, 0644);
  (void)sys::write_file_atomic(paths.pid_file, fmt::format("{}\n", *pid), 0644);

  bool seen = false;
  // Up to 60 polls of 100 ms; an early exit ends the wait as soon as the core is seen.
  for (int i = 0; i < kProcessChecks && !seen; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = core_alive_now();
  }
  if (!seen) {
    // The excerpt is read before the clean-up; without an error line the failure reads as a
    // timeout.
    const std::string excerpt =
        last_core_error_line(log_since(paths.log_file, log_offset), kStartExcerptLines);
    cleanup_core_runtime_files(paths);
    invalidate_core_status_cache();
    if (excerpt.empty()) return fail("启动核心超时，请检查节点或配置文件");
    return fail("核心启动失败: " + excerpt);
  }

  // Enhanced waits for the port only, Tun for utun only, any other mode for both.
  const bool wants_tun = settings.tun_mode != config::TunMode::kEnhanced;
  const bool wants_port = settings.tun_mode != config::TunMode::kTun;
  std::optional<std::string> not_ready;
  Readiness readiness = Readiness::kReady;
  // The assignment inside the condition records which wait failed; when utun fails the port is not
  // waited for.
  if (wants_tun && (readiness = wait_for_utun()) != Readiness::kReady) {
    not_ready = "TUN 网卡 utun 未能创建（请确认已安装 kmod-tun 且 /dev/net/tun 可用）";
  } else if (wants_port && (readiness = wait_for_redirect_port()) != Readiness::kReady) {
    not_ready = fmt::format("核心转发端口 {} 未能监听", kRedirPort);
  }
  if (not_ready) {
    // The log is read before undo_and_kill_core stops the core.
    const std::string line =
        last_core_error_line(log_since(paths.log_file, log_offset), kReadyExcerptLines);
    undo_and_kill_core(paths);
    // A core that exited with an error failed to start; its line says why.
    if (readiness == Readiness::kCoreGone && !line.empty()) {
      return fail("核心启动失败: " + line);
    }
    if (!line.empty()) *not_ready += "，核心日志: " + std::string(text::trim(line));
    return fail(*not_ready);
  }

  std::string note;
  // Only enhanced mode needs TPROXY; without it the start still succeeds, with a note that UDP
  // goes direct.
  if (settings.tun_mode == config::TunMode::kEnhanced && !tproxy_available()) {
    log::warn("未检测到 TPROXY 内核模块，增强模式下 UDP 流量将直连");
    note =
        "（未检测到 TPROXY 内核模块，UDP 将直连：请安装 kmod-nft-tproxy，旧版 iptables "
        "固件安装 iptables-mod-tproxy，或改用 TUN 模式）";
  }
  // Holding TakeoverLock keeps any clean-up from running between the firewall and the DNS change.
  Result<void> laid;
  {
    // Firewall and DNS in one turn: a clean-up comes before or after both.
    const TakeoverLock lock;
    laid = install_transparent_proxy(takeover_params(settings));
    // DNS is switched only once the firewall rules are in.
    if (laid.ok()) set_dns_takeover(wants_dns_takeover(settings));
  }
  if (!laid.ok()) {
    // A failed firewall install also undoes whatever part was laid and kills the core.
    undo_and_kill_core(paths);
    return fail("接管局域网流量失败: " + laid.error());
  }
  // The success text names the mode and carries the TPROXY note when there is one.
  return fmt::format("代理核心已成功启动并就绪（{}）{}", config::tun_mode_display(settings.tun_mode),
                     note);
}

}  // namespace zarn::proxy
