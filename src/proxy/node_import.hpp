// Node import: the posted nodes replace the stored subscription's "proxies"
// block, and the groups, rules and sub-rules that named the old nodes are
// pointed at the new ones, so that what is stored is a configuration the
// core loads. Only the changed values are rewritten; every other byte stays as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "proxy/manager.hpp"
#include "proxy/nodes.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::proxy {

/// Gives each node a name the core accepts beside `taken` (the group names;
/// the built-ins are always taken): an empty name becomes "Proxy-Node", a
/// name already taken or given to an earlier node gets " 2", " 3", …
/// appended. Renames are written into `nodes`.
void make_node_names_unique(std::vector<PostedNode>& nodes,
                            const std::vector<std::string>& taken);

/// The subscription with its root "proxies" value replaced by `nodes` (or
/// the key added at the end), one line per node, node names made unique
/// first (make_node_names_unique, with the group names and the service
/// probes' group name taken; renames written into `nodes`). Then each
/// group's `proxies` loses the names that no longer exist (neither a node,
/// a group nor a built-in). A group that held the nodes (it lost a name,
/// listed every old node, or an earlier import left it without nodes)
/// lists every new node: the ones it lacks go where the first lost name
/// stood, else where the emptying import left them, else after its last
/// node. One left with no member and no `use` gets DIRECT; while no node
/// exists, the groups that held them are remembered on a comment line of
/// the text (proxy/node_groups). A rule or sub-rule whose target no
/// longer exists targets the first group the catch-all rule may name (or
/// DIRECT). The result is read back and refused unless it has the same
/// root keys, exactly `nodes` as "proxies" and the groups, rules,
/// sub-rules and remembered groups planned. Errors: "订阅 YAML 解析失败，
/// 未保存节点: …", "订阅 YAML 根节点必须是对象", "写回订阅 YAML 失败: …".
Result<std::string> splice_proxies(std::string_view subscription,
                                   std::vector<PostedNode>& nodes);

/// Parses `body`, splices the nodes into the stored subscription,
/// regenerates the configuration under `settings` and stores it. Nothing
/// is stored unless every step works. The caller holds the store lock.
Result<void> import_nodes_json(std::string_view body, const ProxyManager& manager,
                               const config::HelperSettings& settings);

}  // namespace zarn::proxy
