#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/test_http_server.hpp"
#include "support/files.hpp"
#include "sys/process.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using testing_support::http_reply;
using testing_support::RecordedRequest;
using testing_support::TestConnection;
using testing_support::TestHttpServer;

const ProxyPolicy kDirect{};

using testing_support::has;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Answers every request with its own method, target and body.
void echo(const RecordedRequest& req, TestConnection& c) {
  c.send(http_reply(200, req.method + " " + req.target + " " + req.body, "X-Reply: Yes\r\n"));
}

TEST(HttpFetch, ReturnsStatusBodyAndLowerCasedHeaders) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send("HTTP/1.1 404 Not Found\r\nX-Mixed-Case:  v1 \r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  });
  HttpRequest req = get(server.url("/a?b=1"));
  req.timeout = std::chrono::hours(24 * 365);  // more milliseconds than a 32-bit long holds
  auto r = http_fetch(kDirect, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);  // a status is an answer, not a failure
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->header("x-mixed-case"), "v1");
  EXPECT_EQ(r->header("absent"), "");
  EXPECT_EQ(r->content_length, 4u);
  EXPECT_EQ(r->effective_url, server.url("/a?b=1"));
}

TEST(HttpFetch, SendsMethodBodyAndOnlyTheGivenHeaders) {
  TestHttpServer server(echo);
  struct Case {
    std::string method;
    std::string body;
    std::string expect_body;  // what reaches the server
  } cases[] = {
      {"GET", "ignored", ""},
      {"POST", "a=1&b=2", "a=1&b=2"},
      {"PUT", "{\"name\":\"n\"}", "{\"name\":\"n\"}"},
      {"PATCH", "p", "p"},
      {"DELETE", "ignored", ""},
      {"POST", "", ""},
  };
  for (const auto& c : cases) {
    HttpRequest req = get(server.url("/m"));
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"User-Agent", "Tester/1"}, {"Authorization", "tok en"}, {"X-Empty", ""}};
    auto r = http_fetch(kDirect, req);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
    EXPECT_EQ(r->body, c.method + " /m " + c.expect_body);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& req : seen) {
    EXPECT_EQ(req.header("user-agent"), "Tester/1");
    EXPECT_EQ(req.header("authorization"), "tok en");
    EXPECT_TRUE(req.has_header("x-empty"));
    EXPECT_FALSE(req.has_header("content-type")) << req.method;
    EXPECT_FALSE(req.has_header("expect")) << req.method;
  }
  EXPECT_EQ(seen[1].header("content-length"), "7");
  EXPECT_EQ(seen[5].header("content-length"), "0");
}

TEST(HttpFetch, HeadReadsNoBody) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\nConnection: close\r\n\r\n");
  });
  HttpRequest req = get(server.url());
  req.method = "HEAD";
  auto r = http_fetch(kDirect, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 12345u);
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpFetch, RefusesLineBreaksInHeadersWithoutSending) {
  TestHttpServer server(echo);
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "v\r\nInjected: 1"}, {"X-A", "v\n"}, {"X-A", "v\r"}, {"X-A\r\nInjected", "v"},
      {"X-A", std::string("v\0w", 3)},
  };
  for (const auto& h : bad) {
    HttpRequest req = get(server.url());
    req.headers = {h};
    auto r = http_fetch(kDirect, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请求 " + server.url() + " 失败: 请求头含有换行符");
  }
  HttpRequest bad_method = get(server.url());
  bad_method.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(http_fetch(kDirect, bad_method).ok());
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpFetch, HttpsOnlyRefusesPlainHttpWithoutSending) {
  TestHttpServer server(echo);
  HttpRequest req = get(server.url("/x"));
  req.https_only = true;
  auto r = http_fetch(kDirect, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "请求 " + server.url("/x") + " 失败: 只允许 https 地址");
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpFetch, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(http_fetch(kDirect, get(url)).ok()) << url;
  }
}

