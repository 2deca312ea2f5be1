// The proxy nodes outside the running core: the node list (a hand-placed
// nodes.json, else the stored subscription's "proxies") and the posted
// node list turned into core proxy entries (proxy/node_import writes them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "proxy/manager.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::proxy {

inline constexpr const char* kNodesFile = "nodes.json";
/// The name of a node posted without one.
inline constexpr const char* kDefaultNodeName = "Proxy-Node";
/// The name the node list shows for a node without one.
inline constexpr const char* kUnnamedNode = "未命名节点";
/// Most nodes one posted list may hold.
inline constexpr std::size_t kMaxPostedNodes = 20000;

/// The node list as JSON text: nodes.json in `config_dir` when its trimmed
/// text is neither empty nor "[]" (returned as read), else the stored
/// subscription's nodes. Error: the store's load error, unchanged.
Result<std::string> load_nodes_json(const ProxyManager& manager);

/// nodes.json's text when the file reads and its trimmed text is neither
/// empty nor "[]".
std::optional<std::string> nodes_file_text(const ProxyManager& manager);

/// The subscription's nodes as a pretty JSON array: its "proxies" list
/// converted whole, or, when the text is not a YAML mapping with
/// "proxies", {name, type} pairs found by scanning its lines.
std::string nodes_json_from_subscription(std::string_view text);

/// The {name, type} pairs of a "proxies:" block found line by line.
json::OrderedJson scan_node_lines(std::string_view text);

/// A node ready to be written into the proxies block, kept as text (a
/// long list costs its text, not a JSON tree): its name, which the import
/// may still make unique, and the rest of its flow mapping after the name
/// (", type: ss, …}").
struct PostedNode {
  std::string name;
  std::string rest;
};

/// `entry` (a node_entry, "name" first) as a PostedNode.
PostedNode posted_node(const json::OrderedJson& entry);

/// The flow mapping after the name: ", key: value" for every key but the
/// first, and the closing brace. Keys of the fixed part are written plain,
/// every other key quoted; values by yaml::write_flow.
std::string entry_rest(const json::OrderedJson& entry);

/// Turns a posted node list into nodes to write: empty text or "[]" is
/// no node; an object is one node, an array a list (non-objects dropped).
/// The list is read element by element, so memory follows the entries.
/// Errors: "节点 JSON 格式解析失败: …", "节点 JSON 必须是对象或数组",
/// "节点数量超过上限: …" (more than kMaxPostedNodes elements).
Result<std::vector<PostedNode>> parse_posted_nodes(std::string_view body);

/// One posted node object as a core proxy entry: name, type, server, port,
/// cipher, password, uuid, udp, then the other keys in byte order.
json::OrderedJson node_entry(const json::Json& posted);

/// The node's id: the first 16 bytes of SHA-256(name) as one big-endian
/// number in lower-case hex without leading zeros.
std::string node_id(std::string_view name);

/// The console's node rows {id, key, name, type} for a node list text;
/// [] when the text is not a JSON array. Server data is never copied.
json::OrderedJson safe_node_items(std::string_view node_list);

/// The node list route's rows straight from the node source (the rows of
/// load_nodes_json's text, without writing and re-reading it); [] when the
/// source can't be read.
json::OrderedJson node_list_rows(const ProxyManager& manager);

}  // namespace zarn::proxy
