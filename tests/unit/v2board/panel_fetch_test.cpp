// panel_fetch's redirect rules, against local servers.
#include <gtest/gtest.h>

#include "net/test_http_server.hpp"
#include "v2board/client.hpp"

namespace zarn::v2board {
namespace {

using testing_support::http_reply;
using testing_support::RecordedRequest;
using testing_support::TestConnection;
using testing_support::TestHttpServer;

// Default-constructed proxy policy, passed to every panel_fetch call below.
const net::ProxyPolicy kDirect{};

// Answers every request with 200 and what it saw.
void record(const RecordedRequest& req, TestConnection& c) { c.send(http_reply(200, req.method + " " + req.body)); }

// Handler that answers every request with the given status, an empty body and a Location header,
// 302 unless told otherwise.
TestHttpServer::Handler redirect_to(std::string location, int status = 302) {
  return [location, status](const RecordedRequest&, TestConnection& c) {
    c.send(http_reply(status, "", "Location: " + location + "\r\n"));
  };
}

// Each request carries an Authorization header, and a POST also carries a password body, so the
// tests can see which of these reach later hops.
net::HttpRequest request(std::string url, std::string method = "GET") {
  net::HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.headers = {{"Authorization", "TOKEN"}, {"Content-Type", "application/json"}};
  if (r.method == "POST") r.body = "{\"password\":\"p\"}";
  return r;
}

TEST(PanelFetch, AuthorizationStaysWithTheFirstOrigin) {
  TestHttpServer target(record);
  // Despite its name, this hop is a separate server on its own port.
  TestHttpServer same_origin_hop(redirect_to(target.url("/end")));
  TestHttpServer start(redirect_to(same_origin_hop.url("/hop")));
  auto r = panel_fetch(kDirect, request(start.url("/begin")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_FALSE(target.requests()[0].has_header("authorization"));  // another port: another origin

  // A relative Location stays on the same server. The 200 reply echoes the authorization header it
  // saw, so "TOKEN" in the body proves the header was resent.
  TestHttpServer self([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/first") {
      c.send(http_reply(307, "", "Location: /second\r\n"));
    } else {
      c.send(http_reply(200, req.header("authorization")));
    }
  });
  auto same = panel_fetch(kDirect, request(self.url("/first")));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->body, "TOKEN");
}

TEST(PanelFetch, LoginIsNeverResentToAnotherHost) {
  TestHttpServer other(record);
  // Same address, another host name: the password must not follow.
  std::string elsewhere = other.url("/login");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  TestHttpServer start(redirect_to(elsewhere, 307));
  auto r = panel_fetch(kDirect, request(start.url("/login"), "POST"), RedirectRule::kSameHostOnly);
  // Under kSameHostOnly, the different host name makes the fetch fail, and the other server is
  // never even connected to.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(other.connections(), 0);

  // The same host on another port is followed; a 302 turns the POST into a GET.
  TestHttpServer moved(redirect_to(other.url("/login"), 302));
  auto followed = panel_fetch(kDirect, request(moved.url("/login"), "POST"), RedirectRule::kSameHostOnly);
  ASSERT_TRUE(followed.ok()) << followed.error();
  // record answers with the method and body it saw. "GET " therefore shows the method changed and
  // the password body was dropped.
  EXPECT_EQ(followed->body, "GET ");
}

TEST(PanelFetch, RedirectLimitAndSchemes) {
  // Every request is redirected to /again, so the chain never ends by itself.
  TestHttpServer loop([](const RecordedRequest&, TestConnection& c) {
    c.send(http_reply(302, "", "Location: /again\r\n"));
  });
  auto r = panel_fetch(kDirect, request(loop.url("/start")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(loop.requests().size(), 6u);  // the first request and five redirects
  TestHttpServer ftp(redirect_to("ftp://127.0.0.1/x"));
  // A redirect to an ftp URL fails, and so does a request that starts with one.
  EXPECT_FALSE(panel_fetch(kDirect, request(ftp.url())).ok());
  EXPECT_FALSE(panel_fetch(kDirect, request("ftp://127.0.0.1/")).ok());
}

TEST(PanelFetch, OneTimeOutCoversEveryHop) {
  using namespace std::chrono_literals;
  // Each hop takes 150 ms; with 400 ms for the whole request the chain of
  // five redirects cannot finish.
  TestHttpServer slow([](const RecordedRequest&, TestConnection& c) {
    c.pause(150ms);
    c.send(http_reply(302, "", "Location: /next\r\n"));
  });
  net::HttpRequest req = request(slow.url("/start"));
  req.timeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = panel_fetch(kDirect, req);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Three hops take 3 × 150 = 450 ms, which is more than the 400 ms budget, so at most a third
  // request can arrive before the time runs out.
  EXPECT_LE(slow.requests().size(), 3u);
}

}  // namespace
}  // namespace zarn::v2board
