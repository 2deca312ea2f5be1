#include "net/url.hpp"

#include <gtest/gtest.h>

namespace zarn::net {
namespace {

TEST(DecodeQuery, DecodesPercentAndPlusInOrder) {
  const auto pairs = decode_query("mirror=https%3A%2F%2Fx.example%2F&a=b+c&&flag");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"mirror", "https://x.example/"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"a", "b c"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_TRUE(decode_query("").empty());
}

TEST(DecodeQuery, BrokenEscapesStayAndBadBytesAreReplaced) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a%2", "a%2"}, {"%41%", "A%"},
      {"%E7%9B%B4", "\xE7\x9B\xB4"}, {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_query_component(c.in), c.out) << c.in;
}

TEST(ParseUrl, SplitsLikeCurl) {
  auto u = parse_url("https://user:pw@GitHub.com:8443/a/../b?x=1");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/../b");  // dot segments are kept for the caller to judge
  EXPECT_EQ(u->query, "x=1");
}

TEST(ParseUrl, FailsWithCurlsText) {
  auto u = parse_url("http://[::1");
  ASSERT_FALSE(u.ok());
  EXPECT_FALSE(u.error().empty());
  EXPECT_FALSE(parse_url("no scheme here").ok());
  EXPECT_FALSE(parse_url(std::string_view("https://a\0b", 11)).ok());
}

TEST(MaskUserinfo, HidesOnlyTheUserInfo) {
  EXPECT_EQ(mask_userinfo("http://u:secret@proxy:8080/x"), "http://***@proxy:8080/x");
  EXPECT_EQ(mask_userinfo("http://proxy:8080/a@b"), "http://proxy:8080/a@b");
  EXPECT_EQ(mask_userinfo("proxy:8080"), "proxy:8080");
}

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
    std::optional<Url> base = c.base ? parse_http_url(c.base) : std::nullopt;
    auto got = parse_http_url(c.in, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->href(), c.href) << c.in;
  }
}

TEST(Url, NonAsciiHostsTakeTheirAsciiForm) {
  // Written out or percent-encoded, the same name (net/idna has the rest).
  for (const char* in : {"https://b\xC3\xBC" "cher.test/", "https://b%C3%BCcher.test/"}) {
    const auto url = parse_http_url(in);
    ASSERT_TRUE(url.has_value()) << in;
    EXPECT_EQ(url->href(), "https://xn--bcher-kva.test/") << in;
  }
  EXPECT_FALSE(parse_http_url("https://b\xFF" "cher.test/").has_value()) << "not UTF-8";
}

TEST(Url, RedactedFormKeepsOnlyTheOrigin) {
  EXPECT_EQ(redact_url("https://user:pw@Panel.test:8443/api/v1/client/subscribe?token=SECRET"),
            "https://panel.test:8443/***");
  EXPECT_EQ(redact_url("not a url token=SECRET"), "***");
  EXPECT_EQ(trim_trailing_slashes("https://a.test///"), "https://a.test");
}

}  // namespace
}  // namespace zarn::net
