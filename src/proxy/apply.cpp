#include "proxy/apply.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "proxy/core_start.hpp"
#include "proxy/switch_order.hpp"
#include "proxy/takeover_lock.hpp"
#include "sys/heap.hpp"
#include "sys/log.hpp"

namespace zarn::proxy {

namespace {

constexpr int kReadyTries = 30;
constexpr auto kReadyPause = std::chrono::milliseconds(150);

std::atomic<int> g_starts{0};  // live CoreStartMarks
// A start failed and what becomes of it is not stored yet.
std::atomic<bool> g_unsettled{false};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

bool core_start_under_way() { return g_starts.load() > 0 || g_unsettled.load(); }

void start_outcome_stored() { g_unsettled.store(false); }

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

void restore_selections(const ControllerClient& client, const std::string& config_dir) {
  // Begun before the file is read: a choice stored later is that choice's
  // to send, and one under way that the file doesn't hold yet is sent too.
  const RestoreTurn turn;
  const GroupSelections saved = turn.with_choices_under_way(load_group_selections(config_dir));
  const sys::HeapTrim trim;  // the core's table must not stay in the heap
  const auto reply = fetch_proxies(client);
  const ProxyTable* table = reply.ok() ? &*reply : nullptr;
  for (const auto& [group, node] : saved) {
    if (group == "GLOBAL" || group == kProbeGroup) continue;
    turn.send(client, config_dir, group, node, [&, &group = group](const std::string& chosen) {
      if (table == nullptr) return true;
      const auto it = table->find(group);
      return it == table->end() || contains(it->second.all, chosen);
    });
  }
  if (const std::string target = global_target(saved, table); !target.empty()) {
    turn.send(client, config_dir, "GLOBAL", target, [](const std::string&) { return true; });
  }
}

Result<std::string> apply_config_and_restart(const ProxyManager& manager) {
  const CoreStartMark mark;
  // The start takes the takeover lock more than once: one wait in all.
  const TakeoverWaitBudget lock_wait;
  log::info("Restarting helper-managed Mihomo core to apply configuration...");
  Result<std::string> started = fail("");
  try {
    started = start_managed_core(manager);
  } catch (const std::exception& e) {
    undo_and_kill_core();
    started = fail(std::string("启动任务调度失败: ") + e.what());
  }
  // Set while this start's mark still lives: no reader sees a gap between
  // the start and the wait for its outcome.
  g_unsettled.store(!started.ok());
  if (!started.ok()) return started;

  const ControllerClient client = controller_client_new();
  bool ready = false;
  for (int i = 0; i < kReadyTries && !ready; ++i) {
    ready = controller_ready(client);
    if (!ready) std::this_thread::sleep_for(kReadyPause);
  }
  if (!ready) return started;

  restore_selections(client, manager.config_dir);
  (void)close_all_connections(client);
  flush_conntrack();
  return started;
}

}  // namespace zarn::proxy
