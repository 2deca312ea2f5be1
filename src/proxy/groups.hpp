// The core's selector groups: the group list (from the running core's
// controller, else the stored subscription), the selection cascade that
// spreads one choice to the related groups, and the after-select worker
// that carries out the rest of a choice in request order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/client.hpp"
#include "proxy/manager.hpp"
#include "proxy/selections.hpp"
#include "proxy/switch_order.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::proxy {

/// One selectable group of the console's list.
struct ProxyGroupItem {
  std::string name;
  std::string type;
  std::string now;               // "" when nothing is chosen
  std::vector<std::string> all;  // members, without DIRECT and REJECT
};

/// Group → member pairs to apply; the first pair is the user's own choice.
using SelectionList = std::vector<std::pair<std::string, std::string>>;

/// Longest group or member name a selection may carry, in bytes.
inline constexpr std::size_t kMaxChoiceName = 1024;

/// Most cascade switches one selection sends at once.
inline constexpr std::size_t kMaxCascadeInFlight = 12;
/// Most selections waiting for the after-select worker; more wait to queue.
inline constexpr std::size_t kAfterSelectQueue = 64;

/// The rows as the group-list route writes them: {name, type, now, all}.
json::OrderedJson group_items_json(const std::vector<ProxyGroupItem>& groups);

/// Selector, URLTest, Fallback and LoadBalance groups of the core's table,
/// by name (the probe group left out, and from the members DIRECT, REJECT
/// and the probe group).
std::vector<ProxyGroupItem> groups_from_controller(const ProxyTable& table);

/// Every named "proxy-groups" entry of a subscription text, `now` from the
/// saved choice when it is a member, else the first member.
std::vector<ProxyGroupItem> groups_from_subscription(std::string_view text,
                                                     const GroupSelections& saved);

/// Adds a GLOBAL row (members: every row's members once, in first-seen
/// order) unless there is one or the union is empty.
void add_global_row(std::vector<ProxyGroupItem>& groups, const GroupSelections& saved);

/// The group list: the controller's while the core runs and lists groups,
/// else the stored subscription's; a GLOBAL row added when missing. Never
/// fails (empty when neither source has a group).
std::vector<ProxyGroupItem> list_proxy_groups(const ProxyManager& manager);

/// Checks a choice before anything is sent or saved: both names at most
/// kMaxChoiceName bytes, so the selection file stays small enough to read
/// back. Names the core doesn't know are taken as they are (the switch
/// then changes nothing until a core has them). The refusal text, or "".
std::string choice_name_error(std::string_view group, std::string_view node);

/// The selection cascade for choosing `node` in `group`, from the core's
/// table (null: just the choice itself): other groups listing `node` take
/// it, groups listing `group` take `group`, "Proxy" prefers `group`,
/// GLOBAL takes node, group or "Proxy".
SelectionList apply_group_selection(std::string_view group, std::string_view node,
                                    const ProxyTable* table);

/// Names of the real proxies (not groups or built-in entries) of the
/// core's table, in name order.
std::vector<std::string> real_proxy_names(const ProxyTable& table);

/// The names of a subscription text's "proxy-groups" entries, read one
/// entry at a time; empty when the text doesn't read as YAML.
std::vector<std::string> subscription_group_names(std::string_view text);

/// Stores the user's own choice in the selection files before anything is
/// sent, and gives it its place in the order of choices (switch_order):
/// when the files need room, choices for groups the stored subscription
/// doesn't hold give way. Fails as merge_group_selections does when the
/// choice could not be stored; it then has no place and claims nothing.
Result<ChoiceTicket> store_group_choice(const ProxyManager& manager, const std::string& group,
                                        const std::string& node);

/// Queues the rest of a selection for the after-select worker: the cascade
/// switches (every pair but the first, at most kMaxCascadeInFlight at
/// once), then closing all connections, merging the pairs into the
/// selection files (the first pair, the user's own choice stored before by
/// store_group_choice, alone when they don't all fit) and flushing
/// connection tracking. A pair whose group a later choice (by `ticket`'s
/// place) has claimed is neither switched nor merged. Jobs run one at a
/// time in queue order; a full queue makes the caller wait.
void queue_after_select(ControllerClient client, ProxyManager manager, SelectionList list,
                        ChoiceTicket ticket);

/// Blocks until every queued selection is done (tests and benchmarks).
void wait_after_select_idle();

}  // namespace zarn::proxy