TEST(HttpFetch, WholeRequestTimeOut) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");  // then nothing more
    c.pause(5s);
  });
  HttpRequest req = get(server.url("/slow"));
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = http_fetch(kDirect, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("请求 " + server.url("/slow") + " 失败: ", 0), 0u) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HttpFetch, BodyCap) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send(http_reply(200, std::string(100000, 'x')));
  });
  for (std::size_t cap : {99999u, 1u, 0u}) {
    HttpRequest req = get(server.url());
    req.max_body = cap;
    auto r = http_fetch(kDirect, req);
    ASSERT_FALSE(r.ok()) << cap;
    EXPECT_EQ(r.error(), "请求 " + server.url() + " 失败: 响应体超过 " + std::to_string(cap) + " 字节");
  }
  HttpRequest exact = get(server.url());
  exact.max_body = 100000;
  auto r = http_fetch(kDirect, exact);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body.size(), 100000u);
}

TEST(HttpFetch, SinkGetsEveryByteAndIgnoresTheCap) {
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  TestHttpServer server([&](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, payload)); });
  std::string got;
  HttpRequest req = get(server.url());
  req.max_body = 10;
  req.sink = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto r = http_fetch(kDirect, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(got, payload);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->content_length, payload.size());
}

TEST(HttpFetch, SinkRefusalAbortsTheTransfer) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
    const std::string block(65536, 'z');
    while (c.send(block)) {
    }
  });
  int calls = 0;
  HttpRequest req = get(server.url());
  req.sink = [&](std::string_view) { return ++calls < 2; };
  auto r = http_fetch(kDirect, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "请求 " + server.url() + " 失败: 接收方中止了传输");
  EXPECT_EQ(calls, 2);
}

TEST(HttpFetch, SinkExceptionReachesTheCaller) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, "body")); });
  HttpRequest req = get(server.url());
  req.sink = [](std::string_view) -> bool { throw std::runtime_error("sink broke"); };
  EXPECT_THROW((void)http_fetch(kDirect, req), std::runtime_error);
}

TEST(HttpFetch, HeadersOnlyStopsAfterTheHead) {
  // The body never comes: only a reader that stops at the head returns.
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/moved") {
      c.send(http_reply(302, "", "Location: /file\r\n"));
      return;
    }
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\nContent-Range: bytes 0-0/99\r\n\r\n");
    c.pause(5s);
  });
  for (const char* path : {"/file", "/moved"}) {
    HttpRequest req = get(server.url(path));
    req.headers_only = true;
    req.max_redirects = 5;
    req.timeout = 4s;
    const auto start = std::chrono::steady_clock::now();
    auto r = http_fetch(kDirect, req);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->header("content-range"), "bytes 0-0/99");
    EXPECT_EQ(r->content_length, 1u);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->effective_url, server.url("/file"));
  }
}

TEST(HttpFetch, RedirectsFollowedOnlyWhenAllowed) {
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/loop") {
      c.send(http_reply(302, "", "Location: /loop\r\n"));
    } else if (req.target == "/start") {
      c.send(http_reply(301, "moved", "Location: /next\r\nX-Hop: 1\r\n"));
    } else if (req.target == "/next") {
      c.send(http_reply(307, "", "Location: /final\r\n"));
    } else {
      c.send(http_reply(200, "final body"));
    }
  });
  HttpRequest req = get(server.url("/start"));
  auto stay = http_fetch(kDirect, req);
  ASSERT_TRUE(stay.ok()) << stay.error();
  EXPECT_EQ(stay->status, 301);
  EXPECT_EQ(stay->body, "moved");
  EXPECT_EQ(stay->header("location"), "/next");

  req.max_redirects = 2;
  auto follow = http_fetch(kDirect, req);
  ASSERT_TRUE(follow.ok()) << follow.error();
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "final body");
  EXPECT_EQ(follow->header("x-hop"), "");  // only the final response's head
  EXPECT_EQ(follow->effective_url, server.url("/final"));

  req.max_redirects = 1;
  EXPECT_FALSE(http_fetch(kDirect, req).ok());
  req.url = server.url("/loop");
  req.max_redirects = 5;
  EXPECT_FALSE(http_fetch(kDirect, req).ok());
}

