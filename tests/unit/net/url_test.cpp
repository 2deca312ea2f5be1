#include "net/url.hpp"

#include <gtest/gtest.h>

namespace zarn::net {
namespace {

// Expected values come from Node 20's WHATWG `URL` (null: it throws or
// gives a scheme other than http/https).
TEST(Url, ParsesLikeTheUrlStandard) {
  struct Case {
    const char* in;
    const char* base;
    const char* href;
  } cases[] = {
      {"https://Panel-A.TEST/api/v1/", nullptr, "https://panel-a.test/api/v1/"},
      {"HTTPS://panel-a.test:443/a/./b/../c?x=1 2&y='#f g", nullptr, "https://panel-a.test/a/c?x=1%202&y=%27#f%20g"},
      {"http://panel-a.test:80/", nullptr, "http://panel-a.test/"},
      {"http://panel-a.test:8080", nullptr, "http://panel-a.test:8080/"},
      {"https://user:p@ss@h.test/x", nullptr, "https://user:p%40ss@h.test/x"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:9090/p", nullptr, "http://[::1]:9090/p"},
      {"http://[2001:db8::1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
      {"https://h.test/a%2e%2E/b/%2e/c", nullptr, "https://h.test/a%2e%2E/b/c"},
      {"https://h.test\\\\a\\b", nullptr, "https://h.test//a/b"},
      {"  https://h.test/p q  ", nullptr, "https://h.test/p%20q"},
      {"https://h.test/{x}`y\"", nullptr, "https://h.test/%7Bx%7D%60y%22"},
      {"https://h.test/sub?token=abc&flag=meta", nullptr, "https://h.test/sub?token=abc&flag=meta"},
      {"https://1.2.3.4.5/", nullptr, nullptr},
      {"https://h.test:99999/", nullptr, nullptr},
      {"ftp://h.test/", nullptr, nullptr},
      {"https://h.test/\xC3\xA9", nullptr, "https://h.test/%C3%A9"},
      {"https://ex%41mple.test/", nullptr, "https://example.test/"},
      {"/other?q=1", "https://h.test/a/b?z", "https://h.test/other?q=1"},
      {"c/d", "https://h.test/a/b?z", "https://h.test/a/c/d"},
      {"../x", "https://h.test/a/b/c", "https://h.test/a/x"},
      {"//other.test/p", "https://h.test/a", "https://other.test/p"},
      {"?q2", "https://h.test/a/b?z", "https://h.test/a/b?q2"},
      {"http://o.test:8443/n", "https://h.test/", "http://o.test:8443/n"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base = c.base ? parse_url(c.base) : std::nullopt;
    auto got = parse_url(c.in, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->href(), c.href) << c.in;
  }
}

TEST(Url, NonAsciiHostsAreRefused) {
  EXPECT_FALSE(parse_url("https://b\xC3\xBC" "cher.test/").has_value());
  EXPECT_FALSE(parse_url("https://b%C3%BCcher.test/").has_value());
}

TEST(Url, RedactedFormKeepsOnlyTheOrigin) {
  EXPECT_EQ(redact_url("https://user:pw@Panel.test:8443/api/v1/client/subscribe?token=SECRET"),
            "https://panel.test:8443/***");
  EXPECT_EQ(redact_url("not a url token=SECRET"), "***");
  EXPECT_EQ(trim_trailing_slashes("https://a.test///"), "https://a.test");
}

}  // namespace
}  // namespace zarn::net
