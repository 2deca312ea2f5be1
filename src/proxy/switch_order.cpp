#include "proxy/switch_order.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "proxy/core_process.hpp"
#include "sys/log.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// The latest choice that claimed a group, and the node it gave it.
struct Claim {
  std::uint64_t place;
  std::string node;
};

// A group whose switch the core left unanswered.
struct Unsettled {
  ControllerClient client;
  std::string config_dir;
  Clock::time_point late_until;  // an unanswered switch may land until then
  Clock::time_point next_read;   // max() while the settler reads it
  Clock::duration pause = kFirstSettleRead;
  int tries = 0;             // reads that found the core differing
  std::uint64_t serial = 0;  // moves with each unanswered switch
};

struct Order {
  std::mutex mu;
  std::condition_variable switched;  // a switch ended
  std::uint64_t last_place = 0;
  std::unordered_map<std::string, Claim> claims;
  std::unordered_set<std::string> switching;  // groups with a switch under way
  // Places of the choices under way, and the oldest of them as each
  // restore under way saw it: no claim at or after the first is settled.
  std::multiset<std::uint64_t> under_way;
  std::map<std::string, Unsettled> unsettled;
  std::uint64_t serials = 0;
  bool settler = false;  // the settler thread runs
  std::condition_variable settle_wake;

  void leave(std::uint64_t place) {
    const auto it = under_way.find(place);
    if (it == under_way.end()) return;
    under_way.erase(it);
    // A claim older than everything under way decides nothing any more: no
    // choice under way is older, and every restore under way began after
    // its choice was done (the file holds what of it could be stored).
    const std::uint64_t oldest =
        under_way.empty() ? std::numeric_limits<std::uint64_t>::max() : *under_way.begin();
    std::erase_if(claims, [&](const auto& c) { return c.second.place < oldest; });
  }
};

// Never destroyed: worker threads may still switch while the process exits.
Order& order() {
  static auto* o = new Order;
  return *o;
}

void settle_loop();

// Under the lock: the switch of `group` just sent went unanswered. One of
// the settler's own may land late too: it keeps the group's count of tries.
void mark_unsettled(Order& o, const std::string& group, const ControllerClient& client,
                    const std::string& config_dir, bool settling) {
  const auto now = Clock::now();
  const auto [it, fresh] = o.unsettled.try_emplace(group);
  Unsettled& u = it->second;
  u.late_until = std::max(fresh ? now : u.late_until, now + kLateLanding);
  if (fresh || !settling) {
    u.client = client;
    u.config_dir = config_dir;
    u.next_read = now + kFirstSettleRead;
    u.pause = kFirstSettleRead;
    u.tries = 0;
    u.serial = ++o.serials;
  }
  o.settle_wake.notify_all();
  if (o.settler) return;
  try {
    std::thread(settle_loop).detach();
    o.settler = true;
  } catch (const std::system_error& e) {
    // The next unanswered switch tries again.
    log::warn("无法创建节点核对线程（{}），代理组 {} 暂不核对", e.what(),
              text::debug_quote(text::clip(group)));
  }
}

// Under the lock: a later switch of `group` landed; an earlier one the core
// left unanswered may still land over it.
void after_later_switch(Order& o, const std::string& group) {
  const auto it = o.unsettled.find(group);
  if (it == o.unsettled.end()) return;
  const auto now = Clock::now();
  it->second.late_until = std::max(it->second.late_until, now + kLateLanding);
  it->second.next_read = std::min(it->second.next_read, now + kReadAfterChoice);
  o.settle_wake.notify_all();
}

// Sends one switch of `group` once no other switch of it is under way;
// `pick` (run under the lock then) gives the node to send, or nothing. A
// switch left unanswered marks the group unsettled; one answered after it
// (not the settler's own) makes the settler read the group again.
template <class Pick>
bool switch_alone(const ControllerClient& client, const std::string& config_dir,
                  const std::string& group, bool settling, Pick pick) {
  Order& o = order();
  std::unique_lock lock(o.mu);
  o.switched.wait(lock, [&] { return !o.switching.contains(group); });
  const std::optional<std::string> node = pick(o);
  if (!node) return false;
  o.switching.insert(group);
  lock.unlock();
  // Noted in the same turn of the lock that lets the next switch go, so
  // that one finds the group unsettled.
  struct Ended {
    Order& o;
    const std::string& group;
    std::optional<bool> answered;  // none when the request could not be made
    std::function<void()> unanswered;
    bool settling;
    ~Ended() {
      std::lock_guard relock(o.mu);
      o.switching.erase(group);
      if (answered == false) unanswered();
      if (answered == true && !settling) after_later_switch(o, group);
      o.switched.notify_all();
    }
  } ended{o, group, std::nullopt, [&] { mark_unsettled(o, group, client, config_dir, settling); },
          settling};
  ended.answered = put_proxy_choice(client, group, *node).ok();
  return true;
}

