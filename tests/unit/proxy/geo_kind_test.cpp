#include "proxy/geo_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/compress.hpp"

namespace zarn::proxy {
namespace {

using testing_support::gzip;

const std::string kMarker("\xAB\xCD\xEF" "MaxMind.com", 14);

std::string varint(std::uint64_t n) {
  std::string out;
  do {
    const auto low = static_cast<char>(n & 0x7F);
    n >>= 7;
    out += static_cast<char>(low | (n != 0 ? 0x80 : 0));
  } while (n != 0);
  return out;
}

// One list entry: field 1 holding the entry's code, then `rest`.
std::string entry(const std::string& code, const std::string& rest = "") {
  const std::string body = "\x0a" + varint(code.size()) + code + rest;
  return "\x0a" + varint(body.size()) + body;
}

// An MMDB-like binary: data, then the metadata marker and an empty map.
std::string mmdb(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += static_cast<char>((i * 131 + 7) & 0xFF);
  return out + kMarker + "\xe0";
}

// The kind check of `name` on `body` fed in pieces of `chunk` bytes.
Result<void> judge(const char* name, const std::string& body, std::size_t chunk) {
  GeoKindCheck check(name);
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    if (!check.add(std::string_view(body).substr(at, chunk))) break;
  }
  return check.verdict();
}

struct KindCase {
  const char* name;
  std::string body;
  std::string refusal;  // empty: accepted
};

void expect_cases(const std::vector<KindCase>& cases) {
  // Every piece size gives the same verdict: byte by byte, odd, whole.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 24}) {
    for (const auto& c : cases) {
      const auto r = judge(c.name, c.body, chunk);
      const std::string got = r.ok() ? "" : r.error();
      EXPECT_EQ(got, c.refusal) << c.name << " " << testing::PrintToString(c.body.substr(0, 40))
                                << " in pieces of " << chunk;
    }
  }
}

const std::string kPage = "<!DOCTYPE html>\n<html><body>502 Bad Gateway</body></html>\n";
const std::string kPageReason = "下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件";
const std::string kDat = "下载内容不是 geodata (.dat) 数据文件：";
const std::string kV4 = "下载内容不是 IPv4 地址段列表：";
const std::string kV6 = "下载内容不是 IPv6 地址段列表：";

TEST(GeoKind, MaxMindDatabasesAndPages) {
  expect_cases({
      {"Country.mmdb", mmdb(300000), ""},
      {"Country.mmdb", kPage, kPageReason},
      {"Country.mmdb", std::string(1000, 'x'), "下载内容不是 MMDB 数据库（缺少 MaxMind 元数据标记）"},
      // The marker must be within the last 128 KiB.
      {"Country.mmdb", kMarker + std::string(200 * 1024, '\0'),
       "下载内容不是 MMDB 数据库（缺少 MaxMind 元数据标记）"},
      {"GeoLite2-ASN.mmdb", "{\"error\":\"not found\"}", kPageReason},
  });
}

TEST(GeoKind, GeodataListsReadAsWholeEntries) {
  const std::string cn = entry("CN", std::string("\x12\x06\x0a\x04\x01\x00\x00\x00", 8));
  const std::string big = entry("GEOLOCATION-!CN", std::string(300, '\x12'));  // a two-byte length
  expect_cases({
      {"geoip.dat", cn, ""},
      {"geosite.dat", cn + big + entry("PRIVATE"), ""},
      {"geosite.dat", entry("CN"), ""},  // an entry of its code alone
      // A first entry of 60 bytes opens with "\n<": no page for all that.
      {"geoip.dat", entry("CN", std::string(54, '\x01')), ""},
      // A length written in more bytes than it needs, as protobuf allows.
      {"geoip.dat", std::string("\x0a\x84\x00\x0a\x02" "CN", 7), ""},
      {"geoip.dat", "\n" + kPage, kPageReason},
      {"geosite.dat", "  {\"message\": \"rate limited\"}", kPageReason},
      // The domain list written as text: "\n" is the tag, "#" a length of 35.
      {"geosite.dat", "\n# list of domains\nexample.com\n",
       kDat + "第 1 项不以其代码开头"},
      {"geosite.dat", std::string("\x0a\x00", 2), kDat + "第 1 项为空"},
      {"geosite.dat", "\x0a", kDat + "文件在第 1 项中途结束"},
      {"geosite.dat", "0123456789", kDat + "第 1 字节应是条目标记 0x0A，却是 0x30"},
      // A trailing partial entry, and a whole list with a stray byte after it.
      {"geoip.dat", cn + big.substr(0, 100), kDat + "文件在第 2 项中途结束（还差 220 字节）"},
      {"geoip.dat", cn + big.substr(0, 2), kDat + "文件在第 2 项中途结束"},
      {"geoip.dat", cn + std::string("\x00", 1), kDat + "第 15 字节应是条目标记 0x0A，却是 0x00"},
      // The code's length must fit in the entry, and be no empty code.
      {"geoip.dat", std::string("\x0a\x03\x0a\x05" "CN", 6), kDat + "第 1 项的代码超出该项"},
      {"geoip.dat", std::string("\x0a\x02\x0a\x80\x01", 5), kDat + "第 1 项的代码超出该项"},
      {"geoip.dat", std::string("\x0a\x02\x0a\x00", 4), kDat + "第 1 项的代码为空"},
      // Varints: ten bytes at most, the tenth carrying only the 64th bit.
      {"geoip.dat", "\x0a" + std::string(9, '\xff') + "\x02", kDat + "第 1 项的长度编码无效"},
      {"geoip.dat", "\x0a" + std::string(10, '\xff') + "\x01", kDat + "第 1 项的长度编码无效"},
      {"geoip.dat", "\x0a" + std::string(9, '\xff') + "\x01" + "\x0a\x02" "CN",
       kDat + "文件在第 1 项中途结束（还差 18446744073709551611 字节）"},
      // Other kinds in a .dat's place.
      {"geoip.dat", gzip(cn), kDat + "第 1 字节应是条目标记 0x0A，却是 0x1F"},
      {"geoip.dat", mmdb(2000), kDat + "第 1 字节应是条目标记 0x0A，却是 0x07"},
  });
}

