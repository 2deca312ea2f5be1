#include "web/handlers_nodes.hpp"

#include <exception>
#include <mutex>

#include "proxy/apply.hpp"
#include "proxy/client.hpp"
#include "proxy/groups.hpp"
#include "proxy/node_import.hpp"
#include "proxy/nodes.hpp"
#include "sys/heap.hpp"
#include "sys/revision.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

PingPlan ping_plan(std::string_view body) {
  PingPlan plan;
  if (text::trim(body).empty()) return plan;
  auto doc = json::parse_strict(body);
  if (!doc.ok() || !doc->value.is_object()) return plan;
  const json::Json& v = doc->value;
  if (const auto g = v.find("group"); g != v.end() && g->is_string() && !g->get_ref<const std::string&>().empty()) {
    plan.kind = PingPlan::Kind::kGroup;
    plan.group = g->get<std::string>();
    return plan;
  }
  if (const auto names = v.find("names"); names != v.end() && names->is_array()) {
    plan.kind = PingPlan::Kind::kNames;
    for (const auto& n : *names) {
      if (!n.is_string()) continue;
      const auto& s = n.get_ref<const std::string&>();
      if (s != "DIRECT" && s != "REJECT") plan.names.push_back(s);
    }
    return plan;
  }
  if (const auto name = v.find("name"); name != v.end() && name->is_string()) {
    plan.kind = PingPlan::Kind::kNames;
    plan.names.push_back(name->get<std::string>());
  }
  return plan;
}

Reply get_nodes(const SharedState& state, const Call&) {
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    manager = s->manager;
  }
  const sys::HeapTrim trim;  // a long list must not stay in the heap
  try {
    return json_reply(200, proxy::node_list_rows(manager));
  } catch (const std::exception&) {
    return json_reply(200, json::Json::array());  // an unreadable source lists nothing
  }
}

Reply post_nodes(const SharedState& state, const Call& call) {
  proxy::ProxyManager manager;
  std::shared_ptr<CoreOps> ops;
  {
    const auto s = state->read();
    manager = s->manager;
    ops = s->ops;
  }
  try {
    const sys::HeapTrim trim;  // a long list must not stay in the heap
    std::lock_guard store_lock(ops->store);
    const config::HelperSettings settings = state->read()->settings;
    if (auto r = proxy::import_nodes_json(call.request.body(), manager, settings); !r.ok()) {
      return text_reply(400, r.error());
    }
    ops->store_revision = sys::revision_bump();
  } catch (const std::exception& e) {
    return text_reply(500, std::string("节点保存任务失败: ") + e.what());
  }
  // Whether the core takes the new nodes now is decided only once the core
  // lock is held: a proxy turned off meanwhile stays off, and the import
  // only imports.
  std::lock_guard core_lock(ops->core_op);
  if (state->read()->settings.proxy_enabled) {
    if (auto started = proxy::apply_config_and_restart(manager); !started.ok()) {
      return text_reply(500, started.error());
    }
  }
  return json_reply(200, success_message_json(true, "节点配置已保存成功！"));
}

Reply post_nodes_ping(const SharedState&, const Call& call) {
  const sys::HeapTrim trim;  // the core's table and a test per node must not stay in the heap
  // A page that left stops the tests (the group test and the node lookup
  // too); the reply is dropped.
  const sys::CancelScope scope(call.cancel);
  const proxy::ControllerClient client = proxy::controller_client_new();
  PingPlan plan = ping_plan(call.request.body());
  if (plan.kind == PingPlan::Kind::kGroup) {
    return dropped_if_cancelled(call.cancel, json_reply(200, proxy::group_delay_test(client, plan.group)));
  }
  if (plan.kind == PingPlan::Kind::kAllNodes) {
    if (const auto table = proxy::fetch_proxies(client); table.ok()) {
      plan.names = proxy::real_proxy_names(*table);
    }
  }
  return dropped_if_cancelled(call.cancel, json_reply(200, proxy::delay_tests(client, plan.names, call.cancel)));
}

}  // namespace zarn::web
