#include "net/idna.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "net/http_client.hpp"
#include "net/test_http_server.hpp"
#include "net/url.hpp"
#include "text/utf8.hpp"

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

// The answers of UTS #46 (non-transitional, as browsers give them).
TEST(DomainToAscii, GivesWhatTheStandardGives) {
  struct Case {
    std::string_view host;
    std::string_view ascii;
  };
  const Case cases[] = {
      {"ŁÓDŹ.pl", "xn--d-uga0v4h.pl"},            // capitals beyond Latin-1
      {"a\u00ADb.com", "ab.com"},                 // soft hyphen: ignored
      {"面\u200B板.com", "xn--msvw97h.com"},       // zero-width space: ignored
      {"面板\uFE0F.com", "xn--msvw97h.com"},       // variation selector: ignored
      {"Ⅻ.com", "xii.com"},                       // a numeral mapped to letters
      {"straße.de", "xn--strae-oqa.de"},          // ß kept (non-transitional)
      {"ẞ.de", "ss.de"},                          // its capital maps to "ss"
      {"ΣΊΣΥΦΟΣ.gr", "xn--kxa6akbbkh.gr"},
      {"日本語。ＪＰ", "xn--wgv71a119e.jp"},
      {"㎏.com", "kg.com"},
      {"ǅ.com", "xn--d-toa.com"},                 // one character mapped to two
      {"ﬁ.com", "fi.com"},
      {"ⓐⓑ.com", "ab.com"},
      {"한국.kr", "xn--3e0b707e.kr"},
      {"ไทย.th", "xn--o3cw4h.th"},
      {"भारत.in", "xn--h2brj9c.in"},               // a vowel sign after a letter
      {"Å.com", "xn--5ca.com"},                   // the Angstrom sign maps to Å
      {"ab--面板", "xn--ab---3v1ix56v"},              // hyphens are not checked
      {"-面板-.com", "xn-----cu8d946o.com"},
      {"面板..com.", "xn--msvw97h..com."},         // empty labels kept
  };
  for (const auto& c : cases) {
    auto got = domain_to_ascii(c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error();
    EXPECT_EQ(*got, c.ascii) << c.host;
  }
}

TEST(DomainToAscii, RefusesWhatItsTableCantAnswerExactly) {
  struct Case {
    std::string_view host;
    std::string_view error;
  };
  const Case cases[] = {
      // Would map to a letter and a combining mark: needs normalisation.
      {"İstanbul.com", "含有不能用于主机名的字符 U+0130"},
      {"e\u0301.com", "含有不能用于主机名的字符 U+0301"},
      // Fullwidth forms that map to URL separators.
      {"good.example＠evil.example", "含有不能用于主机名的字符 U+FF20"},
      {"panel.example：8080", "含有不能用于主机名的字符 U+FF1A"},
      {"panel.example／evil", "含有不能用于主机名的字符 U+FF0F"},
      {"面板%41.com", "含有不能用于主机名的字符 U+0025"},
      // Right-to-left scripts and joiners need checks the table leaves out.
      {"שלום.il", "含有不能用于主机名的字符 U+05E9"},
      {"a\u200Db.com", "含有不能用于主机名的字符 U+200D"},
      {"\u093Eभ.in", "第 1 段以组合符号 U+093E 开头"},
      {"x.\u00AD\u093E.in", "第 2 段以组合符号 U+093E 开头"},
      {"\uF900.com", "含有不能用于主机名的字符 U+F900"},  // a compatibility ideograph
  };
  for (const auto& c : cases) {
    auto got = domain_to_ascii(c.host);
    ASSERT_FALSE(got.ok()) << c.host << " gave " << *got;
    EXPECT_EQ(got.error(), c.error) << c.host;
  }
}

TEST(DomainToAscii, ChecksLengthsBeforeConverting) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // 57 characters fit 63 octets; 58 don't; past 59 the count alone refuses.
  auto fits = domain_to_ascii(repeat("é", 57) + ".com");
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->size(), 63u + 4u);
  EXPECT_EQ(domain_to_ascii(repeat("é", 58)).error(), "第 1 段转换后为 64 个字符，超过 63 个");
  EXPECT_EQ(domain_to_ascii(repeat("é", 59)).error(), "第 1 段转换后为 65 个字符，超过 63 个");
  EXPECT_EQ(domain_to_ascii("a." + repeat("é", 60)).error(), "第 2 段有 60 个字符，转换后超过 63 个");
  // A label of 40,000 characters (each a new code point, Punycode's worst
  // case) and a text past the byte limit are refused by their length.
  std::string wide;
  for (char32_t c = 0x4E00; c < 0x4E00 + 40000; ++c) text::append_utf8(wide, c);
  EXPECT_EQ(domain_to_ascii(wide.substr(0, 341 * 3)).error(), "第 1 段有 341 个字符，转换后超过 63 个");
  EXPECT_EQ(domain_to_ascii(wide).error(), "长 120000 字节，超过 1024 字节");
  EXPECT_EQ(domain_to_ascii(repeat("\u00AD", 513)).error(), "长 1026 字节，超过 1024 字节");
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

