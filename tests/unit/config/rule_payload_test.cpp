// The payload forms the core's rule parser refuses, and the look-alikes it
// takes (which must never be refused).
#include "config/rule_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::config {
namespace {

TEST(RulePayload, AddressPrefixesAsTheCoreReadsThem) {
  // One text to test and whether is_ip_prefix must accept it.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.1.0/24", true},
      {"1.2.3.4/32", true},
      {"0.0.0.0/0", true},
      {"10.0.0.1/8", true},  // host bits may be set
      {"2001:db8::/32", true},
      {"::/0", true},
      {"::1/128", true},
      {"FE80::1/64", true},
      {"::ffff:1.2.3.4/128", true},
      {"1::1.2.3.4/96", true},
      {"1:2:3:4:5:6:1.2.3.4/96", true},
      {"1:2:3:4:5:6:7::/64", true},
      {"::2:3:4:5:6:7:8/64", true},
      {"1:2:3:4:5:6:7:8/128", true},
      {"0001:0db8::/32", true},
      {"1.2.3.4/9", true},
      {"999.1.1.1/33", false},
      {"1.1.1.1/33", false},
      {"1.2.3.4", false},  // no slash
      {"1.2.3.4/", false},
      {"1.2.3.4/024", false},  // leading zero in the length
      {"1.2.3.4/+24", false},
      {"1.2.3.4/-1", false},
      {"1.2.3.4/2x", false},
      {"1.2.3.4/1000", false},
      {"01.2.3.4/8", false},  // leading zero in a field
      {"1.2.3/24", false},
      {"1.2.3.4.5/24", false},
      {"1..3.4/24", false},
      {"1.2.3.256/24", false},
      {"a.b.c.d/24", false},
      {"2001:db8::/129", false},
      {"12345::/16", false},
      {"1:2:3:4:5:6:7:8::/64", false},
      {"1:2:3:4:5:6:7:8:9/64", false},
      {"1::2::3/64", false},
      {":1::/64", false},
      {"1::2:/64", false},
      {"1:2:3:4:5:1.2.3.4/96", false},
      {"::ffff:01.2.3.4/128", false},
      {"::1.2.3/128", false},
      {"fe80::1%eth0/64", false},  // zones are refused in a prefix
      {"%eth0/64", false},
      {"1.2.3.4/24/8", false},
      {"/24", false},
      {"localhost/8", false},
      {"", false},
  };
  // The text is streamed into each failure message, so the failing row can be found without
  // counting rows.
  for (const Case& c : cases) EXPECT_EQ(is_ip_prefix(c.text), c.ok) << c.text;
}