TEST(HttpFetch, FailureTextMasksCredentials) {
  // Port 1 on loopback refuses the connection.
  auto r = http_fetch(kDirect, get("http://admin:s3cret@127.0.0.1:1/path"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("请求 http://***@127.0.0.1:1/path 失败: ", 0), 0u) << r.error();
  EXPECT_FALSE(has(r.error(), "s3cret"));
  EXPECT_FALSE(has(r.error(), "admin"));
}

// Proxy tests: the proxy stand-in answers every request itself, so a
// request that reached it is recognisable by its reply and its target.
class HttpProxy : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                          "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
  }
  static void proxy_reply(const RecordedRequest& req, TestConnection& c) {
    if (req.method == "CONNECT") {
      c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.send(http_reply(200, "via proxy"));
    }
  }
  // 0.0.0.0 reaches this host without being a loopback name.
  std::string this_host(std::string_view path) const {
    return "http://0.0.0.0:" + std::to_string(target.port()) + std::string(path);
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy.port()); }

  TestHttpServer proxy{proxy_reply};
  TestHttpServer target{[](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, "direct")); }};
};

TEST_F(HttpProxy, ExplicitProxyCarriesTheRequest) {
  const ProxyPolicy policy{ProxyPolicy::Kind::kExplicit, proxy_url()};
  auto r = http_fetch(policy, get("http://panel.example.test/api/v1/x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://panel.example.test/api/v1/x");
}

TEST_F(HttpProxy, LoopbackNeverUsesAProxy) {
  setenv("HTTP_PROXY", proxy_url().c_str(), 1);
  setenv("ALL_PROXY", proxy_url().c_str(), 1);
  const std::string port = std::to_string(target.port());
  for (const ProxyPolicy& policy : {ProxyPolicy{ProxyPolicy::Kind::kExplicit, proxy_url()},
                                    ProxyPolicy{ProxyPolicy::Kind::kEnvironment, ""}}) {
    for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/"}) {
      auto r = http_fetch(policy, get(url));
      ASSERT_TRUE(r.ok()) << url << ": " << r.error();
      EXPECT_EQ(r->body, "direct") << url;
    }
    // Nothing listens there: the refusal shows a direct connection was tried.
    auto r = http_fetch(policy, get("http://127.9.8.7:" + port + "/"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(has(r.error(), "127.9.8.7 port")) << r.error();
  }
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(HttpProxy, NoPolicyIgnoresTheEnvironment) {
  for (const char* v : kVars) {
    if (std::string_view(v).find("o_proxy") == std::string_view::npos &&
        std::string_view(v).find("O_PROXY") == std::string_view::npos) {
      setenv(v, proxy_url().c_str(), 1);
    }
  }
  auto r = http_fetch(kDirect, get(this_host("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(HttpProxy, EnvironmentVariablesInBothCases) {
  const ProxyPolicy env{ProxyPolicy::Kind::kEnvironment, ""};
  struct Case {
    const char* var;
    bool https;
  } cases[] = {
      {"HTTP_PROXY", false}, {"http_proxy", false}, {"ALL_PROXY", false}, {"all_proxy", false},
      {"HTTPS_PROXY", true}, {"https_proxy", true}, {"ALL_PROXY", true},  {"all_proxy", true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SetUp();
    setenv(c.var, proxy_url().c_str(), 1);
    // A blank variable counts as unset, whatever its case.
    for (const char* blank : {"HTTP_PROXY", "HTTPS_PROXY"}) {
      if (std::string_view(blank) != c.var) setenv(blank, " ", 0);
    }
    const std::string url = c.https ? "https://release.example.test/latest" : "http://release.example.test/x";
    auto r = http_fetch(env, get(url));
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), ++expected) << c.var << " " << url;
    if (c.https) {
      EXPECT_FALSE(r.ok());  // the stand-in refuses the tunnel
      EXPECT_EQ(seen.back().method, "CONNECT") << c.var;
      EXPECT_EQ(seen.back().target, "release.example.test:443") << c.var;
    } else {
      ASSERT_TRUE(r.ok()) << c.var << ": " << r.error();
      EXPECT_EQ(seen.back().target, url) << c.var;
    }
  }
  // An https proxy variable does not serve plain http, and the reverse.
  SetUp();
  setenv("HTTPS_PROXY", proxy_url().c_str(), 1);
  auto r = http_fetch(env, get(this_host("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "direct");
}

TEST_F(HttpProxy, NoProxyListIsHonoured) {
  const ProxyPolicy env{ProxyPolicy::Kind::kEnvironment, ""};
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    for (const char* list : {"0.0.0.0", "example.test, 0.0.0.0", "*"}) {
      SetUp();
      setenv("http_proxy", proxy_url().c_str(), 1);
      setenv(var, list, 1);
      auto r = http_fetch(env, get(this_host("/")));
      ASSERT_TRUE(r.ok()) << var << "=" << list << ": " << r.error();
      EXPECT_EQ(r->body, "direct") << var << "=" << list;
    }
  }
  // A list that does not name the host leaves the proxy in use.
  SetUp();
  setenv("http_proxy", proxy_url().c_str(), 1);
  setenv("NO_PROXY", "example.test", 1);
  auto r = http_fetch(env, get(this_host("/")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(HttpFetchAll, ResultsInInputOrderWhileRunningTogether) {
  // Each handler waits (3 s at most) until all three requests have arrived,
  // then earlier requests answer later, so completion order is the reverse.
  std::atomic<int> arrived{0};
  TestHttpServer server([&](const RecordedRequest& req, TestConnection& c) {
    ++arrived;
    for (int i = 0; i < 300 && arrived < 3; ++i) c.pause(10ms);
    c.pause(std::chrono::milliseconds(req.target == "/0" ? 400 : req.target == "/1" ? 200 : 0));
    c.send(http_reply(200, "body" + req.target));
  });
  std::vector<HttpRequest> reqs;
  for (const char* path : {"/0", "/1", "/bad", "/3"}) reqs.push_back(get(server.url(path)));
  reqs[2].headers = {{"X-Bad", "a\nb"}};
  auto results = http_fetch_all(kDirect, reqs);
  ASSERT_EQ(results.size(), 4u);
  for (int i : {0, 1, 3}) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error();
    EXPECT_EQ(results[i]->body, "body/" + std::to_string(i));
  }
  ASSERT_FALSE(results[2].ok());
  EXPECT_EQ(results[2].error(), "请求 " + server.url("/bad") + " 失败: 请求头含有换行符");
  EXPECT_EQ(server.peak_in_flight(), 3);
  EXPECT_TRUE(http_fetch_all(kDirect, {}).empty());
}

TEST(HttpFetchAll, EachRequestKeepsItsOwnLimits) {
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/hang") c.pause(5s);
    c.send(http_reply(200, std::string(1000, 'y')));
  });
  std::vector<HttpRequest> reqs{get(server.url("/capped")), get(server.url("/hang")), get(server.url("/ok"))};
  reqs[0].max_body = 10;
  reqs[1].timeout = 200ms;
  auto results = http_fetch_all(kDirect, reqs);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].ok());
  EXPECT_TRUE(has(results[0].error(), "响应体超过 10 字节"));
  EXPECT_FALSE(results[1].ok());
  ASSERT_TRUE(results[2].ok()) << results[2].error();
  EXPECT_EQ(results[2]->body.size(), 1000u);
}

TEST(HttpFetchAll, BoundedInFlightStartsEachNextAsOneEnds) {
  // Counted inside the handler, before the reply goes out: the client can
  // only start the next request once a reply has arrived, so the count is
  // exact (the server's own count ends after the reply is written).
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  TestHttpServer server([&](const RecordedRequest& req, TestConnection& c) {
    const int now = ++active;
    int seen = peak;
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    c.pause(400ms);
    --active;
    c.send(http_reply(200, req.target));
  });
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 16; ++i) reqs.push_back(get(server.url("/" + std::to_string(i))));
  // Eight rounds of 400 ms take longer than any one time-out: a time-out
  // counts from the request's own start, not from the batch's. Each request
  // still has 2.1 s to spare, so a loaded machine's pauses don't end one.
  for (auto& r : reqs) r.timeout = 2500ms;
  auto results = http_fetch_all(kDirect, reqs, 2);
  ASSERT_EQ(results.size(), 16u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error();
    EXPECT_EQ(results[i]->body, "/" + std::to_string(i));
  }
  EXPECT_EQ(peak.load(), 2);
}

TEST(HttpFetchAll, ACancelEndsTheBatchAndStartsNothingMore) {
  TestHttpServer server([&](const RecordedRequest& req, TestConnection& c) {
    c.pause(60s);
    c.send(http_reply(200, req.target));
  });
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 6; ++i) reqs.push_back(get(server.url("/" + std::to_string(i))));
  for (auto& r : reqs) r.timeout = 60s;
  zarn::sys::CancelFlag cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto results = http_fetch_all(kDirect, reqs, 2, &cancel);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // each is held 60 s
  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpFetch, PathAsIsKeepsDotSegments) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, "")); });
  HttpRequest req = get(server.url("/proxies/.."));
  ASSERT_TRUE(http_fetch(kDirect, req).ok());
  req.path_as_is = true;
  ASSERT_TRUE(http_fetch(kDirect, req).ok());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[1].target, "/proxies/..");
}

