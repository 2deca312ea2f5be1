/*
 * Builds the console's list of selector groups from the running core's controller table or,
 * failing that, from the stored subscription's "proxy-groups", and adds a GLOBAL row made from
 * every group's members. A choice is stored and given a ticket by store_group_choice, expanded
 * into group→member pairs by apply_group_selection, and handed to queue_after_select. A single
 * detached worker thread then runs one job at a time in queue order: it sends the cascade switches
 * on up to kMaxCascadeInFlight threads, closes connections, merges the pairs into the selection
 * files and flushes connection tracking. pending_ counts queued and running jobs, so
 * wait_after_select_idle returns only when every job has finished.
 */
#include "proxy/groups.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "crypto/storage.hpp"
#include "proxy/core_process.hpp"
#include "proxy/core_start.hpp"
#include "proxy/switch_order.hpp"
#include "sys/log.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {

namespace {

using json::OrderedJson;

// The types that count as selectable groups, both in the group list and in the cascade; relays and
// built-ins are not among them.
constexpr std::array<std::string_view, 4> kGroupTypes = {"Selector", "URLTest", "Fallback",
                                                         "LoadBalance"};
// Types that are not real proxies: groups and the core's built-in entries.
constexpr std::array<std::string_view, 11> kNotRealProxy = {
    "Selector", "URLTest", "Fallback",   "LoadBalance", "Relay", "Compatible",
    "Direct",   "Reject",  "RejectDrop", "Pass",        "Dns"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Gives `fallback` when the entry is not an object, lacks the key, or holds a non-string there, so
// a name the YAML reader returns as a number or a list counts as missing.
std::string text_member(const OrderedJson& entry, std::string_view key, std::string fallback) {
  if (!entry.is_object()) return fallback;
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The text items of `entry`[key], without the `skip` names.
std::vector<std::string> text_items(const OrderedJson& entry, std::string_view key,
                                    std::initializer_list<std::string_view> skip) {
  // Non-string items are dropped, and `skip` names are matched exactly, so "direct" in lower case
  // is kept.
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (std::find(skip.begin(), skip.end(), s) == skip.end()) out.push_back(s);
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Replaces the member when `group` already has a pair, else appends one, so each group appears in
// the list once and keeps its first position.
void set_pair(SelectionList& list, std::string_view group, std::string_view node) {
  for (auto& [g, n] : list) {
    if (g == group) {
      n = std::string(node);
      return;
    }
  }
  list.emplace_back(group, node);
}

// The group names of the stored subscription; none when there is none.
std::vector<std::string> stored_group_names(const std::string& data_dir) {
  // A missing or unreadable subscription gives no names, so no group counts as held.
  auto text = crypto::load_subscription(data_dir);
  return text.ok() ? subscription_group_names(*text) : std::vector<std::string>{};
}

// The after-select worker: one thread, a bounded queue, jobs in order.
struct AfterSelectJob {
  ControllerClient client;
  ProxyManager manager;
  SelectionList list;
  ChoiceTicket ticket;  // the owner's choice's place; held until the job is done
};

class AfterSelectWorker {
 public:
  // Starts the worker on the first push, under the lock. started_ is set only after the thread
  // exists, so a failed start is tried again on the next push.
  void push(AfterSelectJob job) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error& e) {
        // No worker thread: this selection is finished here, after the
        // ones already queued (there are none without a worker).
        log::warn("无法创建节点切换线程（{}），改为在当前请求中完成", e.what());
        ++pending_;
        lock.unlock();
        // The lock is released while the job runs on the caller's thread, so other pushes and
        // wait_idle are not blocked. pending_ is raised first, so wait_idle still waits for this
        // job.
        carry_out(job);
        lock.lock();
        if (--pending_ == 0) idle_.notify_all();
        return;
      }
    }
    // The caller blocks while kAfterSelectQueue jobs are waiting. The running job has already left
    // queue_, so up to 64 can wait while one runs.
    room_.wait(lock, [&] { return queue_.size() < kAfterSelectQueue; });
    queue_.push_back(std::move(job));
    ++pending_;
    ready_.notify_one();
  }

  // An empty queue alone does not end the wait: pending_ still counts a job that has been popped
  // and is running.
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  // Runs forever on the detached thread. The lock is dropped before carry_out, so pushes can queue
  // jobs while one is being carried out.
  void run() {
    for (;;) {
      AfterSelectJob job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        // A slot has just been freed, so one caller blocked in push may go ahead.
        room_.notify_one();
      }
      carry_out(job);
      std::lock_guard lock(mu_);
      if (--pending_ == 0) idle_.notify_all();
    }
  }