// payload_refusal returns the message shown for a payload the core would refuse, or an empty
// string when the payload passes. All five address types share one check and one message, and each
// takes either family. Port, UID and DSCP lists are split at '/' into at most 28 pieces. Each
// piece is a number or a low-high range in either order. An empty piece between two numbers
// passes, but a blank piece or a lone '/' does not, except for DSCP.
TEST(RulePayload, RefusalsPerType) {
  struct Case {
    const char* type;
    std::string payload;
    const char* refusal;  // "" accepted
  } cases[] = {
      // The address prefix family.
      {"IP-CIDR", "999.1.1.1/33",
       "地址段 999.1.1.1/33 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"IP-CIDR6", "1.2.3.4", "地址段 1.2.3.4 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"SRC-IP-CIDR", "10.0.0.0/8x", "地址段 10.0.0.0/8x 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"IP-SUFFIX", "8.8.8.8/40", "地址段 8.8.8.8/40 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"SRC-IP-SUFFIX", "::1", "地址段 ::1 无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"},
      {"IP-CIDR6", "1.2.3.0/24", ""},  // either family for either type
      {"IP-SUFFIX", "8.8.8.8/24", ""},
      // Ports: the core's ranges, cut to 16 bits.
      {"DST-PORT", "443", ""},
      {"DST-PORT", "8000-9000", ""},
      {"SRC-PORT", "9000-8000", ""},
      {"IN-PORT", "80/443/8000-9000", ""},
      {"DST-PORT", "[80]-[ 90 ]", ""},
      {"DST-PORT", "0", ""},
      {"DST-PORT", "70000", ""},  // stored as 4464: the core loads it
      {"DST-PORT", "18446744073709551615", ""},
      {"DST-PORT", "80//443", ""},
      {"DST-PORT", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28", ""},
      {"DST-PORT", "18446744073709551616",
       "端口 18446744073709551616 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29",
       "端口 1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29 无效（应为端口号或"
       "范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "1-2-3", "端口 1-2-3 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"SRC-PORT", "http", "端口 http 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"IN-PORT", "-5", "端口 -5 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "5-", "端口 5- 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "+80", "端口 +80 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "80/ /443", "端口 80/ /443 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "*", "端口 * 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "/", "端口 / 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      {"DST-PORT", "\u3000", "端口 \u3000 无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"},
      // UIDs: the same ranges, 32 bits.
      {"UID", "1000", ""},
      {"UID", "1000-2000/0", ""},
      {"UID", "root", "UID root 无效（应为数字或范围，如 1000 或 1000-2000，多个用 / 分隔，最多 28 段）"},
      {"UID", "*", "UID * 无效（应为数字或范围，如 1000 或 1000-2000，多个用 / 分隔，最多 28 段）"},
      // DSCP: 8 bits, then at most 63; no range at all is taken.
      {"DSCP", "46", ""},
      {"DSCP", "0-63", ""},
      {"DSCP", "300", ""},  // stored as 44
      {"DSCP", "*", ""},
      {"DSCP", "/", ""},
      {"DSCP", "64", "DSCP 值 64 无效（应为 0-63 的数字或范围，如 46 或 10-20，多个用 / 分隔，最多 28 段）"},
      {"DSCP", "10-64", "DSCP 值 10-64 无效（应为 0-63 的数字或范围，如 46 或 10-20，多个用 / 分隔，最多 28 段）"},
      {"DSCP", "ef", "DSCP 值 ef 无效（应为 0-63 的数字或范围，如 46 或 10-20，多个用 / 分隔，最多 28 段）"},
      // NETWORK: tcp or udp in any case.
      {"NETWORK", "tcp", ""},
      {"NETWORK", "UDP", ""},
      {"NETWORK", "Tcp", ""},
      {"NETWORK", "icmp", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 icmp"},
      {"NETWORK", "tcp/udp", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 tcp/udp"},
      // Types whose payload the core takes as it is, or that depend on
      // data files and regular expressions: not looked at.
      {"DOMAIN", "999.1.1.1/33", ""},
      {"GEOIP", "zz", ""},
      {"DOMAIN-REGEX", "(", ""},
      {"IN-TYPE", "nothing", ""},
      {"SRC-MAC", "nothing", ""},
  };
  // Ports are read as 64-bit numbers and then cut to 16 bits, so 70000 becomes 70000 - 65536 =
  // 4464. 2^64-1 passes while 2^64 overflows and is refused; UIDs keep 32 bits. DSCP keeps 8 bits
  // and only then must be at most 63: 300 - 256 = 44 passes, while 64 and 10-64 do not. NETWORK
  // takes tcp or udp in any letter case. Types the check does not look at always give an empty
  // string.
  for (const Case& c : cases) {
    EXPECT_EQ(payload_refusal(c.type, c.payload), c.refusal) << c.type << "," << c.payload;
  }
}

// logic_conditions returns nothing when the parentheses are not properly nested, as in ')(' or
// '(a))(()'. Otherwise it returns the texts of the inner groups, without their own parentheses.
// The rows show that text between groups is skipped, and a payload with no outer pair still yields
// its groups. A lone pair yields no condition, while an empty inner pair yields one empty
// condition. A nested logic rule stays whole as a single condition.
TEST(RulePayload, LogicConditionsAsTheCoreFindsThem) {
  using List = std::vector<std::string_view>;
  struct Case {
    const char* payload;
    bool ok;
    // The expected conditions, compared only for rows that expect a result.
    List conditions;
  } cases[] = {
      {"((NETWORK,udp),(DST-PORT,443))", true, {"NETWORK,udp", "DST-PORT,443"}},
      {"((NETWORK,udp))", true, {"NETWORK,udp"}},
      {"((AND,((A,1),(B,2))),(C,3))", true, {"AND,((A,1),(B,2))", "C,3"}},
      {"(NETWORK,udp),(DST-PORT,443)", true, {"NETWORK,udp", "DST-PORT,443"}},  // no outer pair
      {"(NETWORK,udp)(DST-PORT,443)", true, {"NETWORK,udp", "DST-PORT,443"}},
      {"((NETWORK,udp) junk (DST-PORT,443))", true, {"NETWORK,udp", "DST-PORT,443"}},
      {"(NETWORK,udp)", true, {}},  // only the outer pair: no condition
      {"()", true, {}},
      {"(())", true, {""}},
      {"NETWORK,udp", false, {}},
      {"(NETWORK,udp", false, {}},
      {"((NETWORK,udp)", false, {}},
      {"(NETWORK,udp))", false, {}},
      {"(a))(()", false, {}},
      {")(", false, {}},
      {"(", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const auto got = logic_conditions(c.payload);
    // ASSERT ends the whole test at the first row whose presence is wrong, so later rows are not
    // run; the lists are compared only when a value exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.payload;
    if (got) {
      EXPECT_EQ(*got, c.conditions) << c.payload;
    }
  }
}

}  // namespace
}  // namespace zarn::config
