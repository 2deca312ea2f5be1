/*
 * Converts between posted node JSON, the subscription's proxies entries and the console's node
 * rows. parse_posted_nodes streams the posted JSON, normalises each object with node_entry and
 * splits it with posted_node into a name and the flow text after it. node_import writes that text
 * after "{name: ". load_nodes_json and node_list_rows prefer the nodes file and otherwise read the
 * subscription's proxies list, falling back to the line scan in scan_node_lines when that read
 * fails. node_id gives each row an id derived from SHA-256 of its name.
 */
#include "proxy/nodes.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "config/engine.hpp"
#include "crypto/storage.hpp"
#include "sys/files.hpp"
#include "text/utf8.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {

namespace {

using json::Json;
using json::OrderedJson;

// 16 MiB: the most read from the nodes file.
constexpr std::size_t kMaxNodesFile = 16u << 20;
// The element sink's stop message when a posted list is too long.
constexpr std::string_view kTooManyNodes = "too many nodes";
constexpr std::string_view kProxiesKey = "proxies";

// The entry keys written plain; every other key is quoted.
constexpr std::array<std::string_view, 8> kPlainEntryKeys = {
    "name", "type", "server", "port", "cipher", "password", "uuid", "udp"};

// The posted keys the fixed part of an entry consumes.
constexpr std::array<std::string_view, 11> kFixedPostedKeys = {
    "name", "title", "type", "server", "host", "port", "cipher", "method", "password", "uuid", "udp"};

// Linear scan; the lists hold eight and eleven keys.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  for (std::string_view k : list) {
    if (k == key) return true;
  }
  return false;
}

// What follows the first `marker` up to the next one, trimmed and without
// surrounding quotes.
std::string value_after(std::string_view t, std::string_view marker) {
  // For "- name: 'HK 1'" with marker "name:", the result is HK 1; any text after a second marker
  // is cut off, and runs of quote characters are stripped from both ends.
  std::string_view v = t.substr(t.find(marker) + marker.size());
  v = v.substr(0, v.find(marker));
  v = text::trim(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

const Json* member(const Json& m, std::string_view key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Yields 443 when the port is missing, negative, a float or a string that is not wholly digits. A
// leading '+' is accepted, so "+8443" gives 8443, while "80a" gives 443.
std::uint64_t port_of(const Json* v) {
  if (v == nullptr) return 443;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < 0 ? 443 : static_cast<std::uint64_t>(i);
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return 443;
    std::uint64_t port = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    return ec == std::errc() && p == s.data() + s.size() ? port : 443;
  }
  return 443;
}

// A missing value, a negative integer or any non-boolean, non-integer value gives true. A
// non-negative integer is true only when it is 1, so 2 gives false.
bool udp_of(const Json* v) {
  if (v == nullptr) return true;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 1;
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>() == 1;
  return true;
}

}  // namespace

// A line with text in its first column ends the current section, and only "proxies:" starts one.
// Inside, an item line holding "name:" starts a node whose type stays "ss" until a "type:" line.
json::OrderedJson scan_node_lines(std::string_view text) {
  OrderedJson list = OrderedJson::array();
  std::string name;
  std::string type = "ss";
  bool inside = false;
  // Lines before any name add nothing, and a node is pushed only once it has a name.
  auto flush = [&] {
    if (name.empty()) return;
    list.push_back(OrderedJson{{"name", name}, {"type", type}});
    name.clear();
  };
  for (std::string_view line : text::lines(text)) {
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
      if (inside) flush();
      inside = line.starts_with("proxies:");
      continue;
    }
    if (!inside) continue;
    const std::string_view t = text::trim(line);
    if (t.starts_with("- name:") || (t.starts_with("- ") && t.find("name:") != t.npos)) {
      flush();
      name = value_after(t, "name:");
      type = "ss";
    } else if (t.starts_with("type:")) {
      type = value_after(t, "type:");
    }
  }
  // The text may end inside the proxies section, so the last node is flushed here.
  if (inside) flush();
  return list;
}

