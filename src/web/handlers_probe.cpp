#include "web/handlers_probe.hpp"

#include <optional>

#include "config/engine.hpp"
#include "core/status.hpp"
#include "proxy/client.hpp"
#include "proxy/core_process.hpp"
#include "proxy/core_start.hpp"
#include "service_probe/http.hpp"
#include "service_probe/run.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

namespace {

namespace sp = service_probe;

constexpr const char* kProxyNotRunning = "代理未运行：请先开启代理并确认核心已启动";

// A core listener on the loopback address, as the probe client's proxy.
std::string core_listener(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// One run, in its turn (no other run goes on meanwhile): the chosen node,
// then the services. Once `cancel` is raised the run stops (the node
// selection included) and its reply is dropped.
Reply run_probe(const sp::ProbeRequest& request, sp::ProbeAccess access, const sys::CancelFlag* cancel) {
  const sys::CancelScope scope(cancel);
  const std::string node(text::trim(request.proxy_name));
  std::string proxy = core_listener(config::kCoreHttpPort);
  std::vector<std::string> chains;
  if (!node.empty()) {
    auto selected = proxy::select_proxy(proxy::controller_client_new(), proxy::kProbeGroup, node);
    if (!selected) {
      return probe_refusal(409, "指定节点检测通道未就绪，请重启一次代理后再试（" + selected.error() + "）");
    }
    proxy = core_listener(proxy::kProbePort);
    chains.push_back(node);
  }

  const std::vector<std::string> services = sp::requested_services(request.names);
  if (services.empty()) return json_reply(200, json::OrderedJson::array());
  const std::uint64_t t = sp::normalize_probe_timeout(request.timeout);

  auto client = sp::make_probe_client(proxy, t, std::move(access));
  std::vector<sp::ProbeResult> rows;
  if (!client) {
    // Never probe over the router's own line: without the client every
    // service reads "failed" and nothing is sent.
    for (const auto& id : services) rows.push_back(sp::finish_probe_result(sp::new_probe_result(id, chains), sp::kFailed, "", 0));
  } else {
    // A client that goes away stops the run: the next one starts at once.
    rows = sp::probe_services(std::move(*client), services, chains, t, cancel);
  }
  return json_reply(200, sp::probe_results_json(rows));
}

// The 409 of a proxy that is off or a core that doesn't run, or nullopt.
std::optional<Reply> refusal_unless_running(const SharedState& state) {
  bool proxy_enabled = false;
  core::CoreDownloader core;
  {
    const auto s = state->read();
    proxy_enabled = s->settings.proxy_enabled;
    core = s->core;
  }
  if (!proxy_enabled || !core::core_binary_exists(core) || !proxy::is_core_running()) {
    return probe_refusal(409, kProxyNotRunning);
  }
  return std::nullopt;
}

}  // namespace

Reply probe_refusal(unsigned status, const std::string& message) {
  return json_reply(status, success_message_json(false, message));
}

Reply post_service_probe(const SharedState& state, const Call& call) {
  auto request = sp::read_probe_request(*call.body);
  if (!request) return reject_json_shape(request.error());
  // Answered at once, without waiting behind a run that goes on.
  if (auto refused = refusal_unless_running(state)) return std::move(*refused);

  // The run waits its turn behind the runs that came before it (one run at
  // a time, in arrival order), in a short queue; past it, busy at once.
  return hand_on(Lane::kQueued, probe_refusal(503, kProbeQueueFull),
                 [state, request = std::move(*request)](const sys::CancelFlag* cancel) {
                   // Its turn may come long after the check: looked at again,
                   // as for a new request.
                   if (auto refused = refusal_unless_running(state)) return std::move(*refused);
                   sp::ProbeAccess access = state->read()->probe_access;
                   return dropped_if_cancelled(cancel, run_probe(request, std::move(access), cancel));
                 });
}

}  // namespace zarn::web