  static void carry_out(AfterSelectJob& job) {
    // Every pair but the user's own choice, which the route already sent;
    // a group a later choice claimed is left to that choice.
    const std::uint64_t place = job.ticket.place();
    // The number of cascade switches leaves out the user's own first pair; an empty list gives 0.
    const std::size_t switches = job.list.size() > 0 ? job.list.size() - 1 : 0;
    // This shared counter hands out each index once across all sending threads. It starts at 1 to
    // skip the user's pair, which the route already sent.
    std::atomic<std::size_t> next{1};
    const auto send_rest = [&] {
      // The counter is read and then increased, so an index past the end just ends that thread's
      // loop. Example: with 3 pairs the threads take indexes 1 and 2, and the next one to take 3
      // stops.
      for (std::size_t k = next++; k < job.list.size(); k = next++) {
        (void)switch_in_order(job.client, job.manager.config_dir, place, job.list[k].first,
                              job.list[k].second);
      }
    };
    // This thread sends too; helpers only while more than one switch waits.
    std::vector<std::thread> helpers;
    // This thread is itself one sender, so helpers start at 1. Example: 20 pairs give 19 switches;
    // min(19, 12) = 12, so 11 helpers start and 12 switches run at once. With 1 switch no helper
    // starts.
    for (std::size_t i = 1; i < std::min(switches, kMaxCascadeInFlight); ++i) {
      try {
        helpers.emplace_back(send_rest);
      } catch (const std::system_error& e) {
        // Out of threads: those already started and this one send the rest.
        log::warn("无法创建节点切换线程（{}），余下的切换由已有线程完成", e.what());
        break;
      }
    }
    // This thread sends and then joins every helper, so all switches are finished before
    // connections are closed.
    send_rest();
    for (auto& t : helpers) t.join();
    (void)close_all_connections(job.client);
    // All pairs, in request order, so a later request's choice lands last,
    // but none for a group a later choice claimed: the file keeps that
    // one. The user's own pair, stored before the reply, stays even when
    // the cascade's can't be stored with it.
    const HeldGroups held = [&] { return stored_group_names(job.manager.data_dir); };
    MergeOrder in_order;
    // Leaves out every group whose claim by a later choice's place is reported, so that later
    // choice's merge is not overwritten.
    in_order.keep = [&](const std::string& group) { return !claimed_after(group, place); };
    // When the full merge fails and there were cascade pairs, only the user's own pair is merged
    // again. With no switches the list is just that pair, so it is not tried twice.
    if (!merge_group_selections(job.manager.config_dir, job.list, kSelectionsCopy, held, in_order)
             .ok() &&
        switches > 0) {
      (void)merge_group_selections(job.manager.config_dir, {job.list.front()}, kSelectionsCopy,
                                   held, in_order);
    }
    flush_conntrack();
    // Replacing the ticket lets go of the choice's place only after merging and flushing, so its
    // claim lasts for the whole job.
    job.ticket = ChoiceTicket();
  }

  std::mutex mu_;
  // ready_ wakes the worker when a job is queued, room_ wakes a pusher when a slot frees, and
  // idle_ wakes wait_idle when pending_ reaches zero.
  std::condition_variable ready_, room_, idle_;
  std::deque<AfterSelectJob> queue_;
  std::size_t pending_ = 0;  // queued or running
  bool started_ = false;
};

// Never destroyed: the worker thread may be busy while the process exits.
AfterSelectWorker& worker() {
  // A function-local static, so the language initialises it once, even when the first calls come
  // from several threads at the same time.
  static auto* w = new AfterSelectWorker;
  return *w;
}

}  // namespace

