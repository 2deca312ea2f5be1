#include "proxy/apply.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "proxy/core_start.hpp"
#include "sys/heap.hpp"
#include "sys/log.hpp"

namespace zarn::proxy {

namespace {

constexpr int kReadyTries = 30;
constexpr auto kReadyPause = std::chrono::milliseconds(150);

std::atomic<int> g_starts{0};  // live CoreStartMarks

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

bool core_start_under_way() { return g_starts.load() > 0; }

CoreStartMark::CoreStartMark() { g_starts.fetch_add(1); }

CoreStartMark::~CoreStartMark() { g_starts.fetch_sub(1); }

std::string global_target(const GroupSelections& saved, const ProxyTable* table) {
  if (const auto it = saved.find("GLOBAL"); it != saved.end()) return it->second;
  if (table == nullptr) return {};
  const auto global = table->find("GLOBAL");
  if (global == table->end()) return {};
  if (contains(global->second.all, "Proxy")) return "Proxy";
  for (const auto& m : global->second.all) {
    if (m != "DIRECT" && m != "REJECT" && m != kProbeGroup) return m;
  }
  return {};
}

void restore_selections(const ControllerClient& client, const GroupSelections& saved) {
  const sys::HeapTrim trim;  // the core's table must not stay in the heap
  const auto reply = fetch_proxies(client);
  const ProxyTable* table = reply.ok() ? &*reply : nullptr;
  for (const auto& [group, node] : saved) {
    if (group == "GLOBAL" || group == kProbeGroup) continue;
    if (table != nullptr) {
      const auto it = table->find(group);
      if (it != table->end() && !contains(it->second.all, node)) continue;
    }
    (void)select_proxy(client, group, node);
  }
  if (const std::string target = global_target(saved, table); !target.empty()) {
    (void)select_proxy(client, "GLOBAL", target);
  }
}

Result<std::string> apply_config_and_restart(const ProxyManager& manager) {
  const CoreStartMark mark;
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
