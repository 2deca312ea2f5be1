#include "web/handlers_system.hpp"

#include "monitor/metrics.hpp"
#include "web/core_access.hpp"
#include <mutex>

#include "app/core_ops.hpp"
#include "auth/account.hpp"
#include "config/engine.hpp"
#include "core/arch.hpp"
#include "core/version.hpp"
#include "config/rule_check.hpp"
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
#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

namespace {

SettingsOutcome outcome(unsigned status, bool success, std::string message,
                        std::string error = {}) {
  return {status, success_message_json(success, std::move(message), std::move(error))};
}

// Whether a change of the routing mode alone can be applied to the running
// core through its controller.
bool is_mode_only_change(const config::HelperSettings& cur, const config::HelperSettings& next) {
  return cur.proxy_enabled && next.proxy_enabled && cur.tun_mode == next.tun_mode &&
         cur.tun_stack == next.tun_stack && cur.lan_port == next.lan_port &&
         cur.enable_ipv6 == next.enable_ipv6 && cur.dns_takeover_53 == next.dns_takeover_53 &&
         cur.fake_ip_bypass_china == next.fake_ip_bypass_china &&
         cur.block_quic == next.block_quic && cur.block_dot == next.block_dot &&
         cur.prepend_rules == next.prepend_rules && cur.append_rules == next.append_rules &&
         cur.routing_mode != next.routing_mode;
}

// "prepend_rules[2]: …" for the first rule that cannot be written, else "".
std::string unwritable_rule(const config::HelperSettings& s) {
  for (const auto* list : {&s.prepend_rules, &s.append_rules}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!config::is_writable_rule((*list)[i])) {
        return std::string(list == &s.prepend_rules ? "prepend_rules" : "append_rules") + "[" +
               std::to_string(i) + "]: 规则含有换行、控制字符或保留标记，无法写入配置";
      }
    }
  }
  return {};
}

// Why the start sequence would refuse `s` (the takeover's checks, the
// core's own ports, rules the core does not load), or "": checked before
// anything is saved or started, so such a record never switches the proxy
// on and then off again.
std::string start_refusal(const config::HelperSettings& s, const config::RuleNames& names) {
  constexpr std::string_view kPrefix = "设置未保存：";
  if (s.lan_port == 0) return std::string(kPrefix) + "局域网代理端口（lan_port）不能为 0";
  if (auto r = proxy::check_takeover_params(proxy::takeover_params(s)); !r.ok()) {
    return std::string(kPrefix) + r.error();
  }
  for (std::uint16_t port : config::kCoreOwnPorts) {
    if (s.lan_port == port) {
      return std::string(kPrefix) + "局域网代理端口 " + std::to_string(port) +
             " 已被核心自身的监听占用（7890、7891、7892、7895、1053、9097 均不可用）";
    }
  }
  for (const auto* list : {&s.prepend_rules, &s.append_rules}) {
    const bool prepend = list == &s.prepend_rules;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto rule = config::settings_rule((*list)[i]);
      // The append list's catch-all to "Proxy" is written to the real group.
      if (!rule || (!prepend && *rule == "MATCH,Proxy")) continue;
      if (std::string why = config::rule_refusal(*rule, names); !why.empty()) {
        return std::string(kPrefix) + (prepend ? "前置规则" : "后置规则") + "第 " +
               std::to_string(i + 1) + " 条 " + text::debug_quote(*rule) + " 核心无法加载：" + why;
      }
    }
  }
  return {};
}

// The account part of the status reply: the service's record with its
// credentials and panel address emptied (the held record is unchanged).
json::OrderedJson account_json(const auth::SharedAuth& auth) {
  auth::AuthAccountState copy = auth->snapshot();
  copy.token.clear();
  copy.api_url.clear();
  copy.user_uuid.clear();
  return auth::account_state_json(copy);
}

}  // namespace

Reply get_status(const SharedState& state, const Call&) {
  core::CoreDownloader core;
  proxy::ProxyManager manager;
  auth::SharedAuth auth;
  {
    const auto s = state->read();
    core = s->core;
    manager = s->manager;
    auth = s->auth;
  }
  const core::Arch arch = core::detect_arch();
  const std::string arch_id = core::arch_name(arch);
  const std::string arch_display = core::arch_display_name(arch);
  const std::string arch_pattern = core::primary_asset_pattern(arch);

  const bool installed = core::core_binary_exists(core);
  std::string version = "未安装";
  std::string normalized;
  if (installed) {
    // A core that hangs on "-v" is killed after a few seconds: "未知版本".
    version = core::read_core_version(core.core_path).value_or("未知版本");
    normalized = core::normalize_version(version);
  }
  std::optional<std::string> last_checked = *core.latest_version->read();

  json::OrderedJson core_json;
  core_json["installed"] = installed;
  core_json["path"] = text::lossy_utf8(core.core_path);
  core_json["version"] = version;
  core_json["version_normalized"] = normalized;
  core_json["arch"] = arch_id;
  core_json["arch_display"] = arch_display;
  core_json["arch_pattern"] = arch_pattern;
  core_json["last_checked_remote"] =
      last_checked ? json::OrderedJson(*last_checked) : json::OrderedJson(nullptr);

  json::OrderedJson openclash;
  openclash["detected"] = sys::path_exists(manager.config_dir);
  openclash["config_path"] = text::lossy_utf8(crypto::subscribe_enc_path(manager.data_dir));
  openclash["core_path"] = default_core_path(manager.config_dir);
  openclash["running"] = proxy::is_core_running();
  openclash["last_restart_output"] = nullptr;

  json::OrderedJson reply;
  reply["app_name"] = "zarn云";
  reply["arch"] = arch_id;
  reply["arch_display"] = arch_display;
  reply["arch_pattern"] = arch_pattern;
  reply["core"] = std::move(core_json);
  reply["openclash"] = std::move(openclash);
  reply["auth"] = account_json(auth);
  return json_reply(200, reply);
}

