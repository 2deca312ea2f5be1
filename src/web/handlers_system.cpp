/*
 * Serves the system routes: status, reading and writing settings, core restart and metrics. Each
 * handler copies what it needs from shared state under a short read lock and then works on those
 * copies, so slow steps such as running the core binary or sampling the controller hold no lock.
 * Settings replies carry an ETag built from the record's revision. A posted record can be made
 * conditional on that revision through If-Match before apply_posted_settings takes it.
 */
#include "web/handlers_system.hpp"

#include "monitor/metrics.hpp"
#include "web/core_access.hpp"
#include <mutex>

#include "app/core_ops.hpp"
#include "app/settings_apply.hpp"
#include "auth/account.hpp"
#include "core/arch.hpp"
#include "core/version.hpp"
#include "config/rules.hpp"
#include "core/status.hpp"
#include "crypto/storage.hpp"
#include "proxy/apply.hpp"
#include "proxy/client.hpp"
#include "proxy/core_process.hpp"
#include "sys/files.hpp"
#include "sys/revision.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

namespace {

// "prepend_rules[2]: …" for the first rule that cannot be written, else "".
std::string unwritable_rule(const config::HelperSettings& s) {
  // Prepend rules are checked before append rules, and the first bad rule wins: if every prepend
  // rule is writable and the second append rule is not, the result starts with "append_rules[1]".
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

// The account part of the status reply: the service's record with its
// credentials and panel address emptied (the held record is unchanged).
json::OrderedJson account_json(const auth::SharedAuth& auth) {
  // Works on a snapshot copy, so clearing the token, panel address and user UUID changes only the
  // reply.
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
  // 未安装 when no binary exists, and version_normalized then stays empty; an installed core whose
  // version read fails reads 未知版本, and that text is still normalized.
  std::string version = "未安装";
  std::string normalized;
  if (installed) {
    // A core that hangs on "-v" is killed after a few seconds: "未知版本".
    version = core::read_core_version(core.core_path).value_or("未知版本");
    normalized = core::normalize_version(version);
  }
  // An empty optional becomes JSON null in last_checked_remote.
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
  openclash["starting"] = proxy::core_start_under_way();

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

namespace {

// The ETag of the settings record at `revision`.
void add_settings_etag(Reply& reply, std::uint64_t revision) {
  // The revision text is wrapped in double quotes, which is the strong form that if_match_admits
  // compares against.
  reply.headers.emplace_back("ETag", etag_of(sys::revision_text(revision)));
}

}  // namespace

Reply get_settings(const SharedState& state, const Call&) {
  const SettingsAt at = read_settings(state);
  Reply reply = json_reply(200, config::helper_settings_json(at.settings));
  add_settings_etag(reply, at.revision);
  return reply;
}

Reply post_settings(const SharedState& state, const Call& call) {
  auto posted = config::read_helper_settings(*call.body, call.body->value);
  if (!posted.ok()) return reject_json_shape(posted.error());
  if (const std::string bad = unwritable_rule(*posted); !bad.empty()) {
    return reject_json_shape(bad);
  }
  // Several If-Match fields make one list.
  std::string if_match;
  bool conditional = false;
  for (auto [it, end] = call.request.equal_range(http::field::if_match); it != end; ++it) {
    if (conditional) if_match += ", ";
    if_match += std::string_view(it->value());
    conditional = true;
  }
  // Left empty when the request has no If-Match field; otherwise it tests a revision against the
  // joined list, which the lambda captures by reference and so must outlive the apply call.
  RevisionTest admits;
  if (conditional) {
    admits = [&if_match](std::uint64_t revision) {
      return if_match_admits(if_match, sys::revision_text(revision));
    };
  }
  SettingsOutcome r = apply_posted_settings(state, *posted, admits);
  Reply reply = json_reply(
      r.status, success_message_json(r.success, std::move(r.message), std::move(r.error)));
  // The ETag is the outcome's revision when the apply returned one; otherwise the current record
  // is read again for its revision.
  add_settings_etag(reply, r.revision ? *r.revision : read_settings(state).revision);
  return reply;
}

Reply post_service_restart(const SharedState& state, const Call&) {
  proxy::ProxyManager manager;
  std::shared_ptr<CoreOps> ops;
  {
    const auto s = state->read();
    manager = s->manager;
    ops = s->ops;
  }
  // The core lock is held through the whole config apply and restart, so this restart runs one
  // after another with every other holder of core_op.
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
  // metrics_reply takes its sources as given, so a caller can pass another proc root, pid
  // directory or controller getter to it directly.
  sources.proc_root = std::string(kProcRoot);
  sources.pid_dir = std::string(kRunDir);
  sources.controller = controller_get(proxy::controller_client_new());
  return metrics_reply(state, sources);
}

}  // namespace zarn::web
