#include "proxy/nodes.hpp"

#include <gtest/gtest.h>

#include "crypto/storage.hpp"
#include "support/files.hpp"
#include "text/yaml.hpp"

namespace zarn::proxy {
namespace {

using json::Json;
using json::OrderedJson;

OrderedJson entry_of(const char* posted) { return node_entry(Json::parse(posted)); }

TEST(NodeEntry, ConvertsPostedNodes) {
  EXPECT_EQ(entry_of(R"({"title":"HK 01","type":"Shadowsocks","host":"192.0.2.1","port":"8388","method":"aes-256-gcm"})")
                .dump(),
            R"({"name":"HK 01","type":"ss","server":"192.0.2.1","port":8388,"cipher":"aes-256-gcm","udp":true})");
  EXPECT_EQ(entry_of(R"({"name":5,"title":"T","type":7,"server":1,"host":"h","cipher":2,"method":"m"})").dump(),
            R"({"name":"Proxy-Node","type":"ss","server":"","port":443,"udp":true})");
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

std::vector<OrderedJson> two_nodes() {
  return {entry_of(R"({"name":"a\nexternal-controller: 0.0.0.0:1","type":"ss","password":"123456",)"
                   R"("<<":"x","external-controller":"y","yes":"no"})"),
          entry_of(R"({"name":"🇭🇰 HK","port":"+8443","extra":[1.5,null,"\u2028"]})")};
}

// Each layout: what the subscription looks like, and the text around the
// proxies value that must survive byte for byte.
TEST(SpliceProxies, ReplacesOnlyTheProxiesValue) {
  struct Case {
    const char* name;
    std::string before;
    std::string head;  // text before "proxies:"
    std::string tail;  // text after the block
  } cases[] = {
      {"block list", "port: 7890\nproxies:\n  - name: old\n    type: ss\nrules:\n  # kept\n  - MATCH,DIRECT\n",
       "port: 7890\n", "\nrules:\n  # kept\n  - MATCH,DIRECT\n"},
      {"items at column 0", "proxies:\n- {name: old}\n- name: old2\n# between\nrules: []\n", "",
       "\n# between\nrules: []\n"},
      {"flow list with comment", "a: 1\nproxies: [{name: old}] # note\n", "a: 1\n", " # note\n"},
      {"empty value", "proxies:\nrules: []\n", "", "\nrules: []\n"},
      {"crlf", "a: 1\r\nproxies:\r\n  - {name: old}\r\nb: 2\r\n", "a: 1\r\n", "\r\nb: 2\r\n"},
      {"last without newline", "a: 1\nproxies:\n  - old", "a: 1\n", ""},
  };
  const auto nodes = two_nodes();
  for (const auto& c : cases) {
    auto out = splice_proxies(c.before, nodes);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_TRUE(out->starts_with(c.head + "proxies:\n  - {name: ")) << c.name << "\n" << *out;
    EXPECT_TRUE(out->ends_with(c.tail)) << c.name << "\n" << *out;
    auto doc = yaml::read_yaml(*out);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->root["proxies"][0]["name"], "a\nexternal-controller: 0.0.0.0:1");
    EXPECT_EQ(doc->root["proxies"][0]["password"], "123456");
    EXPECT_EQ(doc->root["proxies"][0]["<<"], "x");
    EXPECT_EQ(doc->root["proxies"][0]["yes"], "no");
    EXPECT_EQ(doc->root["proxies"][1]["port"], 8443u);
    EXPECT_FALSE(doc->root.contains("external-controller")) << c.name;
  }
}

TEST(SpliceProxies, AddsMissingKeyAndEmptyList) {
  auto out = splice_proxies("a: 1", {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "a: 1\nproxies: []\n");
  out = splice_proxies("a: 1\nproxies:\n  - {name: x}\nb: 2\n", {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "a: 1\nproxies: []\nb: 2\n");
  // Splicing its own output again changes nothing.
  const auto nodes = two_nodes();
  auto once = splice_proxies("a: 1\n", nodes);
  ASSERT_TRUE(once.ok());
  auto twice = splice_proxies(*once, nodes);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*once, *twice);
}

TEST(SpliceProxies, RefusedLayouts) {
  struct Case {
    const char* before;
    const char* error;
  } cases[] = {
      {"- a\n- b\n", "订阅 YAML 根节点必须是对象"},
      {"just text", "订阅 YAML 根节点必须是对象"},
      {"a: [1\n", "订阅 YAML 解析失败，未保存节点: "},
      {"{a: 1, proxies: []}\n", "写回订阅 YAML 失败: "},
      // The rest of the document refers to an anchor inside the old list.
      {"proxies:\n  - &n {name: old}\ngroups: [*n]\n", "写回订阅 YAML 失败: "},
      {"a: 1\n...\n", "写回订阅 YAML 失败: "},
  };
  for (const auto& c : cases) {
    auto out = splice_proxies(c.before, two_nodes());
    ASSERT_FALSE(out.ok()) << c.before;
    EXPECT_TRUE(out.error().starts_with(c.error)) << c.before << " → " << out.error();
  }
}

TEST(NodeList, SubscriptionConversionAndLineScan) {
  EXPECT_EQ(Json::parse(nodes_json_from_subscription("proxies:\n  - {name: A, type: vmess, port: 1}\n")),
            Json::parse(R"([{"name":"A","type":"vmess","port":1}])"));
  EXPECT_EQ(nodes_json_from_subscription("proxies: {a: 1}\n"), "[]");
  EXPECT_EQ(nodes_json_from_subscription("rules: []\n"), "[]");
  // Not YAML (a tab-indented line); the line scan finds the nodes.
  const char* broken =
      "proxies:\n  - name: 'HK 01'\n    type: vmess\n\t- name: \"JP\"\n  - {name: US, type: trojan}\nrules: [\n";
  EXPECT_EQ(Json::parse(nodes_json_from_subscription(broken)),
            Json::parse(R"([{"name":"HK 01","type":"vmess"},{"name":"JP","type":"ss"},)"
                        R"({"name":"US, type: trojan}","type":"ss"}])"));
  EXPECT_EQ(scan_node_lines("proxies:\n  - name: a\nrules:\n  - name: b\n").dump(),
            R"([{"name":"a","type":"ss"}])");
}

class NodeFiles : public testing_support::TempDirTest {};

TEST_F(NodeFiles, NodesFileWinsUnlessEmpty) {
  const ProxyManager m{dir_.string(), dir_.string()};
  testing_support::put(dir_ / "subscription.yaml", "proxies:\n  - {name: S}\n");
  for (const char* empty : {"", "  \n[]  \n", "\n"}) {
    testing_support::put(dir_ / "nodes.json", empty);
    auto r = load_nodes_json(m);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->find("\"S\""), std::string::npos) << *r;
  }
  testing_support::put(dir_ / "nodes.json", "  [{\"name\":\"F\"}]\n");
  EXPECT_EQ(load_nodes_json(m).value_or(""), "  [{\"name\":\"F\"}]\n");
}

TEST_F(NodeFiles, ImportKeepsTheStoreOnEveryFailure) {
  const ProxyManager m{dir_.string(), dir_.string()};
  config::HelperSettings settings;
  auto missing = import_nodes_json("[]", m, settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "未找到有效的订阅配置");

  testing_support::put(dir_ / "subscription.yaml", "mode: rule\nproxies:\n  - {name: S}\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(import_nodes_json(R"({"name":"N1","type":"ss"})", m, settings).ok());
  const std::string stored = testing_support::slurp(dir_ / "subscribe.enc");
  for (const char* bad : {"5", "{"}) {
    EXPECT_FALSE(import_nodes_json(bad, m, settings).ok());
    EXPECT_EQ(testing_support::slurp(dir_ / "subscribe.enc"), stored);
  }
  auto nodes = load_nodes_json(m);
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  EXPECT_EQ(safe_node_items(*nodes).size(), 1u);
  EXPECT_EQ(safe_node_items(*nodes)[0]["name"], "N1");
  // A second import into the regenerated configuration keeps one rule set.
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  auto text = crypto::load_subscription(m.data_dir);
  ASSERT_TRUE(text.ok());
  auto doc = yaml::read_yaml(*text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["proxies"].size(), 2u);
  auto again = text;
  ASSERT_TRUE(import_nodes_json(R"([{"name":"N2"},{"name":"N3"}])", m, settings).ok());
  EXPECT_EQ(crypto::load_subscription(m.data_dir).value_or(""), *again);
}

TEST(NodeIds, DigestWithoutLeadingZeros) {
  EXPECT_EQ(node_id("node-160"), "a4709508671e73f69728d7fe1d8243e");   // digest 0x0a…
  EXPECT_EQ(node_id("node-369"), "37011b21581345913b41f652edcc80");    // digest 0x00 0x37…
  EXPECT_EQ(node_id("未命名节点"), "1de4a3ee0d88fb752dbc3e50109ac133");
}

TEST(NodeIds, SafeItemsNeverCarryServerData) {
  const auto items = safe_node_items(
      R"([{"name":"A","type":"vmess","server":"192.0.2.9","password":"secret"},{"title":"B"},7,)"
      R"({"name":null,"title":"C","type":""},{"type":5}])");
  EXPECT_EQ(items.dump(),
            R"([{"id":")" + node_id("A") + R"(","key":"node_1","name":"A","type":"vmess"},)"
            R"({"id":")" + node_id("B") + R"(","key":"node_2","name":"B","type":"ss"},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_3","name":"未命名节点","type":"ss"},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_4","name":"未命名节点","type":""},)"
            R"({"id":"1de4a3ee0d88fb752dbc3e50109ac133","key":"node_5","name":"未命名节点","type":"ss"}])");
  for (const char* bad : {"{}", "[1,", "\"x\"", "[] []"}) {
    EXPECT_EQ(safe_node_items(bad).dump(), "[]") << bad;
  }
}

}  // namespace
}  // namespace zarn::proxy
