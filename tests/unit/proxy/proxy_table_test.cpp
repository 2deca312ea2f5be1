/*
 * Tests ProxyTableReader, which reads a controller's proxies reply fed in pieces and keeps only
 * type, now, all, udp and one delay per entry. A hand-built reply must give one fixed table
 * however it is split. Delays must agree with parse_delay, a plain rule applied to fully parsed
 * JSON. Budgets on kept values and kept text bytes must hold while unread parts cost nothing. Bad
 * JSON is refused, and JSON without a proxies object gives an empty table.
 */
#include "proxy/proxy_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.hpp"

namespace zarn::proxy {
namespace {

using json::Json;

// The table written out, entry by entry, to compare two reads.
std::string table_text(const ProxyTable& table) {
  // Json sorts object keys, as the expected texts show, so two tables dump alike whatever order
  // they are walked in.
  Json out = Json::object();
  for (const auto& [name, e] : table) {
    out[name] = {{"type", e.type}, {"now", e.now}, {"all", e.all}, {"udp", e.udp}, {"delay", e.delay}};
  }
  return out.dump();
}

// The history rule written plainly over a whole parsed value, the oracle
// of the reader's: the last "delay" of a "history" array; 0 when there is
// none, it is not an integer, or it is not positive.
std::uint64_t parse_delay(const Json* history) {
  if (history == nullptr || !history->is_array() || history->empty()) return 0;
  const Json& last = history->back();
  if (!last.is_object()) return 0;
  const auto it = last.find("delay");
  if (it == last.end()) return 0;
  // int64_of yields nothing for 12.5, for text, and for 9223372036854775808, which is past the
  // int64 range, so each of these gives 0.
  const auto v = json::int64_of(*it);
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

Result<ProxyTable> read_in_pieces(const std::vector<std::string_view>& pieces,
                                  std::size_t max_values = 1000, std::size_t max_text = 4096) {
  // Feeds the pieces in order and returns at the first error; the table itself comes only from
  // finish().
  ProxyTableReader reader(max_values, max_text);
  for (std::string_view piece : pieces) {
    if (auto r = reader.feed(piece); !r.ok()) return Error{r.error()};
  }
  return reader.finish();
}

// A controller's reply in small: groups, nodes with histories and tests of
// other addresses, escapes, non-ASCII names, repeated keys, values of
// unexpected kinds, and members nobody reads.
constexpr std::string_view kReply = R"({"version": 1, "proxies": {
  "GLOBAL": {"type": "Selector", "now": "Proxy", "all": ["DIRECT", "Proxy", 7, "香港 01", {"x": 1}],
             "history": [], "udp": true, "id": "x"},
  "Proxy": {"all": ["香港 01", "J\u0050 \"02\""], "now": "香港 01", "type": "Selector", "hidden": false},
  "香港 01": {"type": "Trojan", "udp": false, "alive": true, "tfo": false, "name": "香港 01",
             "history": [{"time": "2024-01-01T00:00:00Z", "delay": 120}, {"delay": 0}, {"delay": 87}],
             "extra": {"https://a.example/204": {"alive": true, "history": [{"delay": 3}, {"delay": 4}]}}},
  "JP \"02\"": {"type": "Vmess", "udp": true, "udp": "yes", "history": [{"delay": 5}, {"delay": 1.5e2}],
               "extra": {"https://b.example/204": {"history": [{"delay": 9}]},
                         "https://a.example/204": {"history": [{"delay": 0}]},
                         "https://c.example/204": 5}},
  "\uD83C\uDDEF\uD83C\uDDF5": {"type": ["Ss"], "history": {"delay": 4}, "now": 3, "all": "x"},
  "dup": {"type": "Ss", "history": [{"delay": 7}]},
  "dup": {"type": "Http", "history": [{"delay": 8}, "late"]},
  "five": 5,
  "DIRECT": {"type": "Direct", "udp": true, "history": []}
}})";

