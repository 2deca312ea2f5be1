// Every transfer of the HTTP client obeys the calling thread's cancel flag
// (sys::CancelScope): a request held by its server ends soon after the flag
// is raised, and nothing starts once it is.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "net/http_client.hpp"
#include "net/test_http_server.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using testing_support::http_reply;
using testing_support::RecordedRequest;
using testing_support::TestConnection;
using testing_support::TestHttpServer;

HttpRequest held_request(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = 60s;
  return r;
}

// One way of sending a request; true when it brought back an answer.
struct CancelCase {
  const char* name;
  std::function<bool(const std::string& url)> send;
};

const CancelCase kCancelCases[] = {
    {"http_fetch", [](const std::string& url) { return http_fetch(ProxyPolicy{}, held_request(url)).ok(); }},
    {"http_fetch_all",
     [](const std::string& url) { return http_fetch_all(ProxyPolicy{}, {held_request(url)}).front().ok(); }},
    {"http_race",
     [](const std::string& url) {
       return http_race(ProxyPolicy{}, {held_request(url)}, [](std::size_t, const HttpResponse&) { return true; },
                        60s)
           .has_value();
     }},
    {"http_race_lanes",
     [](const std::string& url) {
       return http_race_lanes(ProxyPolicy{}, {{held_request(url)}},
                              [](std::size_t, std::size_t, const HttpResponse&) { return true; }, 60s, 4)
           .has_value();
     }},
};

TEST(HttpCancel, AHeldTransferEndsSoonAfterTheThreadsFlagIsRaised) {
  for (const auto& c : kCancelCases) {
    // Each request is held 60 s before its answer.
    TestHttpServer server([](const RecordedRequest&, TestConnection& conn) {
      conn.pause(60s);
      conn.send(http_reply(200, "late"));
    });
    sys::CancelFlag flag;
    std::chrono::steady_clock::time_point raised_at;
    std::thread canceller([&] {
      for (int i = 0; i < 4000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
      raised_at = std::chrono::steady_clock::now();
      flag.raise();
    });
    bool answered = true;
    {
      const sys::CancelScope scope(&flag);
      answered = c.send(server.url("/held"));
    }
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_FALSE(answered) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
    // Looked at every 200 ms; a loaded machine gets wide room below the 60 s.
    EXPECT_LT(ended - raised_at, 5s) << c.name;
  }
}

TEST(HttpCancel, NothingIsSentOnceTheFlagIsRaised) {
  TestHttpServer server([](const RecordedRequest&, TestConnection& conn) { conn.send(http_reply(200, "ok")); });
  sys::CancelFlag flag;
  flag.raise();
  {
    const sys::CancelScope scope(&flag);
    for (const auto& c : kCancelCases) EXPECT_FALSE(c.send(server.url("/never"))) << c.name;
    const auto r = http_fetch(ProxyPolicy{}, held_request(server.url("/never")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请求 " + server.url("/never") + " 失败: 已取消");
  }
  EXPECT_TRUE(server.requests().empty());
  // Outside the scope the thread has no flag: the same request is answered.
  EXPECT_EQ(sys::current_cancel(), nullptr);
  for (const auto& c : kCancelCases) EXPECT_TRUE(c.send(server.url("/after"))) << c.name;
}

TEST(HttpCancel, ScopesNestAndGiveTheOuterFlagBack) {
  sys::CancelFlag outer, inner;
  {
    const sys::CancelScope a(&outer);
    {
      const sys::CancelScope b(&inner);
      EXPECT_EQ(sys::current_cancel(), &inner);
    }
    EXPECT_EQ(sys::current_cancel(), &outer);
    // Another thread has its own (none).
    std::thread([] { EXPECT_EQ(sys::current_cancel(), nullptr); }).join();
  }
  EXPECT_EQ(sys::current_cancel(), nullptr);
}

}  // namespace
}  // namespace zarn::net
