/*
 * Exercises the probe HTTP client against a local test server that acts as the forwarding
 * listener, so every request arrives in absolute form whatever host it names. Each test builds a
 * ProbeClient with make_probe_client, sends through probe_http_get or the POST helpers, and then
 * checks two things: the ProbeHttpReply fields (status, failed, timed_out, body, final_url,
 * location) and what the server recorded. The cases fix how refusals, timeouts, body caps,
 * redirects, header rules, the run deadline and cancellation map onto those fields and onto the
 * row built by probe_simple_reachability.
 */
#include "service_probe/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/test_http_server.hpp"
#include "service_probe/rules.hpp"

namespace zarn::service_probe {
namespace {

using testing_support::http_reply;
using testing_support::RecordedRequest;
using testing_support::TestConnection;
using testing_support::TestHttpServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The lab: the test server stands in for the core's listener, so every
// request arrives in absolute form and the handler answers for any host.
std::string proxy_address(const TestHttpServer& s) {
  // Only the port varies. The URLs handed to the probes name other hosts, which reach this server
  // only because it is given as the proxy address.
  return "http://127.0.0.1:" + std::to_string(s.port());
}

// Creates a client aimed at the test server with request timeout t and empty access values. A
// failed creation is recorded as a non-fatal test failure before the client is moved out of the
// result.
ProbeClient client_via(const TestHttpServer& s, std::uint64_t t) {
  auto c = make_probe_client(proxy_address(s), t, {});
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST(ProbeHttp, RefusedProxyIsFailedWithoutDelay) {
  // A port that was just free: nothing listens there.
  std::string address;
  {
    // The server is destroyed at the end of this block, so its port is closed by the time the
    // probe connects, and the handler never runs.
    TestHttpServer gone([](const RecordedRequest&, TestConnection&) {});
    address = proxy_address(gone);
  }
  auto c = make_probe_client(address, 2000, {});
  ASSERT_TRUE(c.ok());
  const auto r = probe_http_get(*c, "http://lab.test/", 2000, 16384);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.elapsed_ms, 0u);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.timed_out);
  // The reachability row maps the same refused connection to the word failed with delay 0, not to
  // timeout.
  const auto row = probe_simple_reachability("google", {}, "http://lab.test/", 2000, *c);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.delay, 0u);
}

TEST(ProbeHttp, RequestsLeaveOnlyThroughTheGivenListenerWithBrowserHeaders) {
  // Environment proxy settings must neither divert nor bypass the listener.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The environment variables point at a dead port and exempt every host. If the client honoured
  // them, the requests would go elsewhere or skip the listener, and the server would record fewer
  // than the two requests asserted below.
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) { c.send(http_reply(204, "")); });
  const auto client = client_via(s, 2000);
  const auto r = probe_http_get(client, "http://lab.test/generate_204", 2000, 16384);
  // This sends a second request to the same URL, which is why the server later holds two.
  const auto row = probe_simple_reachability("google", {"JP-01"}, "http://lab.test/generate_204", 2000, client);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.final_url, "http://lab.test/generate_204");
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The target is the full absolute URL because the server is addressed as a proxy, not as the
  // origin.
  EXPECT_EQ(reqs[0].target, "http://lab.test/generate_204");
  EXPECT_EQ(reqs[0].header("user-agent"), kProbeUserAgent);
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  EXPECT_EQ(row.status, "available");
  // A 204 reachability check gives no region, while the chain list is copied into the row
  // unchanged.
  EXPECT_EQ(row.region, "");
  EXPECT_EQ(row.chains, std::vector<std::string>{"JP-01"});
}

TEST(ProbeHttp, HeadLaterThanTheTimeoutIsATimeout) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) {
    // The 1500 ms pause comes before any byte and is far past the 300 ms timeout, so no status
    // line arrives: status stays 0 with both failed and timed_out set.
    c.pause(milliseconds(1500));
    c.send(http_reply(200, "late"));
  });
  const auto client = client_via(s, 300);
  const auto r = probe_http_get(client, "http://lab.test/", 300, 16384);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.status, 0);
  // The row turns the timeout into the word timeout and drops the delay to 0.
  const auto row = probe_simple_reachability("google", {}, "http://lab.test/", 300, client);
  EXPECT_EQ(row.status, "timeout");
  EXPECT_EQ(row.delay, 0u);
}

