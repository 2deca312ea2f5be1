#include "net/idna.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/url.hpp"

namespace zarn::net {
namespace {

TEST(Punycode, EncodesTheSamplesOfItsStandard) {
  struct Case {
    std::u32string_view label;
    std::string_view encoded;
  };
  const Case cases[] = {
      // RFC 3492, section 7.1: (A) Arabic, (B) simplified Chinese, (L) mixed
      // with basic code points (their case kept), (S) basic only.
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"b\u00FCcher", "bcher-kva"},
      {U"\u9762\u677F", "msvw97h"},
  };
  for (const auto& c : cases) {
    auto got = punycode_encode(c.label);
    ASSERT_TRUE(got.ok()) << c.encoded;
    EXPECT_EQ(*got, c.encoded);
  }
}

TEST(DomainToAscii, ConvertsEachNonAsciiLabelAfterMapping) {
  struct Case {
    std::string_view host;
    std::string_view ascii;
  };
  const Case cases[] = {
      {"面板.中国", "xn--msvw97h.xn--fiqs8s"},
      {"面板。中国", "xn--msvw97h.xn--fiqs8s"},          // ideographic full stop
      {"Panel.面板.COM", "panel.xn--msvw97h.com"},      // ASCII labels lower-cased, kept
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},               // a Latin-1 capital
      {"ｐａｎｅｌ．面板．ｃｏｍ", "panel.xn--msvw97h.com"},  // fullwidth forms
      {"ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai"},             // Cyrillic capitals
      {"already.xn--msvw97h.com", "already.xn--msvw97h.com"},
  };
  for (const auto& c : cases) {
    auto got = domain_to_ascii(c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error();
    EXPECT_EQ(*got, c.ascii) << c.host;
  }
}

TEST(DomainToAscii, SaysWhyANameHasNoAsciiForm) {
  struct Case {
    std::string_view host;
    std::string_view error;
  };
  const Case cases[] = {
      {"面\u3000板.com", "含有不能用于主机名的字符 U+3000"},
      {"面 板.com", "含有不能用于主机名的字符 U+0020"},
      {"面板\xc2\x85.com", "含有不能用于主机名的字符 U+0085"},
      {"面板\xef\xbf\xbd.com", "含有不能用于主机名的字符 U+FFFD"},
      {"面板\xee\x80\x80.com", "含有不能用于主机名的字符 U+E000"},
      {"面板\xff.com", "不是有效的 UTF-8 文本"},
      {"a.xn--面板.com", "第 2 段以 xn-- 开头，却含有非 ASCII 字符"},
      {"一严乊乯五亹仞伃伨位佲侗侼信倆倫偐偵傚傿僤儉儮兓典冝凂凧刌刱剖剻.cn", "第 1 段转换后为 78 个字符，超过 63 个"},
  };
  for (const auto& c : cases) {
    auto got = domain_to_ascii(c.host);
    ASSERT_FALSE(got.ok()) << c.host;
    EXPECT_EQ(got.error(), c.error) << c.host;
  }
}

TEST(WithAsciiHost, RewritesOnlyTheHostName) {
  struct Case {
    std::string_view url;
    std::string_view sent;
  };
  const Case cases[] = {
      {"https://面板.中国/api/v1/面板?q=面板#面板", "https://xn--msvw97h.xn--fiqs8s/api/v1/面板?q=面板#面板"},
      {"http://user:pw@面板.com:8443/x", "http://user:pw@xn--msvw97h.com:8443/x"},
      {"https://panel.example/面板", "https://panel.example/面板"},
      {"http://[::1]:9097/proxies", "http://[::1]:9097/proxies"},
      {"https://面板.com", "https://xn--msvw97h.com"},
  };
  for (const auto& c : cases) {
    auto got = with_ascii_host(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.sent) << c.url;
  }
  EXPECT_FALSE(with_ascii_host("https://面\u3000板.com/").ok());
}

TEST(ParseHttpUrl, TakesInternationalHostNamesInTheirAsciiForm) {
  const auto url = parse_http_url("HTTPS://面板.中国/api/v1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "xn--msvw97h.xn--fiqs8s");
  EXPECT_EQ(url->href(), "https://xn--msvw97h.xn--fiqs8s/api/v1");
  // Percent-encoded UTF-8 is the same name.
  const auto encoded = parse_http_url("https://%E9%9D%A2%E6%9D%BF.com/");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->host, "xn--msvw97h.com");

  std::string why;
  EXPECT_FALSE(parse_http_url("https://面\u3000板.com/", nullptr, &why).has_value());
  EXPECT_EQ(why, "主机名 \"面\u3000板.com\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+3000");
  // Other faults keep their plain refusal: no reason is made up for them.
  why.clear();
  EXPECT_FALSE(parse_http_url("https://exa mple.com/", nullptr, &why).has_value());
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace zarn::net