TEST(CheckProxyUrl, AcceptsProxyAddressesOnly) {
  for (const char* ok : {"http://127.0.0.1:7890", "127.0.0.1:7890", "socks5h://user:pw@proxy.lan:1080",
                         "https://proxy.example.test/", "SOCKS5://[::1]:1080"}) {
    EXPECT_TRUE(check_proxy_url(ok).ok()) << ok;
  }
  for (const char* bad : {"", "http://", "ftp://proxy:21", "file:///tmp/x", "http://a b:1", "http://host:99999"}) {
    auto r = check_proxy_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
}

TEST(HttpFetch, EndlessResponseHeadIsCutOff) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.send("HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (c.send(line)) {
    }
  });
  HttpRequest req = get(server.url());
  req.timeout = 5s;
  auto r = http_fetch(kDirect, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "请求 " + server.url() + " 失败: 响应头过大");
}

TEST(HttpRace, FirstAcceptedAnswerWinsAndTheRestAreDropped) {
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/hang") c.pause(5s);
    if (req.target == "/late") c.pause(300ms);
    c.send(http_reply(req.target == "/refused" ? 500 : 200, "from " + req.target));
  });
  std::vector<HttpRequest> reqs{get(server.url("/hang")), get(server.url("/refused")), get("http://127.0.0.1:1/"),
                                get(server.url("/late"))};
  std::vector<std::size_t> offered;
  const auto start = std::chrono::steady_clock::now();
  auto won = http_race(
      kDirect, reqs,
      [&](std::size_t i, const HttpResponse& r) {
        offered.push_back(i);
        return r.status == 200;
      },
      4s);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->first, 3u);
  EXPECT_EQ(won->second.body, "from /late");
  EXPECT_EQ(offered, (std::vector<std::size_t>{1, 3}));  // failures never reach `accept`
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpRaceLanes, StepsRunInOrderAndTheFirstAcceptedWins) {
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/hang") c.pause(5s);
    c.send(http_reply(req.target.starts_with("/bad") ? 404 : 200, "from " + req.target));
  });
  const std::vector<std::vector<HttpRequest>> lanes = {
      {get(server.url("/hang"))},
      {get(server.url("/bad1")), get("http://127.0.0.1:1/"), get(server.url("/good"))},
  };
  std::vector<std::pair<std::size_t, std::size_t>> offered;
  const auto start = std::chrono::steady_clock::now();
  auto won = http_race_lanes(
      kDirect, lanes,
      [&](std::size_t lane, std::size_t step, const HttpResponse& r) {
        offered.emplace_back(lane, step);
        return r.status == 200;
      },
      4s, 16);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->lane, 1u);
  EXPECT_EQ(won->step, 2u);
  EXPECT_EQ(won->response.body, "from /good");
  // Failures never reach `accept`; the refused step comes before the winner.
  EXPECT_EQ(offered, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {1, 2}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the hanging lane was dropped
}