TEST(ProxyTable, ReadsWhatTheReadersUse) {
  auto table = read_in_pieces({kReply});
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table_text(*table),
            R"({"DIRECT":{"all":[],"delay":0,"now":"","type":"Direct","udp":true},)"
            R"("GLOBAL":{"all":["DIRECT","Proxy","香港 01"],"delay":0,"now":"Proxy","type":"Selector","udp":true},)"
            R"("JP \"02\"":{"all":[],"delay":9,"now":"","type":"Vmess","udp":false},)"
            R"("Proxy":{"all":["香港 01","JP \"02\""],"delay":0,"now":"香港 01","type":"Selector","udp":false},)"
            R"("dup":{"all":[],"delay":0,"now":"","type":"Http","udp":false},)"
            R"("five":{"all":[],"delay":0,"now":"","type":"","udp":false},)"
            R"("香港 01":{"all":[],"delay":87,"now":"","type":"Trojan","udp":false},)"
            R"("🇯🇵":{"all":[],"delay":0,"now":"","type":"","udp":false}})");
}

TEST(ProxyTable, AnySplitOfTheReplyReadsTheSame) {
  auto whole = read_in_pieces({kReply});
  ASSERT_TRUE(whole.ok()) << whole.error();
  const std::string want = table_text(*whole);
  // Every cut point from 0 to the full length is tried, so empty pieces at either end are covered,
  // as are cuts inside escapes and multi-byte names.
  for (std::size_t cut = 0; cut <= kReply.size(); ++cut) {
    auto split = read_in_pieces({kReply.substr(0, cut), kReply.substr(cut)});
    ASSERT_TRUE(split.ok()) << cut << ": " << split.error();
    ASSERT_EQ(table_text(*split), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  // One byte per piece splits every UTF-8 sequence and every token.
  for (std::size_t i = 0; i < kReply.size(); ++i) bytes.push_back(kReply.substr(i, 1));
  auto one_by_one = read_in_pieces(bytes);
  ASSERT_TRUE(one_by_one.ok()) << one_by_one.error();
  EXPECT_EQ(table_text(*one_by_one), want);
}

TEST(ProxyTable, HistoryRuleOracle) {
  const struct {
    const char* history;  // nullptr: no value
    std::uint64_t delay;
  } cases[] = {
      {nullptr, 0},
      {R"([{"delay": 120}, {"delay": 0}])", 0},
      {R"([{"delay": 35}])", 35},
      {R"([{"delay": -5}])", 0},
      {R"([{"delay": 12.5}])", 0},
      {R"([])", 0},
      {R"({"delay": 7})", 0},
      {R"([{"time": "x"}])", 0},
      {R"([{"delay": "9"}])", 0},
      {R"([7])", 0},
      {R"([{"delay": 9223372036854775807}])", 9223372036854775807u},
      {R"([{"delay": 9223372036854775808}])", 0},
  };
  // Pins the oracle itself, so the next test can rely on it.
  for (const auto& c : cases) {
    if (c.history == nullptr) {
      EXPECT_EQ(parse_delay(nullptr), c.delay);
      continue;
    }
    const json::Json h = json::Json::parse(c.history);
    EXPECT_EQ(parse_delay(&h), c.delay) << c.history;
  }
}

TEST(ProxyTable, DelaysFollowTheHistoryRule) {
  // Each history as parse_delay reads it; the extra tests only when that is 0.
  const char* histories[] = {
      "[]", "[{\"delay\": 35}]", "[{\"delay\": 120}, {\"delay\": 0}]", "[{\"delay\": -5}]",
      "[{\"delay\": 12.5}]", "[{\"delay\": 9223372036854775807}]", "[{\"delay\": 9223372036854775808}]",
      "[{\"delay\": 1}, 5]", "[{\"delay\": 1}, {}]", "[{\"delay\": 1, \"delay\": 2}]", "{\"delay\": 3}",
      "\"x\"", "null", "[{\"delay\": \"7\"}]", "[{\"x\": {\"delay\": 9}}]", "[[{\"delay\": 9}]]",
  };
  for (const char* h : histories) {
    const Json history = Json::parse(h);
    // Each history becomes entry n's only member. The reader's delay must equal the oracle's,
    // including for duplicate keys, nested arrays and non-object items.
    auto table = read_in_pieces({std::string(R"({"proxies": {"n": {"history": )") + h + "}}}"});
    ASSERT_TRUE(table.ok()) << h << table.error();
    EXPECT_EQ(table->at("n").delay, parse_delay(&history)) << h;
  }
}

TEST(ProxyTable, KeepsWithinItsBudgets) {
  // A history of any length keeps one delay; what nobody reads costs
  // nothing however long it is.
  std::string reply = R"({"proxies": {"n": {"id": ")" + std::string(1 << 20, 'x') + R"(", "history": [)";
  for (int i = 0; i < 5000; ++i) reply += std::string(i ? "," : "") + R"({"delay": )" + std::to_string(i + 1) + "}";
  reply += R"(], "type": "Ss"}}})";
  // With budgets of 9 values and 3 text bytes, n and Ss fill the text budget exactly. The megabyte
  // id and the 5000 history items therefore cannot be kept, while the last delay, 5000, is.
  auto small = read_in_pieces({reply}, 9, 3);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->at("n").delay, 5000u);
  EXPECT_EQ(small->at("n").type, "Ss");
  // So do keys nobody reads, and a long one that starts like one read.
  const std::string keys = R"({"proxies": {"n": {")" + std::string(1 << 20, 'k') + R"(": 1, "type)" +
                           std::string(100, 'x') + R"(": "Http", "type": "Ss"}}})";
  auto keyed = read_in_pieces({keys}, 9, 3);
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(keyed->at("n").type, "Ss");

  // An entry counts eight values, a member or a text one; texts by bytes.
  const std::string groups = R"({"proxies": {"G": {"type": "Selector", "all": ["a", "b", "c"]}}})";
  // The group needs 12 text bytes: G, Selector, then a, b and c make 1+8+3. Cutting either budget
  // by one fails.
  EXPECT_TRUE(read_in_pieces({groups}, 12, 100).ok());
  EXPECT_EQ(read_in_pieces({groups}, 11, 100).error(), json::too_many_values(11));
  EXPECT_TRUE(read_in_pieces({groups}, 100, 12).ok());  // G, Selector, a, b, c
  EXPECT_EQ(read_in_pieces({groups}, 100, 11).error(), "JSON 数据过大: 保留的文本超过 11 字节");
  // Entry names are kept, so a megabyte name exceeds the text budget.
  const std::string long_name = R"({"proxies": {")" + std::string(1 << 20, 'n') + R"(": {}}})";
  EXPECT_EQ(read_in_pieces({long_name}, 100, 4096).error(), "JSON 数据过大: 保留的文本超过 4096 字节");
  // Extra test addresses are kept while they are read, so they count toward the text budget too.
  const std::string long_address =
      R"({"proxies": {"n": {"extra": {")" + std::string(1 << 20, 'a') + R"(": {"history": []}}}}})";
  EXPECT_EQ(read_in_pieces({long_address}, 100, 4096).error(), "JSON 数据过大: 保留的文本超过 4096 字节");
  const std::string fitting_address = R"({"proxies": {"n": {"extra": {")" + std::string(10, 'a') +
                                      R"(": {"history": [{"delay": 4}]}}}}})";
  EXPECT_TRUE(read_in_pieces({fitting_address}, 100, 11).ok());  // n, then ten bytes of address
  EXPECT_EQ(read_in_pieces({fitting_address}, 100, 10).error(), "JSON 数据过大: 保留的文本超过 10 字节");
  std::string many = R"({"proxies": {)";
  for (int i = 0; i < 200; ++i) many += std::string(i ? ", " : "") + "\"n" + std::to_string(i) + "\": 1";
  many += "}}";
  // Entries that are not objects still count toward the value budget, so 200 of them pass 1000
  // values even though nothing else of them is kept.
  EXPECT_EQ(read_in_pieces({many}, 1000, 4096).error(), json::too_many_values(1000));
}

TEST(ProxyTable, RefusesWhatIsNoJson) {
  for (std::string_view bad : {"", "{\"proxies\": {", "{\"proxies\": {\"a\": [1, }}}", "<html>", "{} x",
                               "{\"proxies\": {\"a\": \"\xFF\"}}"}) {
    auto r = read_in_pieces({bad});
    EXPECT_FALSE(r.ok()) << bad;
  }
  // The depth limit of 128 applies even inside a member that is never kept, here 200 nested
  // arrays.
  const std::string deep = R"({"proxies": {"n": {"x": )" + std::string(200, '[') + std::string(200, ']') + "}}}";
  auto r = read_in_pieces({deep});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("嵌套层数超过 128"), std::string::npos);
  // JSON without a "proxies" object is an empty table.
  for (std::string_view none : {"[]", "5", "{}", "{\"proxies\": []}", "{\"proxies\": {\"a\": {}}, \"proxies\": 1}"}) {
    auto t = read_in_pieces({none});
    ASSERT_TRUE(t.ok()) << none;
    EXPECT_TRUE(t->empty()) << none;
  }
}

}  // namespace
}  // namespace zarn::proxy
