/*
 * Checks the node-import helpers: posted node objects become proxy entries, and posted bodies
 * become bounded node lists. Subscription YAML becomes a node list, through a line scan when the
 * text is not YAML, and nodes.json is chosen over subscription.yaml. Node ids and display items
 * are derived. Most checks compare dump() text, so an expected string fixes member order as well
 * as values.
 */
#include "proxy/nodes.hpp"

#include <gtest/gtest.h>

#include "crypto/storage.hpp"
#include "support/files.hpp"
#include "support/nodes.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {
namespace {

using json::Json;
using json::OrderedJson;

using testing_support::entry_of;

TEST(NodeEntry, ConvertsPostedNodes) {
  // Aliases fill missing members: title for name, host for server, method for cipher. Shadowsocks
  // maps to ss, a text port becomes a number, and udp defaults to true.
  EXPECT_EQ(entry_of(R"({"title":"HK 01","type":"Shadowsocks","host":"192.0.2.1","port":"8388","method":"aes-256-gcm"})")
                .dump(),
            R"({"name":"HK 01","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","udp":true})");
  // A main member that is present but not text hides its alias: name 5 hides title T and server 1
  // hides host h, so the defaults apply.
  EXPECT_EQ(entry_of(R"({"name":5,"title":"T","type":7,"server":1,"host":"h","cipher":2,"method":"m"})").dump(),
            R"({"name":"Proxy-Node","type":"ss","server":"","port":443,"udp":true})");
  // The type is lowercased, and copied members come out in the entry's fixed order, not the
  // input's.
  EXPECT_EQ(entry_of(R"({"type":"VMESS","uuid":"u","password":"p","ws-opts":{"path":"/"},"network":"ws"})").dump(),
            R"({"name":"Proxy-Node","type":"vmess","server":"","port":443,"password":"p","uuid":"u","udp":true,)"
            R"("network":"ws","ws-opts":{"path":"/"}})");
}

TEST(NodeEntry, PortAndUdpTables) {
  struct Case {
    const char* port;
    std::uint64_t want;
  } ports[] = {{"8443", 8443},   {"\"+8443\"", 8443}, {"\"8443 \"", 443}, {"443.5", 443},
               {"-1", 443},      {"null", 443},       {"70000", 70000}, {"\"\"", 443},
               {"\"+\"", 443},   {"\"0x10\"", 443},   {"\"18446744073709551615\"", 18446744073709551615u},
               {"\"18446744073709551616\"", 443}};
  for (const auto& c : ports) {
    // A text port must be digits after an optional plus and fit in 64 bits. A trailing space, hex,
    // a bare plus or 2^64 each fall back to 443, while 70000 is kept as it is.
    const OrderedJson e = node_entry(Json::parse(std::string(R"({"port":)") + c.port + "}"));
    EXPECT_EQ(e["port"], c.want) << c.port;
  }
  struct Udp {
    const char* udp;
    bool want;
  } udps[] = {{"false", false}, {"true", true}, {"1", true}, {"0", false},
              {"2", false},     {"-1", true},   {"\"false\"", true}, {"1.0", true}, {"null", true}};
  for (const auto& c : udps) {
    const OrderedJson e = node_entry(Json::parse(std::string(R"({"udp":)") + c.udp + "}"));
    EXPECT_EQ(e["udp"], c.want) << c.udp;
  }
  // With no udp member at all, udp is still true.
  EXPECT_EQ(node_entry(Json::parse("{}"))["udp"], true);
}

TEST(PostedNodes, BodyShapes) {
  struct Case {
    const char* body;
    std::size_t nodes;
    const char* error;  // prefix; nullptr: success
  } cases[] = {
      {"", 0, nullptr},
      {"  \n ", 0, nullptr},
      {"[]", 0, nullptr},
      {" [ ] ", 0, nullptr},
      {R"({"name":"a"})", 1, nullptr},
      {R"(["x", {"name":"a"}, 3, {"name":"b"}])", 2, nullptr},
      {"5", 0, "节点 JSON 必须是对象或数组"},
      {"\"s\"", 0, "节点 JSON 必须是对象或数组"},
      {"{", 0, "节点 JSON 格式解析失败: "},
      {"[1] x", 0, "节点 JSON 格式解析失败: "},
  };
  for (const auto& c : cases) {
    // A blank body is an empty list, one object is a one-node list, and non-object array elements
    // are skipped. Errors are matched by prefix because the parser's detail follows.
    auto r = parse_posted_nodes(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
      EXPECT_EQ(r->size(), c.nodes) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

// Elements count toward the limit whatever they are; the list is refused
// while it is read, before anything is kept of the rest.
TEST(PostedNodes, AtMostTwentyThousand) {
  const auto list = [](std::size_t n, const char* element) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) body += (i ? "," : "") + std::string(element);
    return body + "]";
  };
  auto full = parse_posted_nodes(list(kMaxPostedNodes, R"({"name":"n"})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->size(), kMaxPostedNodes);
  // One element past the limit is refused even when the elements are bare numbers, so non-objects
  // count toward it too.
  for (const char* element : {R"({"name":"n"})", "7"}) {
    auto over = parse_posted_nodes(list(kMaxPostedNodes + 1, element));
    ASSERT_FALSE(over.ok()) << element;
    EXPECT_EQ(over.error(), "节点数量超过上限: 一次最多导入 20000 个节点");
  }
  // A list cut short is a syntax error, whatever was read before.
  auto broken = parse_posted_nodes(list(3, "{}").substr(0, 6));
  // The body is [{},{} with its end cut off.
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("节点 JSON 格式解析失败: ")) << broken.error();
}

TEST(NodeList, SubscriptionConversionAndLineScan) {
  EXPECT_EQ(Json::parse(nodes_json_from_subscription("proxies:\n  - {name: A, type: vmess, port: 1}\n")),
            Json::parse(R"([{"name":"A","type":"vmess","port":1}])"));
  EXPECT_EQ(nodes_json_from_subscription("proxies: {a: 1}\n"), "[]");
  EXPECT_EQ(nodes_json_from_subscription("rules: []\n"), "[]");
  // Not YAML (a tab-indented line); the line scan finds the nodes.
  const char* broken =
      "proxies:\n  - name: 'HK 01'\n    type: vmess\n\t- name: \"JP\"\n  - {name: US, type: trojan}\nrules: [\n";
  // The scan takes each name: item under proxies, strips its quotes, and uses a following type:
  // line or else ss. A flow-style item is not split, so its name runs to the end of the line.
  EXPECT_EQ(Json::parse(nodes_json_from_subscription(broken)),
            Json::parse(R"([{"name":"HK 01","type":"vmess"},{"name":"JP","type":"ss"},)"
                        R"({"name":"US, type: trojan}","type":"ss"}])"));
  // The scan ends at the next top-level key, so b under rules is not a node.
  EXPECT_EQ(scan_node_lines("proxies:\n  - name: a\nrules:\n  - name: b\n").dump(),
            R"([{"name":"a","type":"ss"}])");
}

class NodeFiles : public testing_support::TempDirTest {};

TEST_F(NodeFiles, NodesFileWinsUnlessEmpty) {
  const ProxyManager m{dir_.string(), dir_.string()};
  testing_support::put(dir_ / "subscription.yaml", "proxies:\n  - {name: S}\n");
  // Empty text, blank text, or [] with whitespace around it all count as no nodes, so the
  // subscription's S is used.
  for (const char* empty : {"", "  \n[]  \n", "\n"}) {
    testing_support::put(dir_ / "nodes.json", empty);
    auto r = load_nodes_json(m);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->find("\"S\""), std::string::npos) << *r;
  }
  testing_support::put(dir_ / "nodes.json", "  [{\"name\":\"F\"}]\n");
  // Real content is returned verbatim, surrounding whitespace included.
  EXPECT_EQ(load_nodes_json(m).value_or(""), "  [{\"name\":\"F\"}]\n");
}

TEST(NodeIds, DigestWithoutLeadingZeros) {
  // The hex digest drops leading zero digits: this id has 31 characters and the next has 30, so id
  // lengths vary.
  EXPECT_EQ(node_id("node-160"), "a4709508671e73f69728d7fe1d8243e");   // digest 0x0a…
  EXPECT_EQ(node_id("node-369"), "37011b21581345913b41f652edcc80");    // digest 0x00 0x37…
  EXPECT_EQ(node_id("未命名节点"), "1de4a3ee0d88fb752dbc3e50109ac133");
}

TEST(NodeIds, SafeItemsNeverCarryServerData) {
  const auto items = safe_node_items(
      R"([{"name":"A","type":"vmess","server":"192.0.2.9","password":"secret"},{"title":"B"},7,)"
      R"({"name":null,"title":"C","type":""},{"type":5}])");
  // Every element yields an item, even the bare 7, and is keyed node_N by position. Only id, key,
  // name and type are kept. A null name hides title C, an empty type is kept, and a missing or
  // non-text type becomes ss.
  EXPECT_EQ(items.dump(),
            R"([{"id":")" + node_id("A") + R"(","key":"node_1","name":"A","type":"vmess"},)"
            R"({"id":")" + node_id("B") + R"(","key":"node_2","name":"B","type":"ss"},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_3","name":"未命名节点","type":"ss"},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_4","name":"未命名节点","type":""},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_5","name":"未命名节点","type":"ss"}])");
  for (const char* bad : {"{}", "[1,", "\"x\"", "[] []"}) {
    // Anything that does not parse as one array gives an empty list rather than an error.
    EXPECT_EQ(safe_node_items(bad).dump(), "[]") << bad;
  }
}

}  // namespace
}  // namespace zarn::proxy