TEST(ProbeHttp, BodyIsCutAtTheCapOnACharacterBoundary) {
  // 16383 ASCII bytes, then a three-byte character cut by the cap.
  std::string page(16383, 'a');
  page += "\xE4\xB8\xAD";
  // A further 1 MiB of 'b' bytes lies wholly beyond the cap and must never appear in the body.
  page += std::string(1 << 20, 'b');
  TestHttpServer s([&](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, page)); });
  const auto r = probe_http_get(client_via(s, 2000), "http://lab.test/big", 2000, 16384);
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.body, std::string(16383, 'a') + "\xEF\xBF\xBD");
}

TEST(ProbeHttp, StalledBodyByPhaseAndTimeout) {
  // The head comes at once, then the body never ends.
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) {
    // Content-Length promises 100 bytes but only 3 follow. The server then holds the connection
    // for 3000 ms, longer than any case's timeout.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
    c.pause(milliseconds(3000));
  });
  struct Case {
    const char* what;
    std::uint64_t t;
    bool post;
    bool timed_out;
    std::uint16_t status;
  } cases[] = {
      // t below 1000: the body deadline (t after the head) ends the read
      // first, and a GET then drops the status it saw.
      {"get, short t", 300, false, true, 0},
      // t of 1000: the client's whole-request bound (t after the start)
      // comes first: a body error that keeps the status.
      {"get, t 1000", 1000, false, false, 200},
      // A POST body that outlives its deadline is a body error.
      {"post", 300, true, false, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh client per case picks up that case's t. Per ClientTimeoutsFollowTheRequestTimeout, t
    // 300 gives a 1000 ms whole-request bound, so the 300 ms body deadline fires first. With t
    // 1000 both bounds are 1000 ms, but the body deadline counts from the head while the whole
    // bound counts from the start, so the whole bound fires first.
    const auto client = client_via(s, k.t);
    const auto r = k.post ? probe_http_post_json(client, "http://lab.test/x", {}, json::Json::object(), k.t, 16384)
                          : probe_http_get(client, "http://lab.test/x", k.t, 16384);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.timed_out, k.timed_out);
    EXPECT_EQ(r.status, k.status);
    // A failed read never returns the partial abc that did arrive.
    EXPECT_EQ(r.body, "");
  }
}

TEST(ProbeHttp, RedirectsFollowTenHopsAndFailOnTheEleventh) {
  TestHttpServer s([](const RecordedRequest& req, TestConnection& c) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    const int n = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    if (n == 0) {
      c.send(http_reply(200, "end"));
    } else {
      c.send(http_reply(302, "", "Location: http://lab.test/hop/" + std::to_string(n - 1) + "\r\n"));
    }
  });
  const auto client = client_via(s, 3000);
  // Ten redirects are within the limit: the reply is the final 200 and final_url names the last
  // hop.
  const auto ten = probe_http_get(client, "http://lab.test/hop/10", 3000, 16384);
  EXPECT_FALSE(ten.failed);
  EXPECT_EQ(ten.body, "end");
  EXPECT_EQ(ten.final_url, "http://lab.test/hop/0");
  // Eleven redirects exceed the limit. This is a plain failure, not a timeout.
  const auto eleven = probe_http_get(client, "http://lab.test/hop/11", 3000, 16384);
  EXPECT_TRUE(eleven.failed);
  EXPECT_FALSE(eleven.timed_out);
}

TEST(ProbeHttp, AuthorizationNeverFollowsToAnotherHost) {
  TestHttpServer s([](const RecordedRequest& req, TestConnection& c) {
    // Any target on first.test is redirected to another host, so the server sees the POST twice.
    if (req.target.find("first.test") != std::string::npos) {
      c.send(http_reply(307, "", "Location: http://second.test/next\r\n"));
    } else {
      c.send(http_reply(200, "{}"));
    }
  });
  const auto r = probe_http_post_json(client_via(s, 2000), "http://first.test/devices",
                                      {{"Authorization", "Bearer k"}}, json::Json::object(), 2000, 1024);
  EXPECT_FALSE(r.failed);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  // The caller's Authorization header reaches only the first host; the request to the second host
  // carries none.
  EXPECT_FALSE(reqs[1].has_header("authorization"));
}