// What one read of an unsettled group found.
enum class Found { kSettled, kAgrees, kPutBack, kMoved, kUnread };

struct Reading {
  Found found = Found::kSettled;
  std::string core, record;  // for the log
};

// Reads `group` from the core and, while the core's choice differs from
// the record's, sends the record's back in turn. No lock is held across
// the controller requests and the file read.
Reading read_back(const std::string& group, const Unsettled& u) {
  Order& o = order();
  Reading out;
  std::optional<std::string> claimed;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(o.mu);
    seen = o.last_place;
    if (const auto it = o.claims.find(group); it != o.claims.end()) claimed = it->second.node;
  }
  const auto state = fetch_group(u.client, group);
  if (!state.ok()) {
    out.found = is_core_running() ? Found::kUnread : Found::kSettled;
    return out;
  }
  if (!*state || (*state)->type != "Selector") return out;
  if (claimed) {
    out.record = *claimed;
  } else {
    const GroupSelections saved = load_group_selections(u.config_dir);
    const auto it = saved.find(group);
    if (it == saved.end()) return out;
    out.record = it->second;
  }
  const GroupState& core = **state;
  out.core = core.now;
  if (std::find(core.all.begin(), core.all.end(), out.record) == core.all.end()) return out;
  if (core.now == out.record) {
    out.found = Found::kAgrees;
    return out;
  }
  // Only over the record as read: a choice since then, or a claim of one
  // under way, is that choice's to send.
  const bool sent = switch_alone(
      u.client, u.config_dir, group, true, [&](Order& ord) -> std::optional<std::string> {
        const auto it = ord.unsettled.find(group);
        if (it == ord.unsettled.end() || it->second.serial != u.serial || ord.last_place != seen) {
          return std::nullopt;
        }
        if (const auto c = ord.claims.find(group); c != ord.claims.end() && c->second.node != out.record) {
          return std::nullopt;
        }
        return out.record;
      });
  out.found = sent ? Found::kPutBack : Found::kMoved;
  return out;
}

// The settler thread: reads each unsettled group when it is due, until
// none is left.
void settle_loop() {
  Order& o = order();
  std::unique_lock lock(o.mu);
  while (!o.unsettled.empty()) {
    auto due = std::min_element(o.unsettled.begin(), o.unsettled.end(), [](const auto& a, const auto& b) {
      return a.second.next_read < b.second.next_read;
    });
    if (Clock::now() < due->second.next_read) {
      o.settle_wake.wait_until(lock, due->second.next_read);
      continue;
    }
    const std::string group = due->first;
    const Unsettled u = due->second;
    due->second.next_read = Clock::time_point::max();  // a later switch may bring it forward
    lock.unlock();
    const Reading r = read_back(group, u);
    lock.lock();
    const auto it = o.unsettled.find(group);
    if (it == o.unsettled.end() || it->second.serial != u.serial) continue;  // cleared or marked again
    Unsettled& now = it->second;
    const auto at = Clock::now();
    switch (r.found) {
      case Found::kSettled:
        o.unsettled.erase(it);
        continue;
      case Found::kAgrees:
        if (at >= now.late_until) {
          o.unsettled.erase(it);
        } else {
          now.next_read = std::min(now.next_read, now.late_until);
        }
        continue;
      case Found::kMoved:  // the record moved meanwhile: read it again soon
        now.next_read = std::min(now.next_read, at + kReadAfterChoice);
        continue;
      case Found::kPutBack:
        log::info("代理组 {} 在核心中为 {}，与记录的 {} 不符（超时的切换请求迟到生效），已改回",
                  text::debug_quote(text::clip(group)), text::debug_quote(text::clip(r.core)),
                  text::debug_quote(text::clip(r.record)));
        break;
      case Found::kUnread:
        break;
    }
    if (++now.tries >= kMaxSettleTries) {
      if (r.record.empty()) {
        log::warn("代理组 {} 无法从核心读回，已尝试 {} 次，不再核对",
                  text::debug_quote(text::clip(group)), now.tries);
      } else {
        log::warn("代理组 {} 在核心中的节点仍与记录不一致（核心为 {}，记录为 {}），已核对 {} 次，不再核对",
                  text::debug_quote(text::clip(group)), text::debug_quote(text::clip(r.core)),
                  text::debug_quote(text::clip(r.record)), now.tries);
      }
      o.unsettled.erase(it);
      continue;
    }
    now.next_read = std::min(now.next_read, at + now.pause);
    now.pause = std::min<Clock::duration>(now.pause * 2, kMaxSettlePause);
  }
  o.settler = false;
}

}  // namespace

