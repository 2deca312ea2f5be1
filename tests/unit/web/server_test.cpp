#include "web/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/state.hpp"
#include "web/keyed_writes.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

using http::verb;

Reply echo_body(const SharedState&, const Call& c) {
  return text_reply(200, "body=" + c.request.body());
}

// A reply too big to leave the server before it closes the connection.
Reply big(const SharedState&, const Call&) { return text_reply(200, std::string(256 * 1024, 'r')); }

// Holds handlers until opened, so tests can keep a lane busy.
class Gate {
 public:
  Reply pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return text_reply(200, "waited");
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Closed again and counting from 0 (no handler may be inside).
  void reset() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A queued route. Its check answers the body "refuse" with 409 at once and
// hands any other body's work back; the work records its turn, and the
// body "hold" keeps its turn until the test opens the queue.
class Queue {
 public:
  Reply check(const Call& call) {
    const std::string body = call.request.body();
    {
      std::lock_guard lock(mu_);
      ++checked_;
      flags_[body] = call.cancel;
      cv_.notify_all();
    }
    if (body == "refuse") return text_reply(409, "refused");
    return hand_on(Lane::kQueued, text_reply(503, "queue full"), [this, body](const sys::CancelFlag*) {
      std::unique_lock lock(mu_);
      ran_.push_back(body);
      peak_ = std::max(peak_, ++running_);
      cv_.notify_all();
      if (body == "hold") cv_.wait(lock, [&] { return open_; });
      --running_;
      return text_reply(200, "ran " + body);
    });
  }
  void wait_checked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return checked_ >= n; });
  }
  void wait_ran(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ran_.size() >= n; });
  }
  // Waits (10 s at most) until the cancel flag of the request `body` is raised.
  bool wait_cancelled(const std::string& body) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        const auto it = flags_.find(body);
        if (it != flags_.end() && sys::cancelled(it->second)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checked_ = 0;
  std::map<std::string, const sys::CancelFlag*> flags_;  // alive while the request is
  std::vector<std::string> ran_;
  int running_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

// A handler that runs until its client goes away (its cancel flag is
// raised) or the test lets it finish, and tells which came first.
class Watcher {
 public:
  Reply run(const Call& call) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // The flag is polled, as long work does; the outer limit keeps a
    // broken server from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!released_ && !sys::cancelled(call.cancel) && std::chrono::steady_clock::now() < limit) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    saw_cancel_ = sys::cancelled(call.cancel);
    done_ = true;
    cv_.notify_all();
    return text_reply(200, "watched");
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  // Whether the handler ended because its client went away (waits for its end).
  bool ended_by_cancel() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(40), [&] { return done_; });
    return done_ && saw_cancel_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu_);
    entered_ = released_ = done_ = saw_cancel_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  bool done_ = false;
  bool saw_cancel_ = false;
};

