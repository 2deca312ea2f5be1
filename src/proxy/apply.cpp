#include "proxy/apply.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "proxy/core_start.hpp"
#include "sys/log.hpp"

namespace zarn::proxy {

namespace {

constexpr int kReadyTries = 30;
constexpr auto kReadyPause = std::chrono::milliseconds(150);

// Group name → its "all" members (text elements only).
std::map<std::string, std::vector<std::string>> group_members(const json::Json* proxies) {
  std::map<std::string, std::vector<std::string>> out;
  if (proxies == nullptr || !proxies->is_object()) return out;
  for (const auto& [name, entry] : proxies->items()) {
    std::vector<std::string>& members = out[name];
    if (!entry.is_object()) continue;
    const auto all = entry.find("all");
    if (all == entry.end() || !all->is_array()) continue;
    for (const auto& m : *all) {
      if (m.is_string()) members.push_back(m.get<std::string>());
    }
  }
  return out;
}

const json::Json* proxies_object(const Result<json::Json>& reply) {
  if (!reply.ok() || !reply->is_object()) return nullptr;
  const auto it = reply->find("proxies");
  return it != reply->end() && it->is_object() ? &*it : nullptr;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

std::string global_target(const GroupSelections& saved, const json::Json* proxies) {
  if (const auto it = saved.find("GLOBAL"); it != saved.end()) return it->second;
  const auto members = group_members(proxies);
  const auto global = members.find("GLOBAL");
  if (global == members.end()) return {};
  if (contains(global->second, "Proxy")) return "Proxy";
  for (const auto& m : global->second) {
    if (m != "DIRECT" && m != "REJECT" && m != kProbeGroup) return m;
  }
  return {};
}

void restore_selections(const ControllerClient& client, const GroupSelections& saved) {
  const auto reply = fetch_proxies(client);
  const auto members = group_members(proxies_object(reply));
  for (const auto& [group, node] : saved) {
    if (group == "GLOBAL" || group == kProbeGroup) continue;
    const auto it = members.find(group);
    if (it != members.end() && !contains(it->second, node)) continue;
    (void)select_proxy(client, group, node);
  }
  if (const std::string target = global_target(saved, proxies_object(reply)); !target.empty()) {
    (void)select_proxy(client, "GLOBAL", target);
  }
}

Result<std::string> apply_config_and_restart(const ProxyManager& manager) {
  log::info("Restarting helper-managed Mihomo core to apply configuration...");
  Result<std::string> started = fail("");
  try {
    started = start_managed_core(manager);
  } catch (const std::exception& e) {
    undo_and_kill_core();
    return fail(std::string("启动任务调度失败: ") + e.what());
  }
  if (!started.ok()) return started;

  const ControllerClient client = controller_client_new();
  bool ready = false;
  for (int i = 0; i < kReadyTries && !ready; ++i) {
    ready = controller_ready(client);
    if (!ready) std::this_thread::sleep_for(kReadyPause);
  }
  if (!ready) return started;

  restore_selections(client, load_group_selections(manager.config_dir));
  (void)close_all_connections(client);
  flush_conntrack();
  return started;
}

}  // namespace zarn::proxy