std::string nodes_json_from_subscription(std::string_view text) {
  yaml::ReadOptions only;
  only.keys = {std::string(kProxiesKey)};
  auto doc = yaml::read_yaml(text, only);
  OrderedJson list = OrderedJson::array();
  // A successful read with a proxies key uses that value, and a value that is not an array gives
  // an empty list. A failed read or a missing key falls back to the line scan.
  if (doc.ok() && doc->root_is_mapping && doc->root.contains(kProxiesKey)) {
    OrderedJson& proxies = doc->root[std::string(kProxiesKey)];
    if (proxies.is_array()) list = std::move(proxies);
  } else {
    list = scan_node_lines(text);
  }
  return json::dump_pretty(list);
}

std::optional<std::string> nodes_file_text(const ProxyManager& manager) {
  const std::string path = manager.config_dir + "/" + kNodesFile;
  // The file counts only when it reads within the cap, is valid UTF-8 and is not blank or "[]";
  // otherwise the caller falls back to the subscription.
  if (auto file = sys::read_file(path, kMaxNodesFile); file.ok() && text::is_valid_utf8(*file)) {
    const std::string_view t = text::trim(*file);
    if (!t.empty() && t != "[]") return std::move(*file);
  }
  return std::nullopt;
}

Result<std::string> load_nodes_json(const ProxyManager& manager) {
  if (auto file = nodes_file_text(manager)) return std::move(*file);
  auto text = crypto::load_subscription(manager.data_dir);
  if (!text.ok()) return fail(text.error());
  return nodes_json_from_subscription(*text);
}

// Keys come out in the order name, type, server, port, then cipher, password and uuid when they
// are strings, then udp, then extras. A non-string "name" gives the default name; "title" is tried
// only when "name" is absent.
OrderedJson node_entry(const Json& m) {
  OrderedJson e = OrderedJson::object();
  if (const Json* name = member(m, "name")) {
    e["name"] = text_of(name).value_or(kDefaultNodeName);
  } else {
    e["name"] = text_of(member(m, "title")).value_or(kDefaultNodeName);
  }
  std::string type = text::to_lower_ascii(text_of(member(m, "type")).value_or("ss"));
  // The type is lowercased first, so "Shadowsocks" also becomes "ss".
  e["type"] = type == "shadowsocks" ? "ss" : type;
  const Json* server = member(m, "server");
  e["server"] = text_of(server != nullptr ? server : member(m, "host")).value_or("");
  e["port"] = port_of(member(m, "port"));
  const Json* cipher = member(m, "cipher");
  if (auto c = text_of(cipher != nullptr ? cipher : member(m, "method"))) e["cipher"] = *c;
  if (auto p = text_of(member(m, "password"))) e["password"] = *p;
  if (auto u = text_of(member(m, "uuid"))) e["uuid"] = *u;
  e["udp"] = udp_of(member(m, "udp"));
  // Fixed posted keys are dropped even when unused here, such as "host" when "server" exists.
  for (const auto& [key, value] : m.items()) {  // Json keeps keys in byte order
    if (!listed(kFixedPostedKeys, key)) e[key] = OrderedJson(value);
  }
  return e;
}

// The first item is skipped because it is the name. The rest is written as ", key: value" pairs
// and closed with "}", ready to follow "{name: <name>".
std::string entry_rest(const OrderedJson& entry) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : entry.items()) {
    if (first) {
      first = false;
      continue;
    }
    out += ", ";
    out += listed(kPlainEntryKeys, key) ? key : yaml::quote(key);
    out += ": ";
    yaml::write_flow(value, out);
  }
  out += '}';
  return out;
}

// A missing or non-string name gives an empty name, which make_node_names_unique later replaces
// with the default.
PostedNode posted_node(const OrderedJson& entry) {
  const auto name = entry.find("name");
  return PostedNode{name != entry.end() && name->is_string() ? name->get<std::string>() : std::string(),
                    entry_rest(entry)};
}

