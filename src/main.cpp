// zarn-helper: start-up order, then the web console until the server fails.

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/api_token.hpp"
#include "app/app_state.hpp"
#include "app/boot_switch.hpp"
#include "app/install_values.hpp"
#include "auth/service.hpp"
#include "app/cli.hpp"
#include "app/leftover_temps.hpp"
#include "app/router_config.hpp"
#include "app/tasks.hpp"
#include "sys/log.hpp"
#include "config/settings.hpp"
#include "core/arch.hpp"
#include "core/status.hpp"
#include "crypto/storage.hpp"
#include "net/http_client.hpp"
#include "net/socket_addr.hpp"
#include "proxy/autostart.hpp"
#include "proxy/client.hpp"
#include "proxy/core_process.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/memory.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

constexpr int kExitServeFailed = 1;
constexpr int kExitFatal = 101;

// The start-up sequence, in its fixed order. Nothing before the listener
// stops start-up except the faults that return kExitFatal; each step either
// succeeds, logs its own line, or fails silently and the next one runs.
int main_async(boost::asio::io_context& io, const std::vector<std::string>& argv) {
  using namespace zarn;

  // Log output first, so every later line (and the parser's output) follows the banner.
  log::install_log_output();
  log::info("正在启动 zarn-helper v{}", kVersion);

  // Command line and environment.
  auto parsed = parse_cli_args(argv, process_env);
  if (auto* done = std::get_if<CliExit>(&parsed)) {
    std::fputs(done->out_text.c_str(), stdout);
    std::fputs(done->err_text.c_str(), stderr);
    return done->status;
  }
  const CliArgs args = std::get<CliArgs>(std::move(parsed));

  // Clean-up only: the init script's stop action. The core process is
  // left alone.
  if (args.net_restore) {
    proxy::undo_lan_takeover();
    return 0;
  }

  // The router's one daemon: a second one started by hand (on any folder or
  // port) writes, starts and stops nothing, and says so. A lock that can't
  // be had at all locks nobody out; that process only removes no leftovers.
  if (take_instance_lock() == InstanceLock::kOtherDaemon) {
    std::fprintf(stderr,
                 "Error: 另一个 zarn-helper 正在运行（%s 已被锁定），本进程未做任何更改即退出\n",
                 std::string(kInstanceLockPath).c_str());
    return kExitServeFailed;
  }

  // CPU architecture (detected once for the process).
  const core::Arch arch = core::detect_arch();
  log::info("侦测到当前系统 CPU 架构: {} (对应匹配模式: {})", core::arch_log_text(arch),
            core::primary_asset_pattern(arch));

  // Core binary path.
  const std::string core_path = args.core_path.value_or(default_core_path(args.config_dir));
  log::info("目标核心部署路径: {}", text::debug_quote(core_path));

  // The core's log folder.
  (void)sys::create_dirs("/var/log");

  // Temp files a power cut or a kill left on the flash (half-written geo
  // files, an interrupted core install, settings and store writes): nothing
  // of this process writes or downloads yet, and only the router's one
  // daemon (the instance lock held above) removes any, since another
  // daemon's running writes look the same.
  remove_startup_leftovers(args.config_dir, core_path);

  // Installer and manager records.
  AppState app;
  app.core.core_path = core_path;
  app.core.http_proxy = args.proxy;
  app.manager.config_dir = args.config_dir;
  app.manager.data_dir = args.config_dir;
  app.config_dir = args.config_dir;

  // A takeover left behind by an earlier run points the LAN at a core that
  // is no longer there: undo it. One that still runs keeps its takeover.
  if (!proxy::is_core_running()) proxy::undo_lan_takeover();

  // Re-save a non-empty subscription store: converts an untagged store or a
  // migrated legacy file into the current form.
  if (auto stored = crypto::load_subscription(app.manager.data_dir);
      stored.ok() && !text::trim(*stored).empty()) {
    (void)crypto::save_subscription(app.manager.data_dir, *stored);
  }

  // The UCI package with the geo-data download addresses.
  ensure_uci_config();

  // The metrics sampler's memory.
  app.monitor = std::make_shared<monitor::MonitorState>();

  // Installation values: each missing or malformed one turns off only what
  // needs it, with one warning naming its key; the values themselves are
  // never logged.
  app::InstallValues install_values;
  if (auto values = app::read_install_values(std::string(app::kInstallValuesPath)); values.ok()) {
    install_values = std::move(values).value();
  } else {
    log::warn("{}", values.error());
  }
  for (const auto& line : install_values.warnings) log::warn("{}", line);
  app.probe_access.netflix_token = install_values.netflix_speedtest_token.value_or("");
  app.probe_access.disney_key = install_values.disney_client_key.value_or("");

  // Panel account state and the account service.
  app.auth = auth::build_auth_service(
      args.config_dir, auth::AccountSecrets{install_values.envelope_secret, install_values.bootstrap_key,
                                            install_values.bootstrap_iv, install_values.bootstrap_sources});

  // Settings file (defaults when missing or unreadable).
  app.settings = config::load_helper_settings(args.config_dir);

  // Whether a core is installed; the boot proxy switch follows autostart.
  const bool core_installed = core::core_binary_exists(app.core);
  proxy::set_autostart();

  // The router's nginx forwards /zarn-helper/ to the console.
  ensure_nginx_location();

  apply_boot_proxy_switch(app.settings, core_installed, args.config_dir);
  // A core an earlier run left (a crash and a respawn, a restart whose
  // clean-up left it) with the switch now off: the switch, the core and
  // the takeover agree again, as they do when the switch is turned off.
  if (!app.settings.proxy_enabled) {
    proxy::invalidate_core_status_cache();
    if (proxy::is_core_running()) {
      log::info("开机代理开关为关闭状态，停止上次运行留下的 Mihomo 核心并恢复局域网直连");
      (void)proxy::stop_managed_core();
    }
  }

  // Console API token.
  auto token = resolve_api_token(args.api_token, args.config_dir);
  if (!token.ok()) {
    std::fprintf(stderr, "Error: %s\n", token.error().c_str());
    return kExitServeFailed;
  }
  log::info("安全鉴权模式已启用 (API Secret 已就绪)");
  app.api_token = std::move(token).value();

  // The controller secret, so a core left running by an earlier daemon is
  // still reachable. Without one every start fails with the reason.
  if (auto secret = proxy::ensure_controller_secret(args.config_dir); !secret.ok()) {
    log::warn("{}", secret.error());
  }

  // Shared state behind the fair state lock.
  const bool restore_proxy = core_installed && app.settings.proxy_enabled;
  auto state = std::make_shared<StateLock<AppState>>(std::move(app));

  // Background tasks: boot restore (when the proxy should be on) and the
  // core watchdog.
  if (restore_proxy) spawn_boot_restore_task(state);
  spawn_core_watchdog_task(state);

  // Router, listen address, listener, serve.
  web::Router router = web::build_router(state);
  auto endpoint = net::parse_socket_addr(args.bind);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "无效的监听地址 BIND_ADDR: %s\n", endpoint.error().c_str());
    return kExitFatal;
  }
  log::info("内嵌 Web 控制台已启动，监听地址: http://{}", net::socket_addr_text(*endpoint));

  web::Server server(io, std::move(router));
  if (auto r = server.bind(*endpoint); !r.ok()) {
    std::fprintf(stderr, "Error: 绑定监听地址 %s 失败: %s\n",
                 net::socket_addr_text(*endpoint).c_str(), r.error().c_str());
    return kExitServeFailed;
  }
  server.start();
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Per-request bodies (the console's files) must not pin heap memory.
  zarn::sys::return_large_blocks_when_freed();
  // A client that goes away mid-reply must not end the daemon.
  zarn::sys::ignore_sigpipe();
  // Before any thread exists: where libcurl's global set-up is not
  // thread-safe, it runs here.
  zarn::net::http_global_init();

  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return kExitFatal;
  }
  return main_async(*io, std::vector<std::string>(argv + 1, argv + argc));
}