TEST(HttpRaceLanes, InFlightCapDeadlineAndExhaustion) {
  // Counted before each reply is written (see BoundedInFlight… above).
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  TestHttpServer server([&](const RecordedRequest& req, TestConnection& c) {
    const int now = ++active;
    int seen = peak;
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    c.pause(req.target == "/slow" ? 3s : 50ms);
    --active;
    c.send(http_reply(404, "no"));
  });
  std::vector<std::vector<HttpRequest>> lanes;
  for (int i = 0; i < 5; ++i) lanes.push_back({get(server.url("/a")), get(server.url("/b"))});
  auto none = http_race_lanes(kDirect, lanes, [](std::size_t, std::size_t, const HttpResponse&) { return false; },
                              10s, 2);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(server.requests().size(), 10u);  // every step of every lane ran
  EXPECT_LE(peak.load(), 2);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_race_lanes(kDirect, {{get(server.url("/slow"))}},
                               [](std::size_t, std::size_t, const HttpResponse&) { return true; }, 200ms, 4)
                   .has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpRace, NothingWhenTheDeadlinePassesOrAllFail) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& c) {
    c.pause(5s);
    c.send(http_reply(200, "too late"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto none = http_race(kDirect, {get(server.url("/a")), get(server.url("/b"))},
                        [](std::size_t, const HttpResponse&) { return true; }, 300ms);
  EXPECT_FALSE(none.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto failed = http_race(kDirect, {get("http://127.0.0.1:1/"), get("gopher://127.0.0.1/")},
                          [](std::size_t, const HttpResponse&) { return true; }, 4s);
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(http_race(kDirect, {}, [](std::size_t, const HttpResponse&) { return true; }, 1s).has_value());
}

TEST(HttpFetch, OnHeadSeesTheFinalHeadBeforeAnyBodyByte) {
  TestHttpServer server([](const RecordedRequest& req, TestConnection& c) {
    if (req.target == "/moved") {
      c.send(http_reply(302, "", "Location: /file\r\n"));
    } else if (req.target == "/missing") {
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 999999999\r\n\r\n");
      const std::string block(65536, 'e');
      while (c.send(block)) {
      }
    } else {
      c.send(http_reply(200, "0123456789"));
    }
  });
  std::vector<std::string> events;
  HttpRequest req = get(server.url("/moved"));
  req.max_redirects = 3;
  req.sink = [&](std::string_view chunk) {
    events.push_back("chunk " + std::string(chunk));
    return true;
  };
  req.on_head = [&](const HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + std::to_string(head.content_length.value_or(0)) +
                     " " + head.effective_url);
    return head.status == 200;
  };
  auto r = http_fetch(kDirect, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 10 " + server.url("/file"), "chunk 0123456789"}));

  // Refusing the head stops the transfer: an endless error body is never read.
  events.clear();
  req.url = server.url("/missing");
  r = http_fetch(kDirect, req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->content_length, 999999999u);
  EXPECT_EQ(events, (std::vector<std::string>{"head 404 999999999 " + server.url("/missing")}));

  // No head, no call.
  events.clear();
  req.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(http_fetch(kDirect, req).ok());
  EXPECT_TRUE(events.empty());
}

TEST(HttpStatusText, StandardReasonOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {206, "206 Partial Content"}, {418, "418 I'm a teapot"},
      {504, "504 Gateway Timeout"}, {299, "299 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

// A TLS server whose certificate no system authority signed: the client
// must refuse it, also when only https is allowed.
class HttpTls : public testing_support::TempDirTest {
 protected:
  static sys::RunOptions within(std::chrono::milliseconds limit) {
    sys::RunOptions o;
    o.timeout = limit;
    return o;
  }
};

TEST_F(HttpTls, UntrustedCertificateIsRefused) {
  const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
  auto made = sys::run_argv({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert},
                            within(20s));
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  std::uint16_t port = 0;
  {  // a free port: the placeholder server closes it again when it goes
    TestHttpServer probe([](const RecordedRequest&, TestConnection&) {});
    port = probe.port();
  }
  std::thread server([&] {
    (void)sys::run_argv({"openssl", "s_server", "-quiet", "-naccept", "1", "-accept", std::to_string(port), "-key",
                         key, "-cert", cert, "-www"},
                        within(15s));
  });
  HttpRequest req = get("https://127.0.0.1:" + std::to_string(port) + "/");
  req.https_only = true;
  req.timeout = 5s;
  Result<HttpResponse> r = Error{"not tried"};
  for (int i = 0; i < 100; ++i) {  // until the server listens
    r = http_fetch(kDirect, req);
    if (r.ok() || !has(r.error(), "Couldn't connect")) break;
    std::this_thread::sleep_for(50ms);
  }
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(has(r.error(), "certificate")) << r.error();
}

}  // namespace
}  // namespace zarn::net
