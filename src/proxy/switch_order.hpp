// The order of the owner's node choices at the core. Each stored choice
// takes the next place; per group, a pair of an earlier choice (its own
// switch or one of its cascade's) is neither sent nor merged once a later
// choice has claimed the group, and one group's switches reach the core
// one at a time, so the latest choice is the one that stays. A switch the
// core left unanswered leaves its group unsettled: the core may still apply
// it later, over a later choice, so the group is read back and put back to
// the recorded choice until the core agrees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
/// examined, but a switch it left unanswered marks the group unsettled
/// (below); `config_dir` holds the selection file, the record of choices.
bool switch_in_order(const ControllerClient& client, const std::string& config_dir,
                     std::uint64_t place, const std::string& group, const std::string& node);

/// When a switch went unanswered (the controller's time-out), its group is
/// unsettled: read back from the core kFirstSettleRead later, again
/// kReadAfterChoice after each later switch of the group that the core
/// answered, then after pauses that double up to kMaxSettlePause. While
/// the core's choice differs from the record's (the latest claim of a
/// choice under way, else the selection file), the record's is sent back
/// in turn, unless a choice made since has taken the group. The group is
/// settled once the core agrees at a read made kLateLanding after the last
/// unanswered switch or later switch, or once the core lacks the group, it
/// is no selector, the record has no choice the core lists, the core has
/// stopped or a core start restores the choices; after kMaxSettleTries
/// reads that found it differing (or unanswered) it is given up, with a
/// WARN line. One thread of its own does this, started when needed and
/// ended once no group is unsettled.
inline constexpr std::chrono::seconds kFirstSettleRead{2};
inline constexpr std::chrono::seconds kReadAfterChoice{1};
inline constexpr std::chrono::seconds kLateLanding{10};
inline constexpr std::chrono::seconds kMaxSettlePause{8};
inline constexpr int kMaxSettleTries = 5;

/// The groups unsettled now (tests).
std::vector<std::string> unsettled_groups();

/// A core start's restore of the saved choices, in order with the owner's
/// choices. Begun before the selection file is read; the core it restores
/// is a new one, so no group is unsettled any more.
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
  void send(const ControllerClient& client, const std::string& config_dir,
            const std::string& group, const std::string& node,
            const std::function<bool(const std::string&)>& fits) const;

 private:
  std::uint64_t seen_ = 0;   // the last place taken when the turn began
  std::uint64_t floor_ = 0;  // the oldest place under way then
};

}  // namespace zarn::proxy