// Keeps the input order of the rows and writes each row's keys in the order name, type, now, all.
json::OrderedJson group_items_json(const std::vector<ProxyGroupItem>& groups) {
  OrderedJson out = OrderedJson::array();
  for (const auto& g : groups) {
    OrderedJson row;
    row["name"] = g.name;
    row["type"] = g.type;
    row["now"] = g.now;
    row["all"] = g.all;
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps rows in the table's order. `now` is taken as the core reports it, even when it names an
// entry that is filtered out of `all`.
std::vector<ProxyGroupItem> groups_from_controller(const ProxyTable& table) {
  std::vector<ProxyGroupItem> out;
  for (const auto& [name, entry] : table) {
    if (name == kProbeGroup || !listed(kGroupTypes, entry.type)) continue;
    ProxyGroupItem row{name, entry.type, entry.now, {}};
    for (const std::string& m : entry.all) {
      if (m != "DIRECT" && m != "REJECT" && m != kProbeGroup) row.all.push_back(m);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Reads only the "proxy-groups" key. Unreadable text or a root that is not a mapping gives no
// rows, a missing type counts as "Selector", and a group with no members keeps `now` empty.
std::vector<ProxyGroupItem> groups_from_subscription(std::string_view text,
                                                     const GroupSelections& saved) {
  std::vector<ProxyGroupItem> out;
  yaml::ReadOptions only;
  only.keys = {"proxy-groups"};
  auto doc = yaml::read_yaml(text, only);
  if (!doc.ok() || !doc->root_is_mapping) return out;
  const auto it = doc->root.find("proxy-groups");
  if (it == doc->root.end() || !it->is_array()) return out;
  for (const OrderedJson& entry : *it) {
    ProxyGroupItem g;
    g.name = text_member(entry, "name", "");
    if (g.name.empty()) continue;
    g.type = text_member(entry, "type", "Selector");
    g.all = text_items(entry, "proxies", {"DIRECT", "REJECT"});
    const auto choice = saved.find(g.name);
    if (choice != saved.end() && has(g.all, choice->second)) {
      g.now = choice->second;
    } else if (!g.all.empty()) {
      g.now = g.all.front();
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Any existing GLOBAL row, even one from the controller, stops this. Example: rows A [n1, n2] and
// B [n2, n3, DIRECT] give GLOBAL [n1, n2, n3].
void add_global_row(std::vector<ProxyGroupItem>& groups, const GroupSelections& saved) {
  for (const auto& g : groups) {
    if (g.name == "GLOBAL") return;
  }
  ProxyGroupItem global{"GLOBAL", "Selector", "", {}};
  // These views point into the rows' member strings and are used only before `groups` grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& g : groups) {
    for (const auto& m : g.all) {
      if (m != "DIRECT" && m != "REJECT" && seen.insert(m).second) global.all.push_back(m);
    }
  }
  if (global.all.empty()) return;
  const auto choice = saved.find("GLOBAL");
  global.now = choice != saved.end() && has(global.all, choice->second) ? choice->second
                                                                          : global.all.front();
  groups.push_back(std::move(global));
}

// The subscription is read only when the controller gave no group: the core is stopped, the fetch
// failed, or its table holds no group.
std::vector<ProxyGroupItem> list_proxy_groups(const ProxyManager& manager) {
  std::vector<ProxyGroupItem> groups;
  if (is_core_running()) {
    if (const auto table = fetch_proxies(controller_client_new()); table.ok()) {
      groups = groups_from_controller(*table);
    }
  }
  // Saved choices are loaded in both cases, because the GLOBAL row picks its `now` from them.
  const GroupSelections saved = load_group_selections(manager.config_dir);
  if (groups.empty()) {
    if (auto text = crypto::load_subscription(manager.data_dir); text.ok()) {
      groups = groups_from_subscription(*text, saved);
    }
  }
  add_global_row(groups, saved);
  return groups;
}

// The group is checked first, so when both names are too long only the group's message is
// returned.
std::string choice_name_error(std::string_view group, std::string_view node) {
  if (group.size() > kMaxChoiceName) {
    return fmt::format("代理组名称过长：超过 {} 字节", kMaxChoiceName);
  }
  if (node.size() > kMaxChoiceName) {
    return fmt::format("节点名称过长：超过 {} 字节", kMaxChoiceName);
  }
  return {};
}

// Example: choosing n1 in HK, with a table of Auto [n1, n2], GLOBAL [Proxy, HK, n1], HK [n1, n2]
// and Proxy [HK, US], gives the pairs (HK, n1), (Auto, n1), (Proxy, HK), (GLOBAL, n1).
SelectionList apply_group_selection(std::string_view group, std::string_view node,
                                    const ProxyTable* table) {
  // The first pair is always the user's own choice; later set_pair calls for other groups only
  // append or update after it.
  SelectionList list{{std::string(group), std::string(node)}};
  if (table == nullptr) return list;
  const std::vector<std::string>* global_members = nullptr;
  std::optional<std::string> proxy_choice;
  for (const auto& [name, entry] : *table) {  // byte order of names
    if (name == kProbeGroup || !listed(kGroupTypes, entry.type)) continue;
    const std::vector<std::string>& members = entry.all;
    if (name == "GLOBAL") {
      global_members = &members;
      continue;
    }
    if (name == "Proxy") {
      if (has(members, group)) {
        proxy_choice = std::string(group);
      } else if (has(members, node)) {
        proxy_choice = std::string(node);
      }
    }
    // The chosen group itself is skipped, so the user's pair is not changed here. The node is
    // preferred over the group.
    if (name != group) {
      if (has(members, node)) {
        set_pair(list, name, node);
      } else if (has(members, group)) {
        set_pair(list, name, group);
      }
    }
  }
  // Set after the loop, so Proxy's preference for the group replaces any pair the loop gave Proxy.
  if (proxy_choice) set_pair(list, "Proxy", *proxy_choice);
  // GLOBAL is handled last: the node first, then the group, then "Proxy"; a GLOBAL that lists none
  // of them gets no pair.
  if (global_members != nullptr) {
    if (has(*global_members, node)) {
      set_pair(list, "GLOBAL", node);
    } else if (has(*global_members, group)) {
      set_pair(list, "GLOBAL", group);
    } else if (has(*global_members, "Proxy")) {
      set_pair(list, "GLOBAL", "Proxy");
    }
  }
  return list;
}

// Keeps every entry whose type is not a group or built-in type, including entries with types
// outside both lists.
std::vector<std::string> real_proxy_names(const ProxyTable& table) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table) {
    if (!listed(kNotRealProxy, entry.type)) out.push_back(name);
  }
  return out;
}

// Each entry is handed to the sink as it is read, keeping only its "name". A read failure anywhere
// discards the names gathered so far and gives an empty list.
std::vector<std::string> subscription_group_names(std::string_view text) {
  std::vector<std::string> names;
  yaml::ReadOptions options;
  options.keys = {"proxy-groups"};
  options.plain_text = true;  // a name is text however it is written
  options.item_keys.push_back({"proxy-groups", {"name"}});
  options.item_sinks.emplace_back("proxy-groups", [&](OrderedJson&& entry) -> Result<void> {
    if (std::string name = text_member(entry, "name", ""); !name.empty()) names.push_back(std::move(name));
    return {};
  });
  if (!yaml::read_yaml(text, options).ok()) return {};
  return names;
}

// The ticket is filled only by the `stored` hook. If the merge fails, the default ticket is
// dropped and no place is taken.
Result<ChoiceTicket> store_group_choice(const ProxyManager& manager, const std::string& group,
                                        const std::string& node) {
  ChoiceTicket ticket;
  MergeOrder in_order;
  in_order.stored = [&] { ticket = take_place(group, node); };
  auto stored = merge_group_selections(manager.config_dir, {{group, node}}, kSelectionsCopy,
                                       [&] { return stored_group_names(manager.data_dir); },
                                       in_order);
  if (!stored.ok()) return fail(stored.error());
  return ticket;
}

// Can block the calling request while the worker's queue is full.
void queue_after_select(ControllerClient client, ProxyManager manager, SelectionList list,
                        ChoiceTicket ticket) {
  worker().push({std::move(client), std::move(manager), std::move(list), std::move(ticket)});
}

void wait_after_select_idle() { worker().wait_idle(); }

}  // namespace zarn::proxy