// After the name's conversion curl reads the address again: what maps to a
// separator, or a text curl splits otherwise, never reaches another host.
TEST(WithAsciiHost, KeepsTheAuthorityOrRefuses) {
  struct Case {
    std::string_view url;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://good.example＠evil.example/x",
       "主机名 \"good.example＠evil.example\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+FF20"},
      {"http://u:p@good.example＠evil.example:81/x",
       "主机名 \"good.example＠evil.example\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+FF20"},
      {"http://面板.com：8080/x", "主机名 \"面板.com：8080\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+FF1A"},
      {"http://面板.com／evil.example/x",
       "主机名 \"面板.com／evil.example\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+FF0F"},
      {"http://a@b@面板.com/", "主机名换为 ASCII 形式后地址无法解析: "},
  };
  for (const auto& c : cases) {
    auto got = with_ascii_host(c.url);
    ASSERT_FALSE(got.ok()) << c.url << " gave " << *got;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.url << ": " << got.error();
  }
  // User, password and port stay as curl reads them.
  auto kept = with_ascii_host("http://u:p@面板.com:0081/x");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, "http://u:p@xn--msvw97h.com:0081/x");
}

// Every fetch goes through that check: the name after a fullwidth "@" is
// never contacted, and the refusal quotes at most 200 characters of it.
TEST(WithAsciiHost, GuardsEveryFetch) {
  testing_support::TestHttpServer server([](const testing_support::RecordedRequest&,
                                            testing_support::TestConnection& c) {
    c.send(testing_support::http_reply(200, "ok"));
  });
  net::HttpRequest req;
  req.url = "http://panel.test＠127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto got = http_fetch(ProxyPolicy{}, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "请求 " + req.url + " 失败: 主机名 \"panel.test＠127.0.0.1\" 无法转换为 ASCII 形式: " +
                             "含有不能用于主机名的字符 U+FF20");
  EXPECT_EQ(server.connections(), 0);

  req.url = "http://" + std::string(300, 'a') + "面\u3000板.com/" + std::string(300, 'p');
  got = http_fetch(ProxyPolicy{}, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "请求 " + req.url.substr(0, 199) + "… 失败: 主机名 \"" + std::string(199, 'a') +
                             "…\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+3000");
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
  // The name in the reason is cut to 200 characters.
  why.clear();
  std::string long_name = "面\u3000";
  for (int i = 0; i < 300; ++i) long_name += "板";
  EXPECT_FALSE(parse_http_url("https://" + long_name + ".com/", nullptr, &why).has_value());
  std::string shown = "面\u3000";
  for (int i = 0; i < 197; ++i) shown += "板";
  EXPECT_EQ(why, "主机名 \"" + shown + "…\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+3000");
  // Other faults keep their plain refusal: no reason is made up for them.
  why.clear();
  EXPECT_FALSE(parse_http_url("https://exa mple.com/", nullptr, &why).has_value());
  EXPECT_EQ(why, "");
}

// Not a check by itself: the reference check (tests/unit/net/check_idna.py,
// CTest "idna_check") runs it with ZARN_IDNA_PROBES naming a file of host
// names, one a line, and ZARN_IDNA_OUT a file to write the answers to, one
// a line: "+" and the ASCII form, or "-" and the reason. After the file's
// names come, for every code point beyond ASCII, "a<c>b" and "<c>" alone
// (their refusals without the reason).
TEST(IdnaReference, AnswersEachProbe) {
  const char* probes = std::getenv("ZARN_IDNA_PROBES");
  const char* out_path = std::getenv("ZARN_IDNA_OUT");
  if (probes == nullptr || out_path == nullptr) GTEST_SKIP() << "run by check_idna.py";
  std::ifstream in(probes, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary);
  ASSERT_TRUE(in && out);
  auto answer = [&out](std::string_view host, bool why) {
    auto got = domain_to_ascii(host);
    out << (got.ok() ? "+" + *got : why ? "-" + got.error() : "-") << '\n';
  };
  std::size_t answered = 0;
  for (std::string host; std::getline(in, host); ++answered) answer(host, true);
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string alone;
    text::append_utf8(alone, c);
    answer("a" + alone + "b", false);
    answer(alone, false);
  }
  out.close();
  EXPECT_TRUE(out) << "writing " << out_path;
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace zarn::net
