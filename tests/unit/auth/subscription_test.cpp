/*
 * Tests how a subscription address becomes fetchable lines and how a fetched body is decoded.
 * append_flag_meta and subscription_lines build the URLs. rewrite_controller_port moves a local
 * external-controller from 9090 to 9097, and decode_line_body yields YAML text or nothing. A live
 * test server checks that a line whose host has no ASCII form is never fetched.
 * download_subscription refuses an account that is not signed in or has no token.
 */
#include "auth/subscription.hpp"

#include <gtest/gtest.h>

#include "net/test_http_server.hpp"
#include "text/base64.hpp"

namespace zarn::auth {
namespace {

TEST(Subscription, FlagMeta) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{" https://s.test/sub?token=x ", "https://s.test/sub?token=x&flag=meta"},
               {"https://s.test/sub", "https://s.test/sub?flag=meta"},
               {"https://s.test/sub?flag=clash", "https://s.test/sub?flag=clash"},
               {"https://s.test/sub?xflag=1", "https://s.test/sub?xflag=1"}};
  // Input is trimmed. A URL with a query gets &flag=meta, one without gets ?flag=meta, and a query
  // already holding flag=, even inside xflag, is left unchanged.
  for (const auto& c : cases) EXPECT_EQ(append_flag_meta(c.in), c.out) << c.in;
}

// Expected copies from Node's URL with the scheme, host and port setters.
TEST(Subscription, LineList) {
  using Lines = std::vector<std::string>;
  // The panel-host line comes first, putting the API URL's scheme, host and port on the
  // subscription's path and query; the port is dropped when the API URL has none. Equal hosts give
  // one line, and the panel line is lowercase where the original is not. An unusable API URL, or a
  // host that is not valid UTF-8, leaves only the original, and an internationalised host is
  // converted to its ASCII form.
  struct Case {
    const char* sub;
    const char* api;
    Lines lines;
  } cases[] = {
      {"https://sub.test:8443/api/v1/client/subscribe?token=T", "https://panel-a.test/api/v1",
       {"https://panel-a.test/api/v1/client/subscribe?token=T&flag=meta",
        "https://sub.test:8443/api/v1/client/subscribe?token=T&flag=meta"}},
      {"https://sub.test/s?token=T", "http://panel-a.test:8080/api/v1",
       {"http://panel-a.test:8080/s?token=T&flag=meta", "https://sub.test/s?token=T&flag=meta"}},
      {"https://panel-a.test/s?token=T", "https://panel-a.test/api/v1", {"https://panel-a.test/s?token=T&flag=meta"}},
      {"https://PANEL-A.test/s?token=T", "https://panel-a.test/api/v1",
       {"https://panel-a.test/s?token=T&flag=meta", "https://PANEL-A.test/s?token=T&flag=meta"}},
      {"https://sub.test/s", "not a url", {"https://sub.test/s?flag=meta"}},
      {"https://sub.test/s", "", {"https://sub.test/s?flag=meta"}},
      {"https://sub.test/s", "https://b\xC3\xBC" "cher.test/api/v1",
       {"https://xn--bcher-kva.test/s?flag=meta", "https://sub.test/s?flag=meta"}},
      {"https://sub.test/s", "https://b\xFF" "cher.test/api/v1", {"https://sub.test/s?flag=meta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(subscription_lines(c.sub, c.api), c.lines) << c.sub << " " << c.api;
}

TEST(Subscription, ControllerRewrite) {
  EXPECT_EQ(rewrite_controller_port("external-controller: '127.0.0.1:9090'\nx\nexternal-controller: '127.0.0.1:9090'"),
            "external-controller: 127.0.0.1:9097\nx\nexternal-controller: 127.0.0.1:9097");
  EXPECT_EQ(rewrite_controller_port("external-controller: \"127.0.0.1:9090\""), "external-controller: 127.0.0.1:9097");
  EXPECT_EQ(rewrite_controller_port("external-controller: 127.0.0.1:9090"), "external-controller: 127.0.0.1:9097");
  for (const char* kept : {"external-controller:  127.0.0.1:9090", "external-controller: 0.0.0.0:9090"}) {
    EXPECT_EQ(rewrite_controller_port(kept), kept);
  }
}

TEST(Subscription, LineBodies) {
  const std::string yaml = "proxies:\n- name: a";
  // A leading byte-order mark and a final newline are removed, and a body Base64-encoded twice is
  // unwrapped; HTML and whitespace-only bodies give nothing.
  EXPECT_EQ(decode_line_body("\xEF\xBB\xBF" + yaml + "\n", {}, ""), yaml);
  EXPECT_EQ(decode_line_body(text::base64_encode(text::base64_encode(yaml)), {}, ""), yaml);
  EXPECT_EQ(decode_line_body("<html>nothing</html>", {}, ""), std::nullopt);
  EXPECT_EQ(decode_line_body("   ", {"s"}, "u"), std::nullopt);
  // Invalid bytes are read as U+FFFD, so the stored text reads back later.
  EXPECT_EQ(decode_line_body("proxies:\n- name: \xff", {}, ""), std::optional<std::string>("proxies:\n- name: \xEF\xBF\xBD"));
}

// A line is checked as a panel address is: a fullwidth "@" in its host must
// not send the request to the name after it.
TEST(Subscription, LinesWhoseHostHasNoAsciiFormAreNotFetched) {
  testing_support::TestHttpServer server([](const testing_support::RecordedRequest&,
                                            testing_support::TestConnection& c) {
    c.send(testing_support::http_reply(200, "proxies: []\n"));
  });
  AuthService s;
  const std::string port = std::to_string(server.port());
  // The fullwidth sign makes the whole host unusable, so no connection is made and the
  // all-lines-failed error is returned.
  auto got = fetch_subscription_content(s, "http://panel.test＠127.0.0.1:" + port + "/s?token=T", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "全部订阅线路拉取均超时或失败");
  EXPECT_EQ(server.connections(), 0);
  // The same line with an ASCII "@" names that host itself, and is fetched.
  auto plain = fetch_subscription_content(s, "http://panel.test@127.0.0.1:" + port + "/s?token=T", "", "");
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Exactly one request reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Subscription, DownloadNeedsASignedInAccount) {
  AuthService s;
  AuthAccountState account;
  // A default account and a signed-in one without a token get the same refusal.
  EXPECT_EQ(download_subscription(s, account).error(), "未登录或 Token 失效，请先登录");
  account.logged_in = true;
  account.api_url = "https://p.test/api/v1";
  EXPECT_EQ(download_subscription(s, account).error(), "未登录或 Token 失效，请先登录");
}

}  // namespace
}  // namespace zarn::auth
