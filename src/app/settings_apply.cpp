#include "app/settings_apply.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/core_ops.hpp"
#include "config/engine.hpp"
#include "config/rules.hpp"
#include "core/status.hpp"
#include "crypto/storage.hpp"
#include "proxy/apply.hpp"
#include "proxy/autostart.hpp"
#include "proxy/client.hpp"
#include "proxy/core_process.hpp"
#include "proxy/core_start.hpp"
#include "proxy/dnsmasq.hpp"
#include "proxy/firewall.hpp"
#include "proxy/selections.hpp"
#include "proxy/takeover_lock.hpp"
#include "sys/revision.hpp"
#include "sys/sockets.hpp"
#include "text/utf8.hpp"

namespace zarn {
namespace {

constexpr std::string_view kRefused = "设置未保存：";

SettingsOutcome outcome(unsigned status, bool success, std::string message,
                        std::string error = {}) {
  return {status, success, std::move(message), std::move(error), std::nullopt};
}

SettingsOutcome stale(std::uint64_t revision) {
  return {412, false, kSettingsChanged, {}, revision};
}

bool holds(const std::vector<std::uint64_t>& inodes, std::uint64_t inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

std::string core_port_list() {
  std::string list;
  for (std::uint16_t port : config::kCoreOwnPorts) {
    if (!list.empty()) list += "、";
    list += std::to_string(port);
  }
  return list;
}

// Whether only the routing mode changed on a running proxy, so that the
// core can switch through its controller.
bool is_mode_only_change(const config::HelperSettings& cur, const config::HelperSettings& next) {
  return cur.proxy_enabled && next.proxy_enabled && cur.tun_mode == next.tun_mode &&
         cur.tun_stack == next.tun_stack && cur.lan_port == next.lan_port &&
         cur.enable_ipv6 == next.enable_ipv6 && cur.dns_takeover_53 == next.dns_takeover_53 &&
         cur.fake_ip_bypass_china == next.fake_ip_bypass_china &&
         cur.block_quic == next.block_quic && cur.block_dot == next.block_dot &&
         cur.prepend_rules == next.prepend_rules && cur.append_rules == next.append_rules &&
         cur.routing_mode != next.routing_mode;
}

// The live switch: nullopt when the controller refused it, so the full
// sequence runs instead.
std::optional<SettingsOutcome> switch_mode_live(const SharedState& state,
                                                const config::HelperSettings& current,
                                                const config::HelperSettings& posted,
                                                std::optional<std::uint64_t> expected) {
  const proxy::ControllerClient client = proxy::controller_client_new();
  if (!proxy::patch_controller_mode(client, config::routing_mode_name(posted.routing_mode)).ok()) {
    return std::nullopt;
  }
  // Another writer moved the record since it was read, or the file could
  // not be written: nothing is stored, so the core goes back to the mode
  // the record and the file still name (the next start generates from the
  // file).
  auto committed = commit_settings(state, posted, expected);
  if (!committed.ok() || committed->stale) {
    (void)proxy::patch_controller_mode(client, config::routing_mode_name(current.routing_mode));
    if (!committed.ok()) return outcome(500, false, "保存设置失败: " + committed.error());
    return stale(committed->revision);
  }
  (void)proxy::close_all_connections(client);
  proxy::flush_conntrack();
  // Into or out of direct mode: dnsmasq follows the new mode, as a start in
  // that mode would have left it.
  if (proxy::wants_dns_takeover(current) != proxy::wants_dns_takeover(posted)) {
    proxy::set_dns_takeover(proxy::wants_dns_takeover(posted));
  }
  SettingsOutcome done = outcome(200, true,
                                 "分流模式已动态切换为: " +
                                     std::string(config::routing_mode_display(posted.routing_mode)));
  done.revision = committed->revision;
  return done;
}

// Save, then stop or (re)start. The caller holds the core-operation lock.
SettingsOutcome apply_in_full(const SharedState& state, const proxy::ProxyManager& manager,
                              CoreOps& ops, const config::HelperSettings& posted,
                              std::optional<std::uint64_t> expected) {
  // Held from the store read to its write, so a node import in between is
  // not overwritten by a regeneration from the older text.
  std::unique_lock store_lock(ops.store);
  std::string generated;
  if (posted.proxy_enabled) {
    auto sub = crypto::load_subscription(manager.data_dir);
    if (!sub.ok()) return outcome(400, false, "生成配置失败: " + sub.error());
    generated = config::generate_mihomo_config(*sub, posted);
  }
  const auto committed = commit_settings(state, posted, expected);
  if (!committed.ok()) return outcome(500, false, "保存设置失败: " + committed.error());
  if (committed->stale) return stale(committed->revision);
  proxy::set_autostart();

  SettingsOutcome done;
  done.revision = committed->revision;
  if (!posted.proxy_enabled) {
    store_lock.unlock();
    // The stop restores DNS itself, before the kill.
    done.message = "配置已保存。" + proxy::stop_managed_core();
    // The switch is off: no earlier failed start is retried.
    proxy::start_outcome_stored();
    return done;
  }
  if (auto r = crypto::save_subscription(manager.data_dir, generated); !r.ok()) {
    done = outcome(500, false, "写入配置失败: " + r.error());
    done.revision = committed->revision;
    return done;
  }
  ops.store_revision = sys::revision_bump();
  store_lock.unlock();
  auto started = proxy::apply_config_and_restart(manager);
  if (started.ok()) {
    done.message = "代理服务已成功启动！" + *started;
    return done;
  }
  proxy::set_dns_takeover(false);
  done = outcome(500, false, started.error(), "core_start_failed");
  done.revision = commit_proxy_off(state);
  return done;
}

}  // namespace

PortHolder port_holder(const std::vector<std::uint64_t>& servers,
                       const std::vector<std::uint64_t>& stopped_by_start,
                       const std::vector<std::uint64_t>& daemon,
                       const std::function<bool()>& bind_refused) {
  // With no server a socket that serves nothing may still hold the port.
  // With servers they decide: a test bind would also meet those the start
  // stops (the running core's own listener).
  if (servers.empty()) return bind_refused() ? PortHolder::kBound : PortHolder::kFree;
  bool other = false;
  for (std::uint64_t inode : servers) {
    if (holds(stopped_by_start, inode)) continue;
    if (holds(daemon, inode)) return PortHolder::kDaemon;
    other = true;
  }
  return other ? PortHolder::kOther : PortHolder::kFree;
}

PortHolder lan_port_holder(std::uint16_t port) {
  const std::vector<std::uint64_t> servers = sys::port_servers(port);
  std::vector<std::uint64_t> stopped;
  std::vector<std::uint64_t> daemon;
  if (!servers.empty()) {
    for (const std::string& pid : proxy::pids_a_start_stops()) {
      const std::vector<std::uint64_t> inodes = sys::socket_inodes("/proc/" + pid + "/fd");
      stopped.insert(stopped.end(), inodes.begin(), inodes.end());
    }
    daemon = sys::socket_inodes("/proc/self/fd");
  }
  return port_holder(servers, stopped, daemon, [port] { return sys::tcp_port_in_use(port); });
}

std::string port_refusal(const config::HelperSettings& posted, PortHolder holder) {
  const std::string refused(kRefused);
  const std::string port = std::to_string(posted.lan_port);
  if (auto r = proxy::check_takeover_params(proxy::takeover_params(posted)); !r.ok()) {
    return refused + r.error();
  }
  const auto& own = config::kCoreOwnPorts;
  if (std::find(own.begin(), own.end(), posted.lan_port) != own.end()) {
    return refused + "局域网代理端口 " + port + " 已被核心自身的监听占用（" + core_port_list() +
           " 均不可用）";
  }
  switch (holder) {
    case PortHolder::kFree:
      return {};
    case PortHolder::kDaemon:
      return refused + "局域网代理端口 " + port + " 是本助手控制台自己的监听端口";
    case PortHolder::kOther:
      return refused + "局域网代理端口 " + port + " 已被其他程序监听，核心无法在此端口启动";
    case PortHolder::kBound:
      return refused + "局域网代理端口 " + port + " 已被其他程序占用，核心无法在此端口启动";
  }
  return {};
}

std::string rules_refusal(const config::HelperSettings& posted, const config::RuleNames& names) {
  std::string why;
  config::for_each_settings_rule(posted, [&](bool prepend, std::size_t i, const std::string& rule) {
    if (!why.empty()) return;
    if (std::string r = config::rule_refusal(rule, names); !r.empty()) {
      why = std::string(kRefused) + (prepend ? "前置规则" : "后置规则") + "第 " +
            std::to_string(i + 1) + " 条 " + text::debug_quote(rule) + " 核心无法加载：" + r;
    }
  });
  return why;
}

SettingsOutcome apply_posted_settings(const SharedState& state,
                                      const config::HelperSettings& posted,
                                      const RevisionTest& admits) {
  core::CoreDownloader core;
  proxy::ProxyManager manager;
  std::shared_ptr<CoreOps> ops;
  {
    const auto s = state->read();
    core = s->core;
    manager = s->manager;
    ops = s->ops;
  }
  if ((posted.proxy_enabled || posted.autostart) && !core::core_binary_exists(core)) {
    return outcome(400, false,
                   "尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启",
                   "core_missing");
  }
  // A record with the proxy on starts the core: the start is under way from
  // the request's arrival (its wait for the lock and its checks too) until
  // its outcome is recorded, so a page that lost this reply can follow it.
  std::optional<proxy::CoreStartMark> start_mark;
  if (posted.proxy_enabled) start_mark.emplace();
  // Stop, start and DNS steps are one operation's takes of the takeover lock.
  const proxy::TakeoverWaitBudget lock_wait;

  std::lock_guard core_lock(ops->core_op);
  const SettingsAt at = read_settings(state);
  const config::HelperSettings& current = at.settings;
  // A page that names a revision saves only over the record it has seen;
  // the commit checks again, so a writer in between is caught there.
  std::optional<std::uint64_t> expected;
  if (admits) {
    if (!admits(at.revision)) return stale(at.revision);
    expected = at.revision;
  }

  // Only a record that starts the core can fail to start it; one with the
  // proxy off is saved whatever its port or rules.
  if (posted.proxy_enabled) {
    // Port 0 opens no mixed listener: nothing to look for.
    const PortHolder holder =
        posted.lan_port == 0 ? PortHolder::kFree : lan_port_holder(posted.lan_port);
    if (std::string why = port_refusal(posted, holder); !why.empty()) {
      return outcome(422, false, std::move(why));
    }
  }

  if (proxy::is_core_running() && is_mode_only_change(current, posted)) {
    if (auto switched = switch_mode_live(state, current, posted, expected)) {
      return std::move(*switched);
    }
  }

  // Every rule of a record that starts the core, saved ones too: the start
  // must not report success while leaving one out.
  if (posted.proxy_enabled) {
    config::RuleNames names;
    if (config::settings_rules_need_names(posted)) {
      if (auto sub = crypto::load_subscription(manager.data_dir); sub.ok()) {
        const auto targets = config::settings_rule_targets(posted);
        names = config::rule_names_of(*sub, &targets);
      }
    }
    if (std::string why = rules_refusal(posted, names); !why.empty()) {
      return outcome(422, false, std::move(why));
    }
  }
  return apply_in_full(state, manager, *ops, posted, expected);
}

}  // namespace zarn