Reply get_settings(const SharedState& state, const Call&) {
  config::HelperSettings settings;
  {
    const auto s = state->read();
    settings = s->settings;
  }
  return json_reply(200, config::helper_settings_json(settings));
}

SettingsOutcome update_settings(const SharedState& state, const config::HelperSettings& posted) {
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

  std::lock_guard core_lock(ops->core_op);
  const config::HelperSettings current = state->read()->settings;

  if (proxy::is_core_running() && is_mode_only_change(current, posted)) {
    const proxy::ControllerClient client = proxy::controller_client_new();
    if (proxy::patch_controller_mode(client, config::routing_mode_name(posted.routing_mode))
            .ok()) {
      (void)proxy::close_all_connections(client);
      proxy::flush_conntrack();
      // Into or out of direct mode: dnsmasq follows the new mode, as a
      // start in that mode would have left it.
      if (proxy::wants_dns_takeover(current) != proxy::wants_dns_takeover(posted)) {
        proxy::set_dns_takeover(proxy::wants_dns_takeover(posted));
      }
      // The core already runs in the new mode: the live record says so
      // even if the file could not be written.
      if (!commit_settings(state, posted).ok()) state->write()->settings = posted;
      return outcome(200, true,
                     "分流模式已动态切换为: " +
                         std::string(config::routing_mode_display(posted.routing_mode)));
    }
  }

  // Held from the store read to its write, so a node import in between
  // is not overwritten by a regeneration from the older text.
  std::unique_lock store_lock(ops->store);
  std::string generated;
  if (posted.proxy_enabled) {
    auto sub = crypto::load_subscription(manager.data_dir);
    if (!sub.ok()) return outcome(400, false, "生成配置失败: " + sub.error());
    generated = config::generate_mihomo_config(*sub, posted);
  }
  if (auto r = commit_settings(state, posted); !r.ok()) {
    return outcome(500, false, "保存设置失败: " + r.error());
  }
  proxy::set_autostart();

  if (!posted.proxy_enabled) {
    store_lock.unlock();
    // The stop restores DNS itself, before the kill.
    return outcome(200, true, "配置已保存。" + proxy::stop_managed_core());
  }
  if (auto r = crypto::save_subscription(manager.data_dir, generated); !r.ok()) {
    return outcome(500, false, "写入配置失败: " + r.error());
  }
  store_lock.unlock();
  auto started = proxy::apply_config_and_restart(manager);
  if (started.ok()) return outcome(200, true, "代理服务已成功启动！" + *started);
  proxy::set_dns_takeover(false);
  commit_proxy_off(state);
  return outcome(500, false, started.error(), "core_start_failed");
}

Reply post_settings(const SharedState& state, const Call& call) {
  auto posted = config::read_helper_settings(*call.body, call.body->value);
  if (!posted.ok()) return reject_json_shape(posted.error());
  if (const std::string bad = unwritable_rule(*posted); !bad.empty()) {
    return reject_json_shape(bad);
  }
  std::string data_dir;
  {
    const auto s = state->read();
    data_dir = s->manager.data_dir;
  }
  // Rule targets are checked against the stored subscription, when there is one.
  config::RuleNames names;
  if (auto sub = crypto::load_subscription(data_dir); sub.ok()) names = config::rule_names_of(*sub);
  if (const std::string why = start_refusal(*posted, names); !why.empty()) {
    return json_reply(422, success_message_json(false, why));
  }
  const SettingsOutcome r = update_settings(state, *posted);
  return json_reply(r.status, r.body);
}

Reply post_service_restart(const SharedState& state, const Call&) {
  proxy::ProxyManager manager;
  std::shared_ptr<CoreOps> ops;
  {
    const auto s = state->read();
    manager = s->manager;
    ops = s->ops;
  }
  std::lock_guard core_lock(ops->core_op);
  auto started = proxy::apply_config_and_restart(manager);
  if (!started.ok()) return text_reply(500, started.error());
  return json_reply(200, success_message_json(true, *started));
}

Reply metrics_reply(const SharedState& state, const monitor::MetricsSources& sources) {
  // Only the handle is copied under the lock: a sample may wait on the
  // controller, and a writer queued behind it would stall every reader.
  std::shared_ptr<monitor::MonitorState> monitor;
  {
    const auto s = state->read();
    monitor = s->monitor;
  }
  const monitor::SystemMetrics m = monitor::collect_system_metrics(*monitor, sources);
  return json_reply(200, monitor::system_metrics_json(m));
}

Reply get_metrics(const SharedState& state, const Call&) {
  monitor::MetricsSources sources;
  sources.proc_root = std::string(kProcRoot);
  sources.pid_dir = std::string(kRunDir);
  sources.controller = controller_get(proxy::controller_client_new());
  return metrics_reply(state, sources);
}

}  // namespace zarn::web