TEST(ProbeHttp, RedirectsToOtherSchemesAreRefused) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) {
    // The Location uses a non-http scheme. This makes the whole call fail, and no body is
    // returned.
    c.send(http_reply(302, "", "Location: file:///etc/passwd\r\n"));
  });
  const auto r = probe_http_get(client_via(s, 2000), "http://lab.test/", 2000, 1024);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.body, "");
}

TEST(ProbeHttp, LocationOnlyInVisibleAscii) {
  TestHttpServer s([](const RecordedRequest& req, TestConnection& c) {
    if (req.target.find("/plain") != std::string::npos) {
      // A 200 reply can still carry a Location. probe_http_get reports it in location without
      // following it, because the status is not a redirect.
      c.send(http_reply(200, "x", "Location: /jp-en/title/1\r\n"));
    } else {
      // This Location holds bytes above 0x7F, so location stays empty while the reply itself still
      // succeeds with its body.
      c.send(http_reply(200, "x", "Location: /\xC3\xA9t\xC3\xA9\r\n"));
    }
  });
  const auto client = client_via(s, 2000);
  const auto plain = probe_http_get(client, "http://lab.test/plain", 2000, 64);
  ASSERT_TRUE(plain.location.has_value());
  EXPECT_EQ(*plain.location, "/jp-en/title/1");
  const auto odd = probe_http_get(client, "http://lab.test/odd", 2000, 64);
  EXPECT_FALSE(odd.location.has_value());
  EXPECT_FALSE(odd.failed);
  EXPECT_EQ(odd.body, "x");
  // The form POST never reports a Location.
  const auto form = probe_http_post_form(client, "http://lab.test/plain", {}, {{"a", "b c"}}, 2000, 64);
  EXPECT_FALSE(form.failed);
  EXPECT_FALSE(form.location.has_value());
}

TEST(ProbeHttp, LocationWithBlanksInsideIsTakenAsSentTrimmed) {
  TestHttpServer s([](const RecordedRequest& req, TestConnection& c) {
    if (req.target.find("/title/80018499") != std::string::npos) {
      // The title page names the region in a Location with a raw space.
      c.send(http_reply(200, "x", "Location:  https://www.netflix.com/jp-en/title/80018499?s=a b \r\n"));
    } else if (req.target.find("/redirect") != std::string::npos) {
      c.send(http_reply(302, "", "Location: /landed here\r\n"));
    } else {
      c.send(http_reply(200, "landed"));
    }
  });
  auto client = client_via(s, 2000);
  // Only the outer blanks are trimmed: the extra leading space and the trailing space go, and the
  // space inside the query stays.
  const auto r = probe_http_get(client, "http://www.netflix.com/title/80018499", 2000, 64);
  ASSERT_TRUE(r.location.has_value());
  EXPECT_EQ(*r.location, "https://www.netflix.com/jp-en/title/80018499?s=a b");

  // The region reader sees it too (its https address sent as plain http to
  // the lab, which has no TLS).
  client.send = [send = client.send](const ProbeClient& c, const ProbeHttpCall& call) {
    ProbeHttpCall plain = call;
    plain.url.replace(0, plain.url.find("://"), "http");
    return send(c, plain);
  };
  // The region reader gets the title page above, whose Location carries /jp-en/, and is expected
  // to report JP.
  EXPECT_EQ(netflix_title_region(client, 2000), "JP");

  // A redirect whose Location holds a space is still followed to its end.
  const auto followed = probe_http_get(client, "http://lab.test/redirect", 2000, 64);
  EXPECT_FALSE(followed.failed);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
}

