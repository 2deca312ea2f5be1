#include "proxy/switch_order.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zarn::proxy {

namespace {

// The latest choice that claimed a group, and the node it gave it.
struct Claim {
  std::uint64_t place;
  std::string node;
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

// Sends one switch of `group` once no other switch of it is under way;
// `pick` (run under the lock then) gives the node to send, or nothing.
template <class Pick>
bool switch_alone(const ControllerClient& client, const std::string& group, Pick pick) {
  Order& o = order();
  std::unique_lock lock(o.mu);
  o.switched.wait(lock, [&] { return !o.switching.contains(group); });
  const std::optional<std::string> node = pick(o);
  if (!node) return false;
  o.switching.insert(group);
  lock.unlock();
  struct Ended {
    Order& o;
    const std::string& group;
    ~Ended() {
      std::lock_guard relock(o.mu);
      o.switching.erase(group);
      o.switched.notify_all();
    }
  } ended{o, group};
  (void)select_proxy(client, group, *node);
  return true;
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

bool switch_in_order(const ControllerClient& client, std::uint64_t place,
                     const std::string& group, const std::string& node) {
  return switch_alone(client, group, [&](Order& o) -> std::optional<std::string> {
    const auto [it, fresh] = o.claims.try_emplace(group, Claim{place, node});
    if (!fresh) {
      if (it->second.place > place) return std::nullopt;
      it->second = Claim{place, node};
    }
    return node;
  });
}

RestoreTurn::RestoreTurn() {
  Order& o = order();
  std::lock_guard lock(o.mu);
  seen_ = o.last_place;
  floor_ = o.under_way.empty() ? o.last_place + 1 : *o.under_way.begin();
  o.under_way.insert(floor_);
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

void RestoreTurn::send(const ControllerClient& client, const std::string& group,
                       const std::string& node,
                       const std::function<bool(const std::string&)>& fits) const {
  (void)switch_alone(client, group, [&](Order& o) -> std::optional<std::string> {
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
