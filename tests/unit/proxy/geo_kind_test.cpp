#include "proxy/geo_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::proxy {
namespace {

const std::string kMarker("\xAB\xCD\xEF" "MaxMind.com", 14);

GeoSample sample_of(const std::string& body, std::size_t chunk = 4096) {
  GeoSample s;
  for (std::size_t at = 0; at < body.size(); at += chunk) s.add(std::string_view(body).substr(at, chunk));
  return s;
}

struct KindCase {
  const char* name;
  std::string body;
  bool accepted;
};

TEST(GeoKind, EachFileMustBeOfItsKind) {
  const std::string page = "<!DOCTYPE html>\n<html><body>502 Bad Gateway</body></html>\n";
  const std::string dat_entry = std::string("\x0a\x06\x0a\x02" "CN\x12\x00", 8);
  const KindCase cases[] = {
      {"Country.mmdb", std::string(300000, '\0') + kMarker + "\xe0", true},
      {"Country.mmdb", page, false},
      {"Country.mmdb", std::string(1000, 'x'), false},
      // The marker must be within the last 128 KiB.
      {"Country.mmdb", kMarker + std::string(200 * 1024, '\0'), false},
      {"GeoLite2-ASN.mmdb", "{\"error\":\"not found\"}", false},
      {"geoip.dat", dat_entry, true},
      // A first entry of 60 bytes opens with "\n<": still no page.
      {"geoip.dat", std::string("\x0a\x3c\x0a\x02" "CN\x12\x04", 8) + std::string(54, '\x01'), true},
      {"geoip.dat", "\n" + page, false},
      {"geosite.dat", "  {\"message\": \"rate limited\"}", false},
      {"geosite.dat", "0123456789", false},
      {"geosite.dat", "\x0a", false},
      {"all_cn.txt", "1.0.1.0/24\n1.0.2.0/23\n", true},
      {"all_cn.txt", "\xEF\xBB\xBF<html><head><title>Portal</title>", false},
      {"all_cn_ipv6.txt", "[{\"code\":502}]", false},
      {"all_cn_ipv6.txt", "2001:250::/35\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_geo_kind(c.name, sample_of(c.body)).ok(), c.accepted)
        << c.name << " " << testing::PrintToString(c.body.substr(0, 40));
  }
}

TEST(GeoKind, SampleKeepsTheHeadAndTheLastWindow) {
  std::string body(1 << 20, 'a');
  body.replace(0, 3, "xyz");
  body.replace(body.size() - 3, 3, "end");
  for (std::size_t chunk : {1000u, 65536u, 1u << 20}) {
    const auto s = sample_of(body, chunk);
    EXPECT_EQ(s.head(), body.substr(0, kGeoHeadBytes));
    EXPECT_EQ(s.tail(), std::string_view(body).substr(body.size() - kGeoTailBytes));
  }
}

}  // namespace
}  // namespace zarn::proxy