TEST(ProbeHttp, PostBodiesAndHeadersGoOutInOrder) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, "0123456789")); });
  const auto client = client_via(s, 2000);
  const auto j = probe_http_post_json(client, "http://lab.test/j", {{"Content-Type", "application/json; charset=UTF-8"}},
                                      json::Json{{"b", 1}, {"a", json::Json::object()}}, 2000, 4);
  EXPECT_FALSE(j.failed);
  EXPECT_EQ(j.body, "0123");  // replies stop at the cap
  const auto f = probe_http_post_form(client, "http://lab.test/f", {},
                                      {{"grant_type", "urn:x:y"}, {"latitude", "0"}}, 2000, 64);
  EXPECT_FALSE(f.failed);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":{},"b":1})");
  std::vector<std::string> types;
  // Content-Type values are collected in arrival order: the helper's own application/json comes
  // first, then the caller's, and neither replaces the other.
  for (const auto& [n, v] : reqs[0].headers) {
    if (n == "content-type") types.push_back(v);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"application/json", "application/json; charset=UTF-8"}));
  // The colons in urn:x:y are percent-encoded as %3A, while = and & join the pairs in the order
  // given.
  EXPECT_EQ(reqs[1].body, "grant_type=urn%3Ax%3Ay&latitude=0");
  EXPECT_EQ(reqs[1].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(ProbeHttp, HeaderWithLineBreakIsRefusedUnsent) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) { c.send(http_reply(200, "")); });
  // A CR LF inside a header value fails the call before any byte is sent. The server records no
  // request, and the failure is not a timeout.
  const auto r = probe_http_post_json(client_via(s, 2000), "http://lab.test/", {{"Authorization", "a\r\nX: y"}},
                                      json::Json::object(), 2000, 64);
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(s.requests().empty());
}

TEST(ProbeHttp, NoRequestOutlivesTheRunDeadline) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) {
    c.pause(milliseconds(3000));
    c.send(http_reply(200, ""));
  });
  auto client = client_via(s, 5000);
  // The run deadline is 300 ms away, well below both the 5000 ms request timeout and the server's
  // 3000 ms pause, so it alone can end the request.
  client.run_deadline = Clock::now() + milliseconds(300);
  const auto start = Clock::now();
  const auto r = probe_http_get(client, "http://lab.test/", 5000, 64);
  EXPECT_TRUE(r.timed_out);
  // Finishing under 2000 ms shows the deadline cut the wait short rather than the server's 3000 ms
  // pause.
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  // Past the deadline nothing is sent at all.
  std::this_thread::sleep_until(client.run_deadline + milliseconds(5));
  const auto before = s.requests().size();
  const auto late = probe_http_get(client, "http://lab.test/", 5000, 64);
  EXPECT_TRUE(late.timed_out);
  // Once the deadline has passed, a new call reports timed_out without reaching the server, so the
  // recorded count does not change.
  EXPECT_EQ(s.requests().size(), before);
}

TEST(ProbeHttp, ACancelledRunEndsItsRequestInFlightAndSendsNoMore) {
  TestHttpServer s([](const RecordedRequest&, TestConnection& c) {
    c.pause(milliseconds(60000));
    c.send(http_reply(200, ""));
  });
  auto client = client_via(s, 60000);
  sys::CancelFlag cancel;
  client.cancel = &cancel;
  std::thread canceller([&] {
    // The canceller polls every 5 ms, up to 2000 times (about 10 s), until the server has seen the
    // request, so the flag is raised while the request is in flight.
    for (int i = 0; i < 2000 && s.requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
    cancel.raise();
  });
  const auto start = Clock::now();
  const auto r = probe_http_get(client, "http://lab.test/", 60000, 64);
  canceller.join();
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(Clock::now() - start, milliseconds(30000));  // the server holds it 60 s
  const auto before = s.requests().size();
  // With the flag still raised, a later call reports timed_out and sends nothing.
  EXPECT_TRUE(probe_http_get(client, "http://lab.test/", 60000, 64).timed_out);
  EXPECT_EQ(s.requests().size(), before);
}

TEST(ProbeHttp, ClientTimeoutsFollowTheRequestTimeout) {
  struct Case {
    std::uint64_t t;
    long whole;
    long connect;
  } cases[] = {{500, 1000, 2000}, {1000, 1000, 2000}, {5000, 5000, 5000}, {120000, 120000, 8000}};
  for (const auto& k : cases) {
    // The address is never contacted; only the timeouts set at creation are read.
    auto c = make_probe_client("http://127.0.0.1:7890", k.t, {});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->request_timeout.count(), k.whole) << k.t;
    EXPECT_EQ(c->connect_timeout.count(), k.connect) << k.t;
  }
}

}  // namespace
}  // namespace zarn::service_probe
