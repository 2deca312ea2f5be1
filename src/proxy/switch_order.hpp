// The order of the owner's node choices at the core. Each stored choice
// takes the next place; per group, a pair of an earlier choice (its own
// switch or one of its cascade's) is neither sent nor merged once a later
// choice has claimed the group, and one group's switches reach the core
// one at a time, so the latest choice is the one that stays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "proxy/client.hpp"
#include "proxy/selections.hpp"

namespace zarn::proxy {

/// A stored choice's place in the order (from 1; 0: none). Move-only: the
/// choice is under way until its ticket is gone, and while it is, the
/// pairs it claimed are kept for the restores that begin meanwhile.
class ChoiceTicket {
 public:
  ChoiceTicket() = default;
  ChoiceTicket(ChoiceTicket&& other) noexcept : place_(other.place_) { other.place_ = 0; }
  ChoiceTicket& operator=(ChoiceTicket&& other) noexcept;
  ChoiceTicket(const ChoiceTicket&) = delete;
  ChoiceTicket& operator=(const ChoiceTicket&) = delete;
  ~ChoiceTicket();

  std::uint64_t place() const { return place_; }

 private:
  friend ChoiceTicket take_place(const std::string& group, const std::string& node);
  explicit ChoiceTicket(std::uint64_t place) : place_(place) {}

  std::uint64_t place_ = 0;
};

/// The next place, for the choice of `node` in `group` that the selection
/// file has just stored; called under the file's lock, so places follow
/// the order in which choices were stored.
ChoiceTicket take_place(const std::string& group, const std::string& node);

/// True when a choice after `place` has claimed `group`.
bool claimed_after(const std::string& group, std::uint64_t place);

/// Sends `group` → `node` for the choice at `place` and claims the group
/// for it, unless a later choice has claimed the group (then nothing is
/// sent: false). A switch of the same group still under way is waited for
/// first (at most its controller time-out). The core's answer is not
/// examined.
bool switch_in_order(const ControllerClient& client, std::uint64_t place,
                     const std::string& group, const std::string& node);

/// A core start's restore of the saved choices, in order with the owner's
/// choices. Begun before the selection file is read.
class RestoreTurn {
 public:
  RestoreTurn();
  RestoreTurn(const RestoreTurn&) = delete;
  RestoreTurn& operator=(const RestoreTurn&) = delete;
  ~RestoreTurn();

  /// `saved`, as read after the turn began, with the pairs the choices
  /// under way have claimed (the file may not hold them yet).
  GroupSelections with_choices_under_way(GroupSelections saved) const;

  /// Sends `group` → `node` unless a choice stored after the turn began
  /// has claimed the group; a choice under way that claimed it gives its
  /// own node instead. Nothing is sent when `fits` refuses the node.
  void send(const ControllerClient& client, const std::string& group, const std::string& node,
            const std::function<bool(const std::string&)>& fits) const;

 private:
  std::uint64_t seen_ = 0;   // the last place taken when the turn began
  std::uint64_t floor_ = 0;  // the oldest place under way then
};

}  // namespace zarn::proxy