TEST(GeoKind, AddressListsHoldBlocksOfTheirFamily) {
  const std::string v4 = "# China IPv4\n1.0.1.0/24\n1.0.2.0/23\n";
  const std::string v6 = "2001:250::/35\n240e::/20\n";
  const std::string long_comment = "# " + std::string(10000, 'c') + "\n";
  expect_cases({
      {"all_cn.txt", v4, ""},
      {"all_cn.txt", "1.0.1.0/24\r\n1.0.2.0/23\r\n", ""},                // CR LF endings
      {"all_cn.txt", "\n  1.0.1.0/24  \n\t\n// note\n1.0.2.0/23", ""},   // blanks, a // comment, no last LF
      {"all_cn.txt", long_comment + "1.0.1.0/24\n", ""},                // a comment of any length
      {"all_cn.txt", "0.0.0.0/0\n", ""},
      {"all_cn_ipv6.txt", v6, ""},
      {"all_cn_ipv6.txt", "::ffff:1.0.1.0/120\n", ""},                    // IPv4 written as IPv6
      {"all_cn.txt", "", kV4 + "没有任何地址段"},
      {"all_cn.txt", "# nothing here\n\n", kV4 + "没有任何地址段"},
      {"all_cn.txt", "1.0.1.0/24\nexample.com\n1.0.2.0/23\n",
       kV4 + "第 2 行不是 IPv4 地址段：\"example.com\""},
      // The core's CIDR reader needs the length; no leading zeros, no zone.
      {"all_cn.txt", "1.0.1.0\n", kV4 + "第 1 行不是 IPv4 地址段：\"1.0.1.0\""},
      {"all_cn.txt", "1.0.1.0/024\n", kV4 + "第 1 行不是 IPv4 地址段：\"1.0.1.0/024\""},
      {"all_cn.txt", "1.0.1.0/33\n", kV4 + "第 1 行不是 IPv4 地址段：\"1.0.1.0/33\""},
      {"all_cn.txt", "01.0.1.0/24\n", kV4 + "第 1 行不是 IPv4 地址段：\"01.0.1.0/24\""},
      {"all_cn_ipv6.txt", "fe80::1%eth0/64\n", kV6 + "第 1 行不是 IPv6 地址段：\"fe80::1%eth0/64\""},
      // Each family in the other's list.
      {"all_cn.txt", v4 + v6, kV4 + "第 4 行不是 IPv4 地址段：\"2001:250::/35\""},
      {"all_cn_ipv6.txt", v6 + v4, kV6 + "第 4 行不是 IPv6 地址段：\"1.0.1.0/24\""},
      // A line too long to be a block, and binary in the list's place.
      {"all_cn.txt", std::string(5000, '1') + "\n",
       kV4 + "第 1 行过长（超过 4096 字节），不是地址段"},
      {"all_cn.txt", gzip(v4).substr(0, 10),
       kV4 + "第 1 行不是 IPv4 地址段：\"\\u{1f}\\x{8b}\\u{8}\\0\\0\\0\\0\\0\\0\\u{3}\""},
      {"all_cn.txt", "\xEF\xBB\xBF<html><head><title>Portal</title>", kPageReason},
      {"all_cn_ipv6.txt", "[{\"code\":502}]", kPageReason},
  });
}

TEST(GeoKind, BinaryInAListsPlaceIsRefusedEarly) {
  // 200 KB of an MMDB as all_cn.txt: refused as its first line ends, long
  // before the end of the body.
  const std::string body = mmdb(200 * 1000);
  GeoKindCheck check("all_cn.txt");
  std::size_t fed = 0;
  for (; fed < body.size(); fed += 4096) {
    if (!check.add(std::string_view(body).substr(fed, 4096))) break;
  }
  EXPECT_LT(fed, std::size_t{16384});
  const auto r = check.verdict();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(kV4 + "第 1 行", 0), 0u) << r.error();
}

TEST(GeoKind, OnlyTheHeadDecidesAboutPagesBeforeAnEarlyStop) {
  // A refusal is final only once the head is in: a page whose first bytes
  // already fail the list's reading still reads as a page.
  GeoKindCheck check("geosite.dat");
  EXPECT_TRUE(check.add("\n<"));
  EXPECT_TRUE(check.add("!DOCTYPE html>"));
  EXPECT_FALSE(check.add(std::string(kGeoHeadBytes, ' ')));
  EXPECT_EQ(check.verdict().error(), kPageReason);
}

TEST(GeoKind, SampleKeepsTheHeadAndTheLastWindow) {
  std::string body(1 << 20, 'a');
  body.replace(0, 3, "xyz");
  body.replace(body.size() - 3, 3, "end");
  for (std::size_t chunk : {1000u, 65536u, 1u << 20}) {
    GeoSample s;
    GeoSample head_only(false);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      s.add(std::string_view(body).substr(at, chunk));
      head_only.add(std::string_view(body).substr(at, chunk));
    }
    EXPECT_EQ(s.head(), body.substr(0, kGeoHeadBytes));
    EXPECT_EQ(s.tail(), std::string_view(body).substr(body.size() - kGeoTailBytes));
    EXPECT_EQ(head_only.head(), body.substr(0, kGeoHeadBytes));
    EXPECT_EQ(head_only.tail(), "");
  }
}

}  // namespace
}  // namespace zarn::proxy