// A daemon-like server on 127.0.0.1 with an ephemeral port, run on its own thread.
class ServerTest : public testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    std::vector<Route> routes = {
        {verb::get, "/api/status", Input::kNone, Lane::kQuick, echo_body},
        {verb::post, "/api/settings", Input::kJson, Lane::kQuick, echo_body},
        {verb::post, "/api/nodes", Input::kText, Lane::kQuick, echo_body},
        {verb::post, "/api/service/restart", Input::kNone, Lane::kQuick, echo_body},
        {verb::post, "/api/core/mirrors/ping", Input::kNone, Lane::kQuick, big},
        {verb::get, "/api/metrics", Input::kNone, Lane::kQuick,
         [](const SharedState&, const Call&) -> Reply { throw std::runtime_error("boom"); }},
        {verb::get, "/api/nodes/meta", Input::kNone, Lane::kQuick, [](const SharedState&, const Call&) -> Reply { throw 42; }},
        {verb::get, "/api/wait", Input::kNone, Lane::kQuick,
         [this](const SharedState&, const Call&) { return gate_.pass(); }},
        {verb::post, "/api/slow", Input::kNone, Lane::kOutside,
         [this](const SharedState&, const Call&) { return gate_.pass(); }},
        {verb::post, "/api/outside", Input::kNone, Lane::kOutside, echo_body},
        {verb::post, "/api/local", Input::kNone, Lane::kLocal, echo_body},
        {verb::post, "/api/local-wait", Input::kNone, Lane::kLocal,
         [this](const SharedState&, const Call&) { return gate_.pass(); }},
        {verb::get, "/api/local-big", Input::kNone, Lane::kLocal,
         [this](const SharedState&, const Call&) {
           ++big_made_;
           return text_reply(200, std::string(16 * 1024 * 1024, 'r'));
         }},
        {verb::post, "/api/queued", Input::kText, Lane::kQueued,
         [this](const SharedState&, const Call& c) { return queue_.check(c); }},
        {verb::get, "/api/poll", Input::kNone, Lane::kPoll, echo_body},
        {verb::get, "/api/inline", Input::kNone, Lane::kInline,
         [this](const SharedState&, const Call&) {
           const bool io_thread = std::this_thread::get_id() == thread_.get_id();
           return text_reply(200, io_thread ? "inline on the I/O thread" : "inline elsewhere");
         }},
        {verb::post, "/api/slow-body", Input::kText, Lane::kOutside,
         [this](const SharedState&, const Call&) { return gate_.pass(); }},
        {verb::post, "/api/watch", Input::kText, Lane::kOutside,
         [this](const SharedState&, const Call& c) { return watcher_.run(c); }},
        {verb::post, "/api/hand-on", Input::kNone, Lane::kLocal,
         [this](const SharedState&, const Call&) {
           return hand_on(Lane::kOutside, text_reply(503, "outside busy"),
                          [this](const sys::CancelFlag*) { return gate_.pass(); });
         }},
        {verb::post, "/api/throw", Input::kNone, Lane::kQuick,
         [](const SharedState&, const Call&) -> Reply { throw std::runtime_error("boom"); }},
        // Work that stops once its client goes.
        {verb::post, "/api/watch-stops", Input::kText, Lane::kOutside,
         [this](const SharedState&, const Call& c) { return dropped_if_cancelled(c.cancel, watcher_.run(c)); }},
        outcome_route(outcomes_),
    };
    Router router(testing_support::make_state("T"), std::move(routes),
                  [](std::string_view) { return text_reply(404, "404 Not Found"); }, outcomes_);
    server_ = std::make_unique<Server>(io_, std::move(router), limits);
    auto bound = server_->bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = server_->local_endpoint().port();
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    gate_.open();
    watcher_.release();
    queue_.open();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // `receive_buffer` > 0 shrinks the client's receive window; `from` is
  // the client's own address (any of 127.0.0.0/8 will do), else 127.0.0.1.
  int connect_client(int receive_buffer = 0, const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the server closes the connection (or the receive time-out).
  static std::string read_to_close(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until `marker` has been seen `count` times.
  static std::string read_until(int fd, std::string_view marker, int count = 1) {
    std::string out;
    char buf[4096];
    for (;;) {
      int seen = 0;
      for (auto p = out.find(marker); p != std::string::npos; p = out.find(marker, p + 1)) ++seen;
      if (seen >= count) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the server ends the connection (rather than the client's
  // 10 s receive time-out passing first); what arrived is dropped.
  static bool server_closes(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  std::string exchange(std::string_view request, const char* from = nullptr) {
    const int fd = connect_client(0, from);
    send_all(fd, request);
    std::string out = read_to_close(fd);
    ::close(fd);
    return out;
  }

  // `n` clients each send `request` to a gated route and stay held there.
  std::vector<int> hold(int n, std::string_view request) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      fds.push_back(connect_client());
      send_all(fds.back(), request);
    }
    gate_.wait_entered(n);
    return fds;
  }

  // A connection whose request to the queued route carries `body`.
  int queued(const std::string& body) {
    const int fd = connect_client();
    send_all(fd, "POST /api/queued HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    return fd;
  }

  // Opens the gate; each held client gets its reply.
  void release(const std::vector<int>& fds) {
    gate_.open();
    for (int fd : fds) {
      EXPECT_NE(read_until(fd, "waited").find("200 OK"), std::string::npos);
      ::close(fd);
    }
  }

  // The whole reply to a connection turned away at a cap.
  static std::string busy_reply() {
    return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Connection: close\r\nContent-Length: ") +
           std::to_string(std::strlen(kLaneFull)) + "\r\n\r\n" + kLaneFull;
  }

  static int count(const std::string& s, std::string_view what) {
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }

  // A keyed request: `line` ("POST /api/x"), `key`, `body`; the connection
  // closes after the reply unless `keep`.
  static std::string keyed(std::string_view line, std::string_view key, std::string_view body = "",
                           bool keep = false) {
    return std::string(line) + " HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nIdempotency-Key: " +
           std::string(key) + "\r\n" + (keep ? "" : "Connection: close\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // Waits (10 s at most) until the store holds `key` in `state`.
  bool wait_state(std::string_view key, Outcomes::State state) {
    for (int i = 0; i < 1000; ++i) {
      if (outcomes_->find(key).state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  Gate gate_;
  Watcher watcher_;
  Queue queue_;
  std::atomic<int> big_made_{0};
  boost::asio::io_context io_{1};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  start();
  const std::string out = exchange(
      "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n"
      "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 2) << out;
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  start();
  const std::string out =
      exchange("HEAD /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "");
}

TEST_F(ServerTest, UnreadBodyIsNeverParsedAsTheNextRequest) {
  start();
  const std::string smuggled = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n";
  // Refused with 401: the body is not read, so the connection must close.
  std::string out = exchange("POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_EQ(count(out, "HTTP/1.1 "), 1) << out;
  EXPECT_NE(out.find("401 Unauthorized"), std::string::npos);
  // Admitted to a route that ignores its body: same.
  out = exchange("POST /api/service/restart HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n"
                 "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_EQ(count(out, "HTTP/1.1 "), 1) << out;
  EXPECT_NE(out.find("body="), std::string::npos);
}

TEST_F(ServerTest, ReplyReachesAClientStillSendingAnUnreadBody) {
  start();
  // A small receive window keeps most of the reply queued on the server's
  // side when it is done with the connection.
  const int fd = connect_client(4096);

  // The route ignores its body; send what the buffers take (far more than
  // the server reads with the header), so request bytes are still unread
  // when the server is done.
  std::string request =
      "POST /api/core/mirrors/ping HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 4194304\r\n\r\n";
  request += std::string(1024 * 1024, 'b');
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string out;
  char buf[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) error = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(error, 0) << std::strerror(error);
  const auto end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.size() - end - 4, 256u * 1024u) << out.substr(0, end);
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  start();
  const std::string ok_body(2 * 1024 * 1024, ' ');
  std::string out = exchange("POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(ok_body.size()) + "\r\n\r\n" + ok_body);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);

  // Declared too long: refused from the header alone.
  out = exchange("POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 413"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);

  // Chunked and too long: refused while reading.
  std::string chunked = "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, 'a');
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  out = exchange(chunked);
  EXPECT_NE(out.find("HTTP/1.1 413"), std::string::npos) << out.substr(0, 200);
}

TEST_F(ServerTest, ContinueOnlyAfterChecksPass) {
  start();
  // Wrong token: 401 at once, no 100 Continue.
  int fd = connect_client();
  send_all(fd, "POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string out = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  EXPECT_NE(out.find("401"), std::string::npos);

  // Wrong content type: 415, no 100 Continue.
  fd = connect_client();
  send_all(fd, "POST /api/settings HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Type: text/plain\r\n"
               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  out = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  EXPECT_NE(out.find("415"), std::string::npos);

  // All checks pass: 100 Continue first, then the body is read.
  fd = connect_client();
  send_all(fd, "POST /api/settings HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Type: application/json\r\n"
               "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  out = read_until(fd, "100 Continue");
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos);
  send_all(fd, "{}");
  out += read_to_close(fd);
  ::close(fd);
  EXPECT_NE(out.find("body={}"), std::string::npos) << out;
  // The interim reply is the bare status line, nothing else.
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << out;

  // HTTP/1.0 has no interim replies: the expectation is ignored.
  out = exchange("POST /api/settings HTTP/1.0\r\nHost: x\r\nX-API-Token: T\r\nContent-Type: application/json\r\n"
                 "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("body={}"), std::string::npos) << out;
}

TEST_F(ServerTest, MalformedRequestsGetBadRequest) {
  start();
  EXPECT_NE(exchange("NOT-HTTP\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n").find("400"),
            std::string::npos);
  const std::string huge_header = "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_NE(exchange(huge_header).find("431"), std::string::npos);
}

TEST_F(ServerTest, IdleAndSlowClientsAreDropped) {
  ServerLimits limits;
  limits.first_byte_timeout = std::chrono::milliseconds(200);
  limits.header_timeout = std::chrono::milliseconds(200);
  start(limits);
  // Idle: connects and sends nothing.
  int fd = connect_client();
  EXPECT_EQ(read_to_close(fd), "");
  ::close(fd);
  // Slow: starts a header and never finishes it.
  fd = connect_client();
  send_all(fd, "GET /api/status HTTP/1.1\r\n");
  EXPECT_EQ(read_to_close(fd), "");
  ::close(fd);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  const int oldest = connect_client();
  send_all(oldest, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  read_until(oldest, "body=");
  const int newer = connect_client();
  send_all(newer, "G");  // a header begun is not a request in progress
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A third client is served; the connection idle the longest is closed.
  const std::string third =
      exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(third.find("200 OK"), std::string::npos) << third;
  EXPECT_EQ(read_to_close(oldest), "");
  // The newer one kept its place and can finish its request.
  send_all(newer, "ET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_close(newer).find("200 OK"), std::string::npos);
  ::close(oldest);
  ::close(newer);
}

TEST_F(ServerTest, WhenEveryConnectionIsBusyANewOneIsRefused) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  const int a = connect_client();
  const int b = connect_client();
  send_all(a, "GET /api/wait HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  send_all(b, "GET /api/wait HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  gate_.wait_entered(2);
  EXPECT_EQ(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n"), busy_reply());
  gate_.open();
  EXPECT_NE(read_until(a, "waited").find("200 OK"), std::string::npos);
  EXPECT_NE(read_until(b, "waited").find("200 OK"), std::string::npos);
  ::close(a);
  ::close(b);
  // Once they are idle again, new clients are served.
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n")
                .find("200 OK"),
            std::string::npos);
}

TEST_F(ServerTest, IdleAndSlowHeaderFloodsDoNotLockOutTheConsole) {
  start();  // the daemon's own limits
  const std::string guarded =
      "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n";
  // 200 connections that send nothing.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_client());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(exchange(guarded).find("200 OK"), std::string::npos);
  for (int fd : idle) ::close(fd);

  // 64 connections that each keep a header going, a byte at a time.
  std::vector<int> trickle;
  for (int i = 0; i < 64; ++i) {
    trickle.push_back(connect_client());
    send_all(trickle.back(), "G");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : trickle) send_all(fd, "E");
  EXPECT_NE(exchange(guarded).find("200 OK"), std::string::npos);
  for (int fd : trickle) ::close(fd);
}

TEST_F(ServerTest, NewConnectionsMustSpeakFirstWithinTheFirstByteTimeOut) {
  ServerLimits limits;
  limits.first_byte_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::milliseconds(5000);
  start(limits);
  const int silent = connect_client();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_close(silent), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  ::close(silent);

  // After a first request the keep-alive wait is the longer idle time-out.
  const int fd = connect_client();
  send_all(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  read_until(fd, "body=");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  send_all(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_close(fd).find("200 OK"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerTest, OutsideHandlersNeverDelayQuickOnesAndAFullOutsideLaneAnswers503) {
  ServerLimits limits;
  limits.outside_workers = 8;
  start(limits);
  const std::vector<int> slow = hold(8, "POST /api/slow HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");

  // While all eight hold the outside lane: quick routes, refusals and the
  // fallback are answered, and a ninth outside request is turned away at once.
  struct Case {
    std::string request;
    std::string expect;
  };
  const Case cases[] = {
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n", "200 OK"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "401 Unauthorized"},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "404 Not Found"},
      {"POST /api/slow HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n",
       std::string("503 Service Unavailable") + "\r\nContent-Type: text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string out = exchange(c.request);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.request << out;
  }
  EXPECT_NE(exchange(cases[3].request).find(kLaneFull), std::string::npos);
  EXPECT_EQ(gate_.entered(), 8);

  release(slow);
  // The lane has room again.
  EXPECT_NE(exchange(cases[3].request).find("waited"), std::string::npos);
}

TEST_F(ServerTest, ChecksRunWhileEveryQuickWorkerIsBusy) {
  ServerLimits limits;
  limits.workers = 2;
  start(limits);
  const std::vector<int> busy = hold(2, "GET /api/wait HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  // The token check, 405 and the fallback need no worker.
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("401"),
            std::string::npos);
  EXPECT_NE(exchange("PUT /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n")
                .find("405"),
            std::string::npos);
  EXPECT_NE(exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("404"),
            std::string::npos);
  release(busy);
}

TEST_F(ServerTest, TransferEncodingNotEndingInChunkedIsRefused) {
  start();
  const std::string follow = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n";
  for (const char* coding : {"gzip", "chunked, gzip", "identity", "chunkedx"}) {
    const std::string out =
        exchange("POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nTransfer-Encoding: " +
                 std::string(coding) + "\r\n\r\n" + follow);
    EXPECT_EQ(count(out, "HTTP/1.1 "), 1) << coding << ": " << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << coding << ": " << out;
  }
  // Chunked, also after another coding, is read as usual.
  const std::string out = exchange(
      "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n"
      "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
  EXPECT_NE(out.find("body=ab"), std::string::npos) << out;
}

TEST_F(ServerTest, OneClientSendingBodiesSlowlyCannotLockOutTheOthers) {
  start();  // the daemon's own limits: 64 places, 16 per client
  // Each connection of one LAN host is admitted (100 Continue: its request
  // is in progress) and then sends its body a byte at a time.
  const std::string begun =
      "POST /api/settings HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n";
  const auto admit = [&](const char* from, int n, std::vector<int>& fds) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = connect_client(0, from);
      send_all(fd, begun);
      if (read_until(fd, "100 Continue").find("100 Continue") != std::string::npos) {
        send_all(fd, "{");
        ++admitted;
      }
      fds.push_back(fd);
    }
    return admitted;
  };
  std::vector<int> held;
  EXPECT_EQ(admit("127.0.0.2", 64, held), 16);
  // Another host is served at once.
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n",
                     "127.0.0.3")
                .find("200 OK"),
            std::string::npos);
  // 127.0.0.1 is nginx forwarding every console user: not capped.
  EXPECT_EQ(admit("127.0.0.1", 20, held), 20);
  for (int fd : held) ::close(fd);
}

TEST_F(ServerTest, AtItsCapAClientsNewConnectionReplacesItsOwnLongestIdle) {
  ServerLimits limits;
  limits.max_connections_per_client = 2;
  start(limits);
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n";
  // The oldest idle connection belongs to another host.
  const int other = connect_client(0, "127.0.0.3");
  send_all(other, get);
  read_until(other, "body=");
  const int first = connect_client(0, "127.0.0.2");
  send_all(first, get);
  read_until(first, "body=");
  const int second = connect_client(0, "127.0.0.2");
  send_all(second, get);
  read_until(second, "body=");
  // A third from 127.0.0.2 takes the place of that host's longest-idle one.
  const std::string third = exchange(
      "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n", "127.0.0.2");
  EXPECT_NE(third.find("200 OK"), std::string::npos) << third;
  EXPECT_TRUE(server_closes(first));
  for (int fd : {other, second}) {
    send_all(fd, get);
    EXPECT_NE(read_until(fd, "body=").find("200 OK"), std::string::npos);
  }
  for (int fd : {other, first, second}) ::close(fd);
}

TEST_F(ServerTest, AtItsCapAClientWhoseConnectionsAreAllBusyIsTurnedAway) {
  ServerLimits limits;
  limits.max_connections_per_client = 2;
  start(limits);
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect_client(0, "127.0.0.2"));
    send_all(busy.back(), "GET /api/wait HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  }
  gate_.wait_entered(2);
  EXPECT_EQ(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n", "127.0.0.2"),
            busy_reply());
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n",
                     "127.0.0.3")
                .find("200 OK"),
            std::string::npos);
  release(busy);
}

TEST_F(ServerTest, ABodyMustKeepArriving) {
  ServerLimits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(2000);
  limits.body_timeout = std::chrono::milliseconds(60000);
  limits.body_min_rate = 0;  // the limit between two reads alone
  start(limits);
  const std::string head =
      "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
  // A body that stops coming is answered and dropped after the idle limit,
  // long before the whole body's time-out.
  int fd = connect_client();
  send_all(fd, head + "a");
  const std::string out = read_to_close(fd);
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nFailed to buffer the request body: the body stopped arriving")) << out;
  ::close(fd);
  // One that keeps coming in pieces is read whole, though it takes longer
  // than the idle limit in all.
  fd = connect_client();
  send_all(fd, head);
  for (const char* piece : {"a", "b", "c", "d"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    send_all(fd, piece);
  }
  EXPECT_NE(read_to_close(fd).find("body=abcd"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerTest, ABodyMustBeWholeWithinTheTotalTimeHoweverItTrickles) {
  ServerLimits limits;
  // Far above the client's 10 s receive limit: only the total time can end it.
  limits.body_idle_timeout = std::chrono::milliseconds(60000);
  limits.body_timeout = std::chrono::milliseconds(1000);
  start(limits);
  const int fd = connect_client();
  send_all(fd, "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::string out = read_to_close(fd);
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nFailed to buffer the request body: the body took too long to arrive"))
      << out;
}

TEST_F(ServerTest, ABodyBelowTheMinimumRateEndsAboutAsSoonAsAStallAndOneThatFlowsMayTakeLonger) {
  ServerLimits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(1000);
  limits.body_min_rate = 1000;
  limits.body_timeout = std::chrono::milliseconds(60000);  // far above the client's 10 s receive limit
  start(limits);
  const std::string head = "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n";
  // A byte every 100 ms, never whole: it keeps well inside the idle limit.
  int fd = connect_client();
  send_all(fd, head + "Content-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string out = read_to_close(fd);
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nFailed to buffer the request body: the body took too long to arrive"))
      << out;
  // 3000 bytes at about twice the rate: longer than the idle limit in all.
  fd = connect_client();
  send_all(fd, head + "Content-Length: 3000\r\n\r\n");
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(fd, std::string(100, 'b'));
  }
  out = read_to_close(fd);
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 300);
  EXPECT_TRUE(out.ends_with("body=" + std::string(3000, 'b'))) << out.substr(0, 300);
}

TEST_F(ServerTest, ABodyThatStopsIsAnsweredBeforeTheClose) {
  ServerLimits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(300);
  start(limits);
  struct Case {
    const char* name;
    std::string sent;
    bool close_sending_side;
    std::string detail;
  };
  const std::string head = "POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n";
  const Case cases[] = {
      {"part of a declared length", head + "Content-Length: 10\r\n\r\nabc", false, "the body stopped arriving"},
      {"none of a declared length", head + "Content-Length: 10\r\n\r\n", false, "the body stopped arriving"},
      {"part of a chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", false, "the body stopped arriving"},
      {"sending side closed", head + "Content-Length: 10\r\n\r\nabc", true, "partial message"},
  };
  for (const auto& c : cases) {
    const int fd = connect_client();
    send_all(fd, c.sent);
    if (c.close_sending_side) ::shutdown(fd, SHUT_WR);
    const std::string out = read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nFailed to buffer the request body: " + c.detail)) << c.name << ": " << out;
  }
}

TEST_F(ServerTest, BodiesOnTheirWayHoldNoPlaceOnTheirLane) {
  ServerLimits limits;
  limits.outside_workers = 2;
  start(limits);
  // Two bodies begun on an outside route (admitted: 100 Continue), not yet whole.
  const std::string begun =
      "POST /api/slow-body HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n";
  std::vector<int> pending;
  for (int i = 0; i < 2; ++i) {
    pending.push_back(connect_client());
    send_all(pending.back(), begun);
    ASSERT_NE(read_until(pending.back(), "100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"),
              std::string::npos);
    send_all(pending.back(), "ab");
  }
  // Whole requests take the lane's two places all the same.
  const std::string whole = "POST /api/slow-body HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 4\r\n\r\nabcd";
  const std::vector<int> running = hold(2, whole);
  EXPECT_EQ(gate_.entered(), 2);
  // The lane is full now: a body completed meanwhile is answered 503, and
  // its connection (the body read) serves the next request.
  send_all(pending[0], "cd");
  const std::string full = read_until(pending[0], kLaneFull);
  EXPECT_EQ(full.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << full;
  EXPECT_EQ(full.find("Connection: close"), std::string::npos) << full;
  release(running);
  send_all(pending[1], "cd");
  EXPECT_NE(read_until(pending[1], "waited").find("HTTP/1.1 200 OK"), std::string::npos);
  send_all(pending[0], "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_close(pending[0]).find("HTTP/1.1 200 OK"), std::string::npos);
  for (int fd : pending) ::close(fd);
}

TEST_F(ServerTest, TheLocalAndOutsideLanesHaveTheirOwnPlaces) {
  ServerLimits limits;
  limits.local_workers = 2;
  limits.outside_workers = 2;
  start(limits);
  struct Case {
    const char* held;   // fills its lane
    const char* full;   // the same lane: 503
    const char* other;  // the other lane: answered
  };
  const Case cases[] = {
      {"POST /api/slow", "POST /api/outside", "POST /api/local"},
      {"POST /api/local-wait", "POST /api/local", "POST /api/outside"},
  };
  const std::string rest = " HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    const std::vector<int> held = hold(2, std::string(c.held) + " HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
    const std::string full = exchange(c.full + rest);
    EXPECT_EQ(full.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.full << full;
    EXPECT_TRUE(full.ends_with(kLaneFull)) << full;
    const std::string other = exchange(c.other + rest);
    EXPECT_EQ(other.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.other << other;
    release(held);
    gate_.reset();
  }
}

TEST_F(ServerTest, APlaceIsGivenBackOnceTheReplyIsMadeNotOnceItIsRead) {
  ServerLimits limits;
  limits.local_workers = 1;
  start(limits);
  // A client asks for a large reply (16 MiB) and reads none of it: most of
  // it stays to be written for as long as the write time-out allows.
  const int reader = connect_client(4096);
  send_all(reader, "GET /api/local-big HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  char first = 0;
  ASSERT_EQ(::recv(reader, &first, 1, MSG_PEEK), 1);  // the reply is on its way
  EXPECT_EQ(big_made_, 1);
  // The lane's one place is free again while the reply is written.
  const std::string next =
      exchange("POST /api/local HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  ::close(reader);
}

TEST_F(ServerTest, QueuedWorkTakesItsTurnInArrivalOrderHoldingNoPlace) {
  ServerLimits limits;
  limits.local_workers = 1;
  limits.outside_workers = 1;
  start(limits);
  std::vector<std::pair<int, std::string>> waiting;
  waiting.emplace_back(queued("hold"), "hold");
  queue_.wait_ran(1);
  // More than either lane has places, each checked before the next arrives.
  int checked = 1;
  for (const char* body : {"b", "c", "d", "e"}) {
    waiting.emplace_back(queued(body), body);
    queue_.wait_checked(++checked);
  }
  // Meanwhile a check is answered at once, and both capped lanes serve.
  const std::string rest = " HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n";
  const std::string refused = exchange("POST /api/queued" + rest + "Content-Length: 6\r\n\r\nrefuse");
  EXPECT_EQ(refused.rfind("HTTP/1.1 409 ", 0), 0u) << refused;
  for (const char* r : {"POST /api/local", "POST /api/outside"}) {
    EXPECT_EQ(exchange(r + rest + "\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  }
  EXPECT_EQ(queue_.ran(), std::vector<std::string>{"hold"});

  queue_.open();
  for (const auto& [fd, body] : waiting) {
    const std::string out = read_until(fd, "ran " + body);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body << out;
    ::close(fd);
  }
  EXPECT_EQ(queue_.ran(), (std::vector<std::string>{"hold", "b", "c", "d", "e"}));
  EXPECT_EQ(queue_.peak(), 1);
}

TEST_F(ServerTest, QueuedWorkWhoseClientLeftIsNeverRun) {
  start();
  const int held = queued("hold");
  queue_.wait_ran(1);
  const int gone = queued("gone");
  queue_.wait_checked(2);
  ::close(gone);  // the page is reloaded while its work waits
  ASSERT_TRUE(queue_.wait_cancelled("gone"));
  const int after = queued("after");
  queue_.wait_checked(3);
  queue_.open();
  EXPECT_NE(read_until(held, "ran hold").find("200 OK"), std::string::npos);
  EXPECT_NE(read_until(after, "ran after").find("200 OK"), std::string::npos);
  EXPECT_EQ(queue_.ran(), (std::vector<std::string>{"hold", "after"}));
  ::close(held);
  ::close(after);
}

TEST_F(ServerTest, AClientThatGoesAwayCancelsItsRunningHandler) {
  start();
  const std::string request =
      "POST /api/watch HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 2\r\n\r\nhi";
  int fd = connect_client();
  send_all(fd, request);
  watcher_.wait_entered();
  ::close(fd);
  EXPECT_TRUE(watcher_.ended_by_cancel());
  // One that only closes its sending side counts as gone too: the work
  // stopped for it is never answered as if it were done.
  watcher_.reset();
  fd = connect_client();
  send_all(fd, request);
  watcher_.wait_entered();
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(watcher_.ended_by_cancel());
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "a reply, or no close within 10 s";
  ::close(fd);
}

TEST_F(ServerTest, WorkHandedOnTakesAPlaceOfItsOwnLaneAfterTheHandlerGaveItsBack) {
  ServerLimits limits;
  limits.local_workers = 1;
  limits.outside_workers = 1;
  start(limits);
  const std::string hand_on_request = "POST /api/hand-on HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n";
  const std::vector<int> held = hold(1, hand_on_request + "\r\n");
  // Its handler's local place is free while the work it handed on waits.
  const std::string local =
      exchange("POST /api/local HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(local.starts_with("HTTP/1.1 200 OK\r\n")) << local;
  // The outside lane is full: the next hand-over gets the handler's busy reply.
  const std::string busy = exchange(hand_on_request + "Connection: close\r\n\r\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\noutside busy")) << busy;
  EXPECT_EQ(gate_.entered(), 1);
  release(held);
}

TEST_F(ServerTest, QueuedWorkWaitsInAShortQueueAndLeavesItUnansweredWhenItsClientGoes) {
  ServerLimits limits;
  limits.queue_length = 2;
  start(limits);
  const int held = queued("hold");
  queue_.wait_ran(1);
  const int left = queued("left");
  queue_.wait_checked(2);
  const int after = queued("after");
  queue_.wait_checked(3);
  // Two wait: a third is answered the route's busy reply at once.
  const std::string full = exchange(
      "POST /api/queued HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n"
      "Content-Length: 4\r\n\r\nfull");
  EXPECT_TRUE(full.starts_with("HTTP/1.1 503 ")) << full;
  EXPECT_TRUE(full.ends_with("\r\n\r\nqueue full")) << full;
  // A client that closes its sending side while it waits leaves the queue
  // at once (the run before it still goes on), unrun and unanswered...
  ::shutdown(left, SHUT_WR);
  char byte = 0;
  EXPECT_EQ(::recv(left, &byte, 1, 0), 0) << "a reply, or no close within 10 s";
  ::close(left);
  // ...so its place in the queue is free for the next request.
  const int last = queued("last");
  queue_.wait_checked(5);
  queue_.open();
  for (const auto& [fd, body] : {std::pair{held, "hold"}, {after, "after"}, {last, "last"}}) {
    const std::string out = read_until(fd, std::string("ran ") + body);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << body << out;
    ::close(fd);
  }
  EXPECT_EQ(queue_.ran(), (std::vector<std::string>{"hold", "after", "last"}));
}

TEST_F(ServerTest, AClientThatStaysIsNotCancelled) {
  start();
  // One that waits for its reply, and one whose next request is already
  // on its way (pipelined).
  const std::string request =
      "POST /api/watch HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nContent-Length: 2\r\n\r\nhi";
  const std::string next = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n";
  for (const std::string& sent : {request, request + next}) {
    const int fd = connect_client();
    send_all(fd, sent);
    watcher_.wait_entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong cancel
    watcher_.release();
    EXPECT_FALSE(watcher_.ended_by_cancel());
    const bool pipelined = sent.size() > request.size();
    const std::string out = pipelined ? read_to_close(fd) : read_until(fd, "watched");
    EXPECT_NE(out.find("200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("watched"), std::string::npos) << out;
    if (pipelined) {
      EXPECT_NE(out.find("body="), std::string::npos) << out;
    }
    ::close(fd);
    watcher_.reset();
  }
}

TEST_F(ServerTest, PollsAndInlineRoutesAnswerWhileEveryOtherLaneIsFull) {
  ServerLimits limits;
  limits.workers = 2;
  limits.outside_workers = 2;
  start(limits);
  std::vector<int> held;
  for (const char* r : {"GET /api/wait", "GET /api/wait", "POST /api/slow", "POST /api/slow"}) {
    held.push_back(connect_client());
    send_all(held.back(), std::string(r) + " HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  }
  gate_.wait_entered(4);
  const std::string poll =
      exchange("GET /api/poll HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(poll.find("200 OK"), std::string::npos) << poll;
  // Inline routes never leave the I/O thread; HEAD drops the body as usual.
  const std::string in =
      exchange("GET /api/inline HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_NE(in.find("inline on the I/O thread"), std::string::npos) << in;
  const std::string head =
      exchange("HEAD /api/inline HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << head;
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  release(held);
}

TEST_F(ServerTest, FailingHandlersAnswer500AndTheServerGoesOn) {
  start();
  testing::internal::CaptureStdout();
  // The token may come in the query: the log names the path alone.
  for (const char* target : {"/api/metrics?a=1&token=T", "/api/nodes/meta?token=T"}) {
    const std::string out = exchange(std::string("GET ") + target +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("HTTP/1.1 500"), std::string::npos) << target << ": " << out;
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("请求处理异常 /api/metrics: boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("请求处理异常 /api/nodes/meta: 未知异常\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("token"), std::string::npos) << log;
  EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nConnection: close\r\n\r\n")
                .find("200 OK"),
            std::string::npos);
}

TEST_F(ServerTest, AKeyedWriteRunsOnceAndItsRepeatNeedsNoLane) {
  ServerLimits limits;
  limits.outside_workers = 1;
  start(limits);
  const int first = connect_client();
  send_all(first, keyed("POST /api/slow", "k1", "a"));
  gate_.wait_entered(1);
  // While it runs: the same request 409, another under its key 422; the
  // lane it holds is full, and neither needs it.
  const std::string running = exchange(keyed("POST /api/slow", "k1", "a"));
  EXPECT_TRUE(running.starts_with("HTTP/1.1 409 ")) << running;
  EXPECT_NE(running.find("X-Zarn-Revision: "), std::string::npos) << running;
  EXPECT_TRUE(running.ends_with(key_running_reply().body)) << running;
  for (const std::string& other : {keyed("POST /api/slow", "k1", "b"), keyed("POST /api/outside", "k1", "a"),
                                   keyed("POST /api/slow?x", "k1", "a")}) {
    const std::string reused = exchange(other);
    EXPECT_TRUE(reused.starts_with("HTTP/1.1 422 ")) << reused;
    EXPECT_TRUE(reused.ends_with(key_reused_reply().body)) << reused;
  }
  // A new key finds the lane full: 503, and nothing is recorded for it.
  const std::string full = exchange(keyed("POST /api/outside", "k2"));
  EXPECT_TRUE(full.starts_with("HTTP/1.1 503 ")) << full;
  EXPECT_EQ(outcomes_->find("k2").state, Outcomes::State::kUnknown);

  gate_.open();
  const std::string answered = read_to_close(first);
  ::close(first);
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
  EXPECT_EQ(answered.find("Idempotency-Replayed"), std::string::npos) << answered;
  // The repeat is the stored reply, marked, and the handler ran once.
  const std::string repeat = exchange(keyed("POST /api/slow", "k1", "a"));
  EXPECT_TRUE(repeat.starts_with("HTTP/1.1 200 OK\r\n")) << repeat;
  EXPECT_NE(repeat.find("Idempotency-Replayed: true\r\n"), std::string::npos) << repeat;
  EXPECT_TRUE(repeat.ends_with("\r\n\r\nwaited")) << repeat;
  EXPECT_EQ(gate_.entered(), 1);
  const std::string asked = exchange(
      "GET /api/outcome HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\nIdempotency-Key: k1\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_NE(asked.find(R"("body":"waited","body_kept":true,"content_type":"text/plain; charset=utf-8")"),
            std::string::npos)
      << asked;
  // The new key that found the lane full runs now.
  EXPECT_TRUE(exchange(keyed("POST /api/outside", "k2")).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(outcomes_->find("k2").state, Outcomes::State::kDone);
}

TEST_F(ServerTest, EveryWayAKeyedRequestEndsLeavesItsKeyDoneOrUnknown) {
  ServerLimits limits;
  limits.outside_workers = 1;
  limits.queue_length = 1;
  start(limits);
  using State = Outcomes::State;
  testing::internal::CaptureStdout();

  // A handler that throws: its 500 is the outcome.
  EXPECT_TRUE(exchange(keyed("POST /api/throw", "thrown")).starts_with("HTTP/1.1 500 "));
  EXPECT_EQ(outcomes_->find("thrown").outcome.status, 500u);

  // Work that stops for its client: forgotten once the client went.
  int fd = connect_client();
  send_all(fd, keyed("POST /api/watch-stops", "stopped", "x"));
  watcher_.wait_entered();
  EXPECT_EQ(outcomes_->find("stopped").state, State::kRunning);
  ::close(fd);
  EXPECT_TRUE(watcher_.ended_by_cancel());
  EXPECT_TRUE(wait_state("stopped", State::kUnknown));
  watcher_.reset();

  // Work whose reply is true whoever waits (this one ends when its client
  // goes, and does not say it stopped): kept, though nobody heard it.
  fd = connect_client();
  send_all(fd, keyed("POST /api/watch", "ran-on", "x"));
  watcher_.wait_entered();
  ::close(fd);
  EXPECT_TRUE(watcher_.ended_by_cancel());
  EXPECT_TRUE(wait_state("ran-on", State::kDone));
  EXPECT_EQ(outcomes_->find("ran-on").outcome.body, "watched");
  watcher_.reset();

  // Work handed on to a full lane: the busy reply, and nothing kept.
  const std::vector<int> held = hold(1, "POST /api/slow HTTP/1.1\r\nHost: x\r\nX-API-Token: T\r\n\r\n");
  const std::string busy = exchange(keyed("POST /api/hand-on", "handed-busy"));
  EXPECT_TRUE(busy.ends_with("\r\n\r\noutside busy")) << busy;
  EXPECT_EQ(outcomes_->find("handed-busy").state, State::kUnknown);
  release(held);
  gate_.reset();

  // Queued work: a full queue's busy reply, and work whose client left the
  // queue before its turn: both unknown; the run in its turn is kept.
  const int running = connect_client();
  send_all(running, keyed("POST /api/queued", "in-turn", "hold"));
  queue_.wait_ran(1);
  const int waiting = connect_client();
  send_all(waiting, keyed("POST /api/queued", "left", "left"));
  queue_.wait_checked(2);
  const std::string full = exchange(keyed("POST /api/queued", "queue-full", "full"));
  EXPECT_TRUE(full.ends_with("\r\n\r\nqueue full")) << full;
  EXPECT_EQ(outcomes_->find("queue-full").state, State::kUnknown);
  EXPECT_EQ(outcomes_->find("left").state, State::kRunning);
  ::close(waiting);
  ASSERT_TRUE(queue_.wait_cancelled("left"));
  EXPECT_TRUE(wait_state("left", State::kUnknown));
  queue_.open();
  EXPECT_NE(read_to_close(running).find("ran hold"), std::string::npos);
  ::close(running);
  EXPECT_EQ(outcomes_->find("in-turn").outcome.body, "ran hold");
  EXPECT_EQ(queue_.ran(), std::vector<std::string>{"hold"});
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(ServerTest, AStoreOfRunningKeysTurnsANewOneAwayAndForgetsNothing) {
  outcomes_ = std::make_shared<Outcomes>(1, 1024);
  start();
  const int fd = connect_client();
  send_all(fd, keyed("POST /api/slow", "first"));
  gate_.wait_entered(1);
  const std::string busy = exchange(keyed("POST /api/outside", "second"));
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_EQ(outcomes_->find("second").state, Outcomes::State::kUnknown);
  EXPECT_EQ(outcomes_->find("first").state, Outcomes::State::kRunning);
  gate_.open();
  EXPECT_NE(read_to_close(fd).find("waited"), std::string::npos);
  ::close(fd);
  // Once it finished, a new key takes its room.
  EXPECT_TRUE(exchange(keyed("POST /api/outside", "second")).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(outcomes_->find("first").state, Outcomes::State::kUnknown);
}

TEST_F(ServerTest, TakenPortIsReported) {
  start();
  Server second(io_, Router(testing_support::make_state("T"), {}, [](std::string_view) { return Reply{}; }));
  auto r = second.bind({boost::asio::ip::make_address("127.0.0.1"), port_});
  ASSERT_FALSE(r.ok());
  // Error numbers differ between processors (98 on x86, 125 on MIPS).
  EXPECT_NE(r.error().find("(os error " + std::to_string(EADDRINUSE) + ")"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace zarn::web
