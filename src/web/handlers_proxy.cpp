#include "web/handlers_proxy.hpp"

#include <mutex>

#include "app/core_ops.hpp"
#include "app/panel_sync.hpp"
#include "auth/subscription.hpp"
#include "crypto/storage.hpp"
#include "proxy/groups.hpp"
#include "sys/heap.hpp"

namespace zarn::web {

namespace {

// The group list as the core (or the stored subscription) gives it now.
Reply listed_groups(const proxy::ProxyManager& manager) {
  const sys::HeapTrim trim;  // the core's table must not stay in the heap
  return json_reply(200, proxy::group_items_json(proxy::list_proxy_groups(manager)));
}

}  // namespace

Reply get_proxy_groups(const SharedState& state, const Call&) {
  proxy::ProxyManager manager;
  auth::SharedAuth account;
  {
    const auto s = state->read();
    manager = s->manager;
    account = s->auth;
  }
  {
    const sys::HeapTrim trim;  // the core's table must not stay in the heap
    const std::vector<proxy::ProxyGroupItem> groups = proxy::list_proxy_groups(manager);
    // An empty list with nothing stored: the panel subscription is fetched
    // into the empty store (only while it is still empty when the download
    // lands) and the list taken once more; a failed refresh leaves it
    // empty. A stored subscription without groups is the owner's and stays
    // as it is: the list is empty, with no download. Without an account to
    // ask with, the refresh would fail at once.
    if (!groups.empty() || !auth::can_refresh(account->snapshot()) ||
        crypto::subscription_stored(manager.data_dir)) {
      return json_reply(200, proxy::group_items_json(groups));
    }
  }
  // The refresh waits on the panel: outside work, on the outside lane, the
  // same panel download as a sync's (one for every list and sync asked for
  // before it starts), dropped once every one of them has gone unless a
  // sync is among them. With that lane full it can't start: the list stays
  // as it is, empty, as after a failed refresh.
  const Reply empty = json_reply(200, json::Json::array());
  return hand_on(Lane::kOutside, empty, [state, manager, empty](const sys::CancelFlag* cancel) {
    const auto refreshed = ask_panel_download(state, false, cancel);
    if (!refreshed) return empty;
    // Stored or not, the store may hold groups now (another writer's).
    return listed_groups(manager);
  });
}

Reply post_proxy_groups_select(const SharedState& state, const Call& call) {
  std::string group, name;
  {
    auto reader = json::ObjectReader::open(*call.body, call.body->value, "",
                                           "SelectProxyGroupPayload");
    if (!reader.ok()) return reject_json_shape(reader.error());
    if (auto r = reader->get_required("group", group); !r.ok()) return reject_json_shape(r.error());
    if (auto r = reader->get_required("name", name); !r.ok()) return reject_json_shape(r.error());
  }
  std::shared_ptr<CoreOps> ops;
  std::string config_dir;
  proxy::ProxyManager manager;
  {
    const auto s = state->read();
    ops = s->ops;
    config_dir = s->config_dir;
    manager = s->manager;
  }

  // Over-long names are refused before anything is sent or saved; any
  // other choice is recorded, whether or not the core knows it yet.
  if (std::string why = proxy::choice_name_error(group, name); !why.empty()) {
    return json_reply(400, success_message_json(false, std::move(why)));
  }
  const proxy::ControllerClient client = proxy::controller_client_new();
  // Saved choices that can't be read are moved aside now, so the reply can
  // say so; the merge after it would do the same.
  const std::vector<std::string> set_aside = proxy::set_aside_unreadable_selections(config_dir);
  // The choice is stored before it is sent, so a reply of success means
  // it is kept; one that can't be stored is neither sent nor recorded.
  auto ticket = proxy::store_group_choice(manager, group, name);
  if (!ticket.ok()) return json_reply(500, success_message_json(false, ticket.error()));

  // The user's own switch first, so the cascade sees the new choice; in
  // order with every other switch of the group, so a later choice's stays.
  const std::uint64_t place = ticket->place();
  (void)proxy::switch_in_order(client, config_dir, place, group, name);
  const sys::HeapTrim trim;  // the core's table must not stay in the heap
  const auto table = proxy::fetch_proxies(client);
  proxy::queue_after_select(client, manager,
                            proxy::apply_group_selection(group, name, table.ok() ? &*table : nullptr),
                            std::move(*ticket));

  // The manual choice, saved in the settings route's lock order from the
  // live record as it is now; in the order the choices were stored, so a
  // later choice's node is the one that stays (an earlier one that comes
  // later leaves the record alone, whether or not this save works). The
  // live record changes only with the file, so the two never disagree: a
  // save that fails is reported, as the settings route reports it.
  if (std::lock_guard file_lock(ops->settings_file); place > ops->settings_choice_place) {
    ops->settings_choice_place = place;
    config::HelperSettings next = state->read()->settings;
    next.node_select_mode = "manual";
    next.selected_node = name;
    if (auto saved = config::save_helper_settings(next, config_dir); !saved.ok()) {
      return json_reply(500, success_message_json(false, "保存设置失败: " + saved.error()));
    }
    set_live_settings(*state->write(), next);
  }

  json::Json body;
  body["group"] = group;
  body["message"] = "已成功切换 " + group + " 为 " + name;
  body["selected"] = name;
  body["status"] = "success";
  if (!set_aside.empty()) {
    std::string warning;
    for (const auto& note : set_aside) warning += (warning.empty() ? "" : "；") + note;
    body["warning"] = warning;
  }
  return json_reply(200, body);
}

Reply get_nodes_meta(const SharedState&, const Call&) {
  const sys::HeapTrim trim;  // the core's table must not stay in the heap
  return json_reply(200, proxy::fetch_node_meta(proxy::controller_client_new()));
}

}  // namespace zarn::web
