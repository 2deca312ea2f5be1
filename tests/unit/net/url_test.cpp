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

}  // namespace
}  // namespace zarn::net