Result<std::vector<PostedNode>> parse_posted_nodes(std::string_view body) {
  const std::string_view t = text::trim(body);
  std::vector<PostedNode> nodes;
  // A blank body or "[]" gives no nodes without parsing.
  if (t.empty() || t == "[]") return nodes;
  // Each element becomes its entry as soon as it is read: the parsed list
  // is never held whole.
  std::size_t elements = 0;
  // Every element counts toward the cap, but only objects become nodes; other elements are
  // skipped.
  const json::ItemSink each = [&](Json&& item) -> std::optional<std::string> {
    if (++elements > kMaxPostedNodes) return std::string(kTooManyNodes);
    if (item.is_object()) nodes.push_back(posted_node(node_entry(item)));
    return std::nullopt;
  };
  auto doc = json::parse_strict_items(t, each);
  if (!doc.ok()) {
    if (doc.error() == kTooManyNodes) {
      return fail("节点数量超过上限: 一次最多导入 " + std::to_string(kMaxPostedNodes) + " 个节点");
    }
    return fail("节点 JSON 格式解析失败: " + doc.error());
  }
  const Json& v = doc->value;
  // A single posted object becomes one node; a top-level value that is neither object nor array is
  // refused.
  if (v.is_object()) {
    nodes.push_back(posted_node(node_entry(v)));
  } else if (!v.is_array()) {
    return fail("节点 JSON 必须是对象或数组");
  }
  return nodes;
}

// The id is the first 16 digest bytes as 32 hex digits with leading zeros removed. A failed digest
// or an all-zero result gives "0".
std::string node_id(std::string_view name) {
  // Fetched once: an implicit fetch per digest costs more than the digest.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (sha256 == nullptr ||
      EVP_Digest(name.data(), name.size(), digest, &len, sha256, nullptr) != 1 || len < 16) {
    return "0";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  const std::size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

namespace {

// The console's row of the node at 1-based position `n` (Json or OrderedJson).
template <class J>
OrderedJson row_of(const J& node, std::size_t n) {
  // "name" is chosen over "title" whenever present, so a non-string name keeps kUnnamedNode even
  // when a title exists.
  std::string name = kUnnamedNode;
  std::string type = "ss";
  if (node.is_object()) {
    const auto named = node.find("name");
    const auto titled = node.find("title");
    const auto typed = node.find("type");
    const auto& chosen = named != node.end() ? named : titled;
    if (chosen != node.end() && chosen->is_string()) name = chosen->template get<std::string>();
    if (typed != node.end() && typed->is_string()) type = typed->template get<std::string>();
  }
  OrderedJson row;
  row["id"] = node_id(name);
  // The key is positional, so "node_1" names the first element, whatever its name.
  row["key"] = "node_" + std::to_string(n);
  row["name"] = std::move(name);
  row["type"] = std::move(type);
  return row;
}

template <class J>
OrderedJson rows_of(const J& nodes) {
  OrderedJson items = OrderedJson::array();
  std::size_t n = 0;
  for (const J& node : nodes) items.push_back(row_of(node, ++n));
  return items;
}

}  // namespace

json::OrderedJson safe_node_items(std::string_view node_list) {
  // Rows are made element by element; the parsed list is never held whole.
  OrderedJson items = OrderedJson::array();
  std::size_t n = 0;
  auto doc = json::parse_strict_items(node_list, [&](Json&& node) -> std::optional<std::string> {
    items.push_back(row_of(node, ++n));
    return std::nullopt;
  });
  // A failed parse or a top-level value that is not an array discards any rows made so far.
  if (!doc.ok() || !doc->value.is_array()) return OrderedJson::array();
  return items;
}

json::OrderedJson node_list_rows(const ProxyManager& manager) {
  if (auto file = nodes_file_text(manager)) return safe_node_items(*file);
  auto text = crypto::load_subscription(manager.data_dir);
  if (!text.ok()) return OrderedJson::array();
  yaml::ReadOptions only;
  only.keys = {std::string(kProxiesKey)};
  // Only the fields the rows need are kept from each subscription entry.
  only.item_keys = {{std::string(kProxiesKey), {"name", "title", "type"}}};
  auto doc = yaml::read_yaml(*text, only);
  if (doc.ok() && doc->root_is_mapping && doc->root.contains(kProxiesKey)) {
    const OrderedJson& proxies = doc->root[std::string(kProxiesKey)];
    return proxies.is_array() ? rows_of(proxies) : OrderedJson::array();
  }
  return rows_of(scan_node_lines(*text));
}

}  // namespace zarn::proxy