ChoiceTicket& ChoiceTicket::operator=(ChoiceTicket&& other) noexcept {
  if (this != &other) {
    if (place_ != 0) {
      std::lock_guard lock(order().mu);
      order().leave(place_);
    }
    place_ = std::exchange(other.place_, 0);
  }
  return *this;
}

ChoiceTicket::~ChoiceTicket() {
  if (place_ == 0) return;
  std::lock_guard lock(order().mu);
  order().leave(place_);
}

ChoiceTicket take_place(const std::string& group, const std::string& node) {
  Order& o = order();
  std::lock_guard lock(o.mu);
  const std::uint64_t place = ++o.last_place;
  o.claims.insert_or_assign(group, Claim{place, node});
  o.under_way.insert(place);
  return ChoiceTicket(place);
}

bool claimed_after(const std::string& group, std::uint64_t place) {
  Order& o = order();
  std::lock_guard lock(o.mu);
  const auto it = o.claims.find(group);
  return it != o.claims.end() && it->second.place > place;
}

bool switch_in_order(const ControllerClient& client, const std::string& config_dir,
                     std::uint64_t place, const std::string& group, const std::string& node) {
  return switch_alone(client, config_dir, group, false,
                      [&](Order& o) -> std::optional<std::string> {
                        const auto [it, fresh] = o.claims.try_emplace(group, Claim{place, node});
                        if (!fresh) {
                          if (it->second.place > place) return std::nullopt;
                          it->second = Claim{place, node};
                        }
                        return node;
                      });
}

std::vector<std::string> unsettled_groups() {
  Order& o = order();
  std::lock_guard lock(o.mu);
  std::vector<std::string> out;
  for (const auto& [group, u] : o.unsettled) out.push_back(group);
  return out;
}

RestoreTurn::RestoreTurn() {
  Order& o = order();
  std::lock_guard lock(o.mu);
  seen_ = o.last_place;
  floor_ = o.under_way.empty() ? o.last_place + 1 : *o.under_way.begin();
  o.under_way.insert(floor_);
  // A new core: what an earlier one left unanswered can't land on it.
  o.unsettled.clear();
  o.settle_wake.notify_all();
}

RestoreTurn::~RestoreTurn() {
  std::lock_guard lock(order().mu);
  order().leave(floor_);
}

GroupSelections RestoreTurn::with_choices_under_way(GroupSelections saved) const {
  Order& o = order();
  std::lock_guard lock(o.mu);
  for (const auto& [group, claim] : o.claims) {
    if (claim.place <= seen_) saved.insert_or_assign(group, claim.node);
  }
  return saved;
}

void RestoreTurn::send(const ControllerClient& client, const std::string& config_dir,
                       const std::string& group, const std::string& node,
                       const std::function<bool(const std::string&)>& fits) const {
  (void)switch_alone(client, config_dir, group, false,
                     [&](Order& o) -> std::optional<std::string> {
                       std::string chosen = node;
                       if (const auto it = o.claims.find(group); it != o.claims.end()) {
                         if (it->second.place > seen_) return std::nullopt;  // that choice sends its own
                         chosen = it->second.node;
                       }
                       if (!fits(chosen)) return std::nullopt;
                       return chosen;
                     });
}

}  // namespace zarn::proxy
