#include "web/server.hpp"

#include "sys/cancel.hpp"
#include "sys/lane_pool.hpp"
#include "sys/log.hpp"
#include "web/body_clock.hpp"
#include "web/keyed_writes.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "text/utf8.hpp"

namespace zarn::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// A lane thread with no work for this long ends; an idle daemon holds none.
constexpr std::chrono::seconds kLaneIdleTime{30};

// One open connection. Lives in Impl::connections (stable addresses) and is
// touched only on the I/O thread.
struct Connection {
  Connection(tcp::socket socket, asio::ip::address peer_, bool limited_)
      : stream(std::move(socket)), peer(peer_), limited(limited_) {}
  beast::tcp_stream stream;
  const asio::ip::address peer;  // the client's address
  const bool limited;            // counted against the per-client cap
  // A request is past the router's checks (its body, handler or reply is
  // under way). Connections that are not busy may be closed to admit new ones.
  bool busy = false;
  Clock::time_point idle_since = Clock::now();
  bool evicted = false;  // closed to make room; no longer counted
};

// Places taken on the capped lanes: requests whose handler works there.
// Touched only on the I/O thread.
struct LanePlaces {
  std::size_t local = 0;
  std::size_t outside = 0;
};

// One request's wait for its turn on the queued lane.
struct Ticket {
  explicit Ticket(asio::io_context& io) : wake(io) {}
  asio::steady_timer wake;  // cancelled when the turn comes
  bool granted = false;
};

// The turns of queued work: whether one runs, and the ones waiting behind
// it in arrival order. Touched only on the I/O thread.
struct Turns {
  bool taken = false;
  std::deque<std::shared_ptr<Ticket>> waiting;
};

// One place on a capped lane, held from its making to its end.
class LanePlace {
 public:
  LanePlace(std::shared_ptr<LanePlaces> owner, std::size_t& taken)
      : owner_(std::move(owner)), taken_(taken) {
    ++taken_;
  }
  LanePlace(const LanePlace&) = delete;
  LanePlace& operator=(const LanePlace&) = delete;
  ~LanePlace() { --taken_; }

 private:
  std::shared_ptr<LanePlaces> owner_;  // keeps `taken_` alive
  std::size_t& taken_;
};

struct Server::Impl {
  asio::io_context& io;
  Router router;
  ServerLimits limits;
  sys::LanePool quick_pool;
  sys::LanePool poll_pool;
  sys::LanePool local_pool;
  sys::LanePool outside_pool;
  // Paths that are no route (the console files, decoded per request): one
  // thread, so clients asking for the page keep neither the I/O thread nor
  // another lane busy.
  sys::LanePool fallback_pool;
  // A queued route: its check on one thread (in the order the checks
  // came), then, in its turn (`turns`, in the order the checks answered),
  // its work on another.
  sys::LanePool check_pool;
  sys::LanePool turn_pool;
  tcp::acceptor acceptor;
  // Touched only on the I/O thread.
  std::list<Connection> connections;
  std::size_t counted = 0;       // connections not evicted
  std::map<asio::ip::address, std::size_t> per_client;  // the same, by limited client
  std::size_t refusing = 0;  // connections turned away whose 503 is under way
  // Shared with the sessions: a session frame the io_context destroys after
  // the server still gives its place back.
  std::shared_ptr<LanePlaces> places = std::make_shared<LanePlaces>();
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();

  Impl(asio::io_context& io_, Router router_, ServerLimits limits_)
      : io(io_),
        router(std::move(router_)),
        limits(limits_),
        quick_pool(limits_.workers, kLaneIdleTime),
        poll_pool(limits_.poll_workers, kLaneIdleTime),
        local_pool(limits_.local_workers, kLaneIdleTime),
        outside_pool(limits_.outside_workers, kLaneIdleTime),
        fallback_pool(1, kLaneIdleTime),
        check_pool(1, kLaneIdleTime),
        turn_pool(1, kLaneIdleTime),
        acceptor(io_) {}

  // Runs `f` (which must not throw) on `pool` and resumes the calling
  // coroutine on the I/O thread with its result. The pool thread never
  // waits for anything of ours. When the pool cannot run it at all (no
  // thread can be started), the answer is the busy 503.
  template <class F>
  static awaitable<Reply> on_lane(sys::LanePool& pool, F f) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
        [&pool](auto handler, F f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          auto io_ex = work.get_executor();
          // std::function copies what it holds; the handler is move-only.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> job = [f = std::move(f), shared, work]() mutable {
            Reply reply = f();
            asio::post(work.get_executor(), [shared, reply = std::move(reply)]() mutable {
              std::move(*shared)(std::move(reply));
            });
          };
          if (!pool.post(job)) {
            asio::post(io_ex, [shared]() mutable {
              Reply busy = text_reply(503, kLaneFull);
              busy.dropped = true;
              std::move(*shared)(std::move(busy));
            });
          }
        },
        use_awaitable, std::move(f));
  }

  sys::LanePool& pool_of(Lane lane) {
    switch (lane) {
      case Lane::kPoll: return poll_pool;
      case Lane::kLocal: return local_pool;
      case Lane::kOutside: return outside_pool;
      case Lane::kQueued: return check_pool;
      case Lane::kInline:
      case Lane::kQuick: break;
    }
    return quick_pool;
  }

  // The places taken on `lane`, or null for a lane without a cap.
  std::size_t* taken_on(Lane lane) {
    switch (lane) {
      case Lane::kLocal: return &places->local;
      case Lane::kOutside: return &places->outside;
      default: return nullptr;
    }
  }

  // Whether `lane` has a cap and every place of it is taken.
  bool lane_full(Lane lane) {
    const std::size_t* taken = taken_on(lane);
    if (taken == nullptr) return false;
    return *taken >= (lane == Lane::kLocal ? limits.local_workers : limits.outside_workers);
  }

  // Makes room for one more connection: closes the longest-idle one that has
  // no request in progress, from `peer` only when given. False when every
  // such connection is busy.
  bool evict_idle(const asio::ip::address* peer = nullptr);
  // Gives a connection's places back (once: at eviction or at its end).
  void release_place(Connection& c);

  awaitable<void> accept_loop();
  awaitable<void> session(Connection& conn);
  // For a keyed write whose body is whole: the reply that stands in for
  // running it (the repeat of a finished one, 409 while it runs, 422 for a
  // key given for another request, the busy 503 when `lane` or the store
  // has no room), or none once its key is recorded as running in `pending`.
  std::optional<Reply> take_key(const Request& request, Lane lane, std::optional<PendingOutcome>& pending);
  // Runs the work `handed` hands on (Reply::then) on its lane, under that
  // lane's cap; `handed` itself (its busy reply) when the lane has no room.
  awaitable<Reply> continue_on(Reply handed, const Request& request,
                               std::shared_ptr<sys::CancelFlag> cancel);
  // Runs queued work in its turn: at once when none runs, else after the
  // ones waiting before it; `busy` when limits.queue_length wait already.
  // Work whose client goes while it waits leaves the queue unrun.
  awaitable<Reply> in_turn(Reply busy, std::function<Reply()> work, const sys::CancelFlag& cancel);
  // Turns a connection away at the cap: the busy 503, then the close.
  void refuse(tcp::socket socket);
  awaitable<void> refusal(tcp::socket socket);
  // Ends a connection whose reply is out: shuts our end, and when `drain`,
  // reads away what the client still sends first (bounded in time and
  // amount; stops early once `evicted` is set).
  awaitable<void> close_after_reply(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    bool drain, const bool& evicted);
  awaitable<bool> write_reply(beast::tcp_stream& stream, Reply reply, unsigned version,
                              bool keep_alive, bool head_only);
  // Writes `res`; false when the connection failed or stalled.
  awaitable<bool> send(beast::tcp_stream& stream, http::response<http::string_body>& res);
};

namespace {

// How long a connection closed after an early reply may keep reading away
// what the client still sends.
constexpr std::chrono::seconds kLingerTime{2};

// How often queued work that waits its turn looks whether its client is
// still there.
constexpr std::chrono::milliseconds kTurnLook{200};


bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

std::string os_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// An IPv4 client on a dual-stack socket is the same client as on an IPv4 one.
asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The router's nginx reaches the daemon from 127.0.0.1 for every console
// user; capping that address would let one user lock out the others.
bool is_forwarder(const asio::ip::address& a) {
  return a.is_v4() && a.to_v4() == asio::ip::address_v4::loopback();
}

// Watches a connection whose request is being handled: when the client
// closes it (or it breaks), `flag` is raised. Stops at the first sign of
// life (more bytes: a pipelined request) and once `watching` is cleared;
// the connection outlives `watching` being set.
void watch_for_close(Connection& conn, std::shared_ptr<sys::CancelFlag> flag,
                     std::shared_ptr<bool> watching) {
  conn.stream.socket().async_wait(
      tcp::socket::wait_read, [&conn, flag, watching](const boost::system::error_code& ec) {
        if (!*watching || ec) return;
        char byte;
        const ssize_t n =
            ::recv(conn.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
          flag->raise();  // the client's end is closed
        } else if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            watch_for_close(conn, flag, watching);
          } else {
            flag->raise();  // reset or broken
          }
        }
      });
}

// The (unwritten) reply of work dropped because its client went.
Reply dropped_reply() {
  Reply reply;
  reply.dropped = true;
  return reply;
}

// Runs a handler step (`f`) for `request`: a throw is logged and answered 500.
template <class F>
Reply guarded(const Request& request, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    // The path alone: the query may carry the console token.
    log::error("请求处理异常 {}: {}", text::lossy_utf8(split_target(request.target()).first), e.what());
  } catch (...) {
    log::error("请求处理异常 {}: 未知异常", text::lossy_utf8(split_target(request.target()).first));
  }
  return text_reply(500, "内部错误");
}

// A time limit on one read that, unlike the stream's own, leaves the
// socket open: it only cancels the read, so the server can still answer.
class ReadDeadline {
 public:
  explicit ReadDeadline(asio::io_context& io) : timer_(io) {}
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() { disarm(); }

  // Cancels the reads on `socket` once `limit` has passed, unless disarmed first.
  void arm(tcp::socket& socket, Clock::duration limit) {
    const std::uint64_t armed = ++state_->round;
    state_->expired = false;
    timer_.expires_after(limit);
    timer_.async_wait([&socket, state = state_, armed](const boost::system::error_code& ec) {
      // A later round (or none) means the read is over and `socket` may be gone.
      if (ec || state->round != armed) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }

  // Call once the read is over; true when the limit cut it short.
  bool disarm() {
    ++state_->round;
    timer_.cancel();
    return state_->expired;
  }

 private:
  struct State {
    std::uint64_t round = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A reply's bytes the kernel keeps queued for a client before they go out:
// past this, a write waits until the client reads. A client that never reads
// then holds one reply in the making, never a kernel buffer of replies made
// one after another for the requests it pipelined.
constexpr int kUnsentLimit = 16 * 1024;

// Feeds `parser` what `buffer` holds and, when it needs more, reads once from
// `stream` and feeds it again (Beast's read_some, one read at most). Here,
// unlike in Beast's own read, the parser works in the session: a throw (a
// field past Beast's size limit, no memory) becomes an error the session
// answers instead of leaving the I/O thread. The buffer never holds more
// than `hold` bytes, so a header, a chunk header with its extensions or a
// trailer is parsed only when it fits in them; one still unparsed at `hold`
// is header_limit. Returns the bytes read.
template <bool isRequest>
awaitable<std::size_t> read_parsed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::basic_parser<isRequest>& parser, std::size_t hold,
                                   boost::system::error_code& ec) {
  // True when the parser has taken a step (or failed); false when it needs more.
  const auto feed = [&](bool at_end) {
    ec = {};
    try {
      if (at_end) {
        parser.put_eof(ec);
      } else {
        buffer.consume(parser.put(buffer.data(), ec));
      }
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    } catch (const std::exception&) {
      ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    if (ec != http::error::need_more) return true;
    ec = {};
    if (buffer.size() < hold) return false;
    ec = http::error::header_limit;
    return true;
  };
  if (buffer.size() > 0 && feed(false)) co_return 0;
  const std::size_t n =
      co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, hold - buffer.size())),
                                      asio::redirect_error(use_awaitable, ec));
  buffer.commit(n);
  if (ec == asio::error::eof) {
    if (parser.got_some()) {
      feed(true);
    } else {
      ec = http::error::end_of_stream;
    }
  } else if (!ec && buffer.size() > 0) {
    feed(false);
  }
  co_return n;
}

// Whether the unparsed rest of a chunked body (`held`) is past its last
// chunk's line, in the trailer.
bool in_trailer(std::string_view held) {
  if (held.starts_with("\r\n")) held.remove_prefix(2);  // the previous chunk's end
  std::size_t digits = 0;
  while (digits < held.size() && held[digits] == '0') ++digits;
  if (digits == 0 || (digits < held.size() && std::isxdigit(static_cast<unsigned char>(held[digits])))) {
    return false;
  }
  return held.find("\r\n", digits) != std::string_view::npos;
}

// Keeps a client that never reads from having more than kUnsentLimit of
// replies queued in the kernel (a best effort: an old kernel lacks it).
void limit_unsent(tcp::socket& socket) {
  const int limit = kUnsentLimit;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

}  // namespace

awaitable<bool> Server::Impl::write_reply(beast::tcp_stream& stream, Reply reply,
                                          unsigned version, bool keep_alive, bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // HEAD keeps the Content-Length of the body it does not send.
  if (head_only) res.body().clear();
  co_return co_await send(stream, res);
}

awaitable<bool> Server::Impl::send(beast::tcp_stream& stream,
                                   http::response<http::string_body>& res) {
  // The reply goes out in pieces, each as much as the socket takes, and the
  // time limit starts again with each: a reply ends only once none of it
  // could be sent for write_timeout. A client that reads however slowly
  // gets all of it; one that stops reading is cut as before. Every reply
  // goes out through this one write: each distinct Beast write is a large
  // set of template code in the binary.
  http::response_serializer<http::string_body> out(res);
  boost::system::error_code ec;
  while (!out.is_done()) {
    stream.expires_after(limits.write_timeout);
    co_await http::async_write_some(stream, out, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

namespace {

// A Transfer-Encoding the server can frame: its last coding must be
// "chunked". Anything else leaves the body's end unknown, and reading on
// would take the body for the next request.
bool transfer_encoding_framed(const RequestHeader& header) {
  const auto it = header.find(http::field::transfer_encoding);
  if (it == header.end()) return true;
  // Every Transfer-Encoding line counts; the last coding of the last one decides.
  std::string_view last;
  for (auto range = header.equal_range(http::field::transfer_encoding); range.first != range.second;
       ++range.first) {
    last = std::string_view(range.first->value());
  }
  const auto comma = last.rfind(',');
  auto coding = text::trim(comma == std::string_view::npos ? last : last.substr(comma + 1));
  const auto semi = coding.find(';');
  if (semi != std::string_view::npos) coding = text::trim(coding.substr(0, semi));
  return text::iequals_ascii(coding, "chunked");
}

}  // namespace

awaitable<void> Server::Impl::session(Connection& conn) {
  beast::tcp_stream& stream = conn.stream;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Set when the session ends right after a reply while the client may
  // still be sending: its unread bytes must be read away before the close.
  bool linger = false;
  bool first_request = true;

  for (;;) {
    conn.busy = false;
    conn.idle_since = Clock::now();
    // Wait for the first byte of the next request under the idle time-out
    // (a new connection gets a shorter one), then give the whole header its
    // own time-out.
    if (buffer.size() == 0) {
      stream.expires_after(first_request ? limits.first_byte_timeout : limits.idle_timeout);
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
      if (ec || conn.evicted) break;
      buffer.commit(n);
    }
    first_request = false;

    http::request_parser<http::empty_body> head;
    head.header_limit(limits.header_limit);
    head.body_limit(boost::none);  // checked below, per route
    // Most requests arrive whole: parse what the buffer holds first, and
    // read (under the header time-out) only when the header is incomplete.
    ec = {};
    stream.expires_after(limits.header_timeout);
    while (!ec && !head.is_header_done() && !conn.evicted) {
      co_await read_parsed(stream, buffer, head, limits.header_limit, ec);
    }
    if (conn.evicted) break;
    if (ec) {
      if (!is_quiet_end(ec) && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
        const unsigned status = ec == http::error::header_limit ? 431 : 400;
        linger = co_await write_reply(stream, text_reply(status, status == 431
                                                                     ? "Request Header Fields Too Large"
                                                                     : "Bad Request"),
                                      11, false, false);
      }
      break;
    }

    const RequestHeader& header = head.get();
    const unsigned version = header.version();
    if (!transfer_encoding_framed(header)) {
      linger = co_await write_reply(stream, text_reply(400, "Bad Request: unsupported Transfer-Encoding"),
                                    version, false, false);
      break;
    }
    const bool keep_alive = head.keep_alive();
    const bool head_only = header.method() == http::verb::head;
    // An HTTP/1.0 client would take the interim reply for the final one.
    const bool expects_continue =
        version >= 11 &&
        text::iequals_ascii(text::trim(std::string_view(header[http::field::expect])), "100-continue");

    Router::Plan plan = router.plan(header);
    // A full lane turns the request away at once, before its body is sent
    // for nothing; a keyed write may be a repeat, answered without a lane,
    // so its body is read first.
    if (plan.route != nullptr && !plan.keyed && lane_full(plan.route->lane)) {
      plan = Router::Plan{nullptr, text_reply(503, kLaneFull), false};
    }
    if (plan.fallback) {
      plan.reply = co_await on_lane(fallback_pool, [this, &header]() noexcept {
        try {
          return router.fallback(header);
        } catch (const std::exception& e) {
          log::error("控制台文件处理异常: {}", e.what());
        }
        return text_reply(500, "内部错误");
      });
      if (conn.evicted) break;
    }
    if (plan.reply) {
      // A body we did not read must never be parsed as the next request.
      const bool reuse = keep_alive && head.is_done();
      const bool sent = co_await write_reply(stream, std::move(*plan.reply), version, reuse, head_only);
      if (!sent || !reuse || conn.evicted) {
        linger = sent && !conn.evicted;
        break;
      }
      continue;
    }

    // From here on the request is in progress: this connection is not
    // closed to admit others.
    conn.busy = true;

    Request request;
    bool body_unread = false;
    if (plan.reads_body) {
      if (head.content_length() && *head.content_length() > limits.body_limit) {
        linger = co_await write_reply(
            stream, text_reply(413, "Failed to buffer the request body: length limit exceeded"),
            version, false, false);
        break;
      }
      if (expects_continue && !head.is_done()) {
        // The same message type as every other reply (one Beast write in the binary).
        http::response<http::string_body> cont{http::status::continue_, version};
        if (!co_await send(stream, cont)) break;
      }
      http::request_parser<http::string_body> body_parser(std::move(head));
      body_parser.body_limit(limits.body_limit);
      // Chunk extensions are never body: they count against the header
      // limit, all of a request's together (and each chunk header is held
      // whole only up to it, in read_parsed).
      std::uint64_t extensions = 0;
      auto count_extensions = [&extensions, this](std::uint64_t, std::string_view ext,
                                                  boost::system::error_code& bad) {
        extensions += ext.size();
        if (extensions > limits.header_limit) bad = http::error::bad_chunk_extension;
      };
      body_parser.on_chunk_header(count_extensions);
      // The body is read here, on the I/O thread, before the request takes
      // a lane place. It must keep coming: each read waits at most the idle
      // limit; and it must flow: whole by its body deadline. These limits
      // leave the socket open (the stream's own would close it), so a
      // client whose body stopped still hears why.
      BodyClock clock(limits.body_idle_timeout, limits.body_timeout, limits.body_min_rate);
      ReadDeadline deadline(io);
      stream.expires_never();
      const char* late = nullptr;  // why the body ran out of time
      while (!body_parser.is_done()) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point whole = clock.deadline();
        if (whole <= now) {
          late = clock.why_late(now);
          break;
        }
        deadline.arm(stream.socket(), std::min<Clock::duration>(limits.body_idle_timeout, whole - now));
        const std::size_t n =
            co_await read_parsed(stream, buffer, body_parser, limits.header_limit, ec);
        if (deadline.disarm() && ec == asio::error::operation_aborted) late = clock.why_late(Clock::now());
        clock.arrived(n);
        if (ec || conn.evicted) break;
      }
      if (conn.evicted) break;
      if (late != nullptr) {
        linger = co_await write_reply(
            stream, text_reply(400, std::string("Failed to buffer the request body: ") + late), version,
            false, false);
        break;
      }
      if (ec == http::error::body_limit) {
        linger = co_await write_reply(
            stream, text_reply(413, "Failed to buffer the request body: length limit exceeded"),
            version, false, false);
        break;
      }
      if (ec == http::error::header_limit || extensions > limits.header_limit) {
        // A trailer is a header; a chunk header is part of the body's framing.
        const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Chosen before the co_await: GCC destroys a temporary picked by ?:
        // inside a co_await expression twice.
        Reply refusal = ec == http::error::header_limit && in_trailer(held)
                            ? text_reply(431, "Request Header Fields Too Large")
                            : text_reply(400, "Failed to buffer the request body: chunk extensions too long");
        linger = co_await write_reply(stream, std::move(refusal), version, false, false);
        break;
      }
      if (ec) {
        // A client that reset the connection can hear nothing; one that
        // stalled, trickled past the time-out or stopped sending is told.
        if (ec != asio::error::connection_reset && ec != asio::error::broken_pipe &&
            ec != asio::error::operation_aborted) {
          linger = co_await write_reply(
              stream, text_reply(400, "Failed to buffer the request body: " + ec.message()), version,
              false, false);
        }
        break;
      }
      request = body_parser.release();
    } else {
      request.base() = std::move(head.get().base());
      body_unread = !head.is_done();
    }
    const bool reuse = keep_alive && !body_unread;

    const Route& route = *plan.route;
    // Only a whole request takes a place on a capped lane. A keyed write's
    // key is looked at first: a repeat or a refusal needs no lane.
    std::optional<PendingOutcome> pending;
    std::optional<Reply> early;
    if (plan.keyed) {
      early = take_key(request, route.lane, pending);
    } else if (lane_full(route.lane)) {
      early = text_reply(503, kLaneFull);
    }
    if (early) {
      const bool sent = co_await write_reply(stream, std::move(*early), version, reuse, head_only);
      if (!sent || !reuse) {
        linger = sent;
        break;
      }
      continue;
    }
    // Held while the handler works; given back once its reply is made (or
    // when the session ends first).
    std::optional<LanePlace> place;
    if (std::size_t* taken = taken_on(route.lane)) place.emplace(places, *taken);

    auto cancel = std::make_shared<sys::CancelFlag>();
    auto run = [this, &route, &request, cancel]() noexcept -> Reply {
      return guarded(request, [&] { return router.run(route, request, cancel.get()); });
    };
    Reply reply;
    if (route.lane == Lane::kInline) {
      reply = run();
    } else {
      // Bytes already here or still unread mean the client is there and
      // talking; otherwise a close while the handler runs cancels it.
      auto watching = std::make_shared<bool>(!body_unread && buffer.size() == 0);
      if (*watching) watch_for_close(conn, cancel, watching);
      reply = co_await on_lane(pool_of(route.lane), run);
      // The handler's place goes back before the work it hands on takes
      // one of its own lane: a local handler never waits on outside work.
      place.reset();
      while (reply.then && !cancel->raised()) {
        reply = co_await continue_on(std::move(reply), request, cancel);
      }
      // Work handed on that never started: its client went first.
      if (reply.then) reply.dropped = true;
      if (*watching) {
        *watching = false;
        stream.socket().cancel(ec);
      }
    }
    // The reply is made: the place goes back before the reply is written,
    // so a client that reads slowly (or never) holds only its connection.
    place.reset();
    // A keyed write's outcome is kept before its reply is written, so a
    // reply lost on the way (or never written: its client went) can still
    // be asked for. Work dropped for a client that went is forgotten.
    if (pending) pending->settle(reply);
    // A client that has gone hears nothing: work stopped or dropped for it
    // is never reported as done.
    if (cancel->raised()) break;
    const bool sent = co_await write_reply(stream, std::move(reply), version, reuse, head_only);
    if (!sent || !reuse) {
      linger = sent;
      break;
    }
  }

  // A connection lingering after its reply has no request in progress.
  conn.busy = false;
  co_await close_after_reply(stream, buffer, linger, conn.evicted);
}

std::optional<Reply> Server::Impl::take_key(const Request& request, Lane lane,
                                            std::optional<PendingOutcome>& pending) {
  const std::shared_ptr<Outcomes>& outcomes = router.outcomes();
  std::string key(request[kKeyHeader]);
  std::string identity = write_identity(request.method_string(), request.target(), request.body());
  Outcomes::Seen seen = outcomes->find(key, identity);
  if (seen.state == Outcomes::State::kDone && seen.same) return replayed_reply(std::move(seen.outcome));
  if (seen.state != Outcomes::State::kUnknown) {
    Reply refusal = seen.same ? key_running_reply() : key_reused_reply();
    stamp_revision_now(refusal);
    return refusal;
  }
  // Nothing is recorded for a request that does not run: a full lane, or
  // a store whose every entry still runs (more than the connections can
  // hold, so only a guard).
  if (lane_full(lane) || !outcomes->start(key, std::move(identity))) return text_reply(503, kLaneFull);
  pending.emplace(outcomes, std::move(key));
  return std::nullopt;
}

awaitable<Reply> Server::Impl::continue_on(Reply handed, const Request& request,
                                           std::shared_ptr<sys::CancelFlag> cancel) {
  const Lane lane = handed.then_lane;
  // Work whose client has gone by the time it starts is not started.
  std::function<Reply()> work = [&request, cancel, then = std::move(handed.then)]() noexcept -> Reply {
    if (cancel->raised()) return dropped_reply();
    return guarded(request, [&] { return then(cancel.get()); });
  };
  handed.then = nullptr;
  // The busy reply, when it answers, tells of work never started.
  handed.dropped = true;
  if (lane == Lane::kQueued) co_return co_await in_turn(std::move(handed), std::move(work), *cancel);
  if (lane_full(lane)) co_return handed;
  std::optional<LanePlace> place;
  if (std::size_t* taken = taken_on(lane)) place.emplace(places, *taken);
  co_return co_await on_lane(pool_of(lane), std::move(work));
}

awaitable<Reply> Server::Impl::in_turn(Reply busy, std::function<Reply()> work,
                                       const sys::CancelFlag& cancel) {
  const std::shared_ptr<Turns> t = turns;
  if (t->taken) {
    if (t->waiting.size() >= limits.queue_length) co_return busy;
    // Waits holding no place; woken when its turn comes, and every moment
    // to see whether its client is still there.
    auto ticket = std::make_shared<Ticket>(io);
    t->waiting.push_back(ticket);
    boost::system::error_code ec;
    while (!ticket->granted && !cancel.raised()) {
      ticket->wake.expires_after(kTurnLook);
      co_await ticket->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (!ticket->granted) {
      // Its client has gone: it leaves the queue unrun, and its connection closes.
      std::erase(t->waiting, ticket);
      co_return dropped_reply();
    }
  } else {
    t->taken = true;
  }
  Reply reply = co_await on_lane(turn_pool, std::move(work));
  // The turn passes to the first that waits (a client gone meanwhile gives
  // it up at once).
  if (t->waiting.empty()) {
    t->taken = false;
  } else {
    const std::shared_ptr<Ticket> next = std::move(t->waiting.front());
    t->waiting.pop_front();
    next->granted = true;
    next->wake.cancel();
  }
  co_return reply;
}

awaitable<void> Server::Impl::close_after_reply(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                bool drain, const bool& evicted) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    // Closing with request bytes unread makes the kernel reset the
    // connection and drop the reply still queued for the client. Our end is
    // shut, so the client sees the whole reply and then the end; drop what
    // it still sends until it closes, for a bounded time and amount.
    stream.expires_after(kLingerTime);
    std::uint64_t dropped = 0;
    while (dropped <= limits.body_limit && !evicted) {
      buffer.clear();
      dropped += co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
  stream.close();
}

void Server::Impl::refuse(tcp::socket socket) {
  // Each refusal lasts a moment (the reply, then at most the linger time);
  // past this many at once a connection is closed without a word.
  if (refusing >= limits.max_connections) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  ++refusing;
  asio::co_spawn(io, refusal(std::move(socket)), [this](std::exception_ptr) { --refusing; });
}

awaitable<void> Server::Impl::refusal(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Sent before the request is read: the client reads it once it has sent
  // its request, and the close that follows waits for that.
  const bool sent = co_await write_reply(stream, text_reply(503, kLaneFull), 11, false, false);
  const bool never_evicted = false;
  co_await close_after_reply(stream, buffer, sent, never_evicted);
}

bool Server::Impl::evict_idle(const asio::ip::address* peer) {
  Connection* victim = nullptr;
  for (Connection& c : connections) {
    if (c.busy || c.evicted || (peer != nullptr && c.peer != *peer)) continue;
    if (victim == nullptr || c.idle_since < victim->idle_since) victim = &c;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  release_place(*victim);
  // Its pending read or write ends with an error and the session closes.
  boost::system::error_code ec;
  victim->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  victim->stream.socket().cancel(ec);
  return true;
}

void Server::Impl::release_place(Connection& c) {
  --counted;
  if (!c.limited) return;
  const auto it = per_client.find(c.peer);
  if (it != per_client.end() && --it->second == 0) per_client.erase(it);
}

awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(io);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      log::warn("接受连接失败: {}", os_text(ec));
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {  // gone already
      socket.close(ec);
      continue;
    }
    const asio::ip::address peer = plain_address(remote.address());
    const bool limited = !is_forwarder(peer);
    if (limited) {
      const auto it = per_client.find(peer);
      if (it != per_client.end() && it->second >= limits.max_connections_per_client &&
          !evict_idle(&peer)) {
        refuse(std::move(socket));
        continue;
      }
    }
    if (counted >= limits.max_connections && !evict_idle()) {
      refuse(std::move(socket));
      continue;
    }
    limit_unsent(socket);
    ++counted;
    if (limited) ++per_client[peer];
    connections.emplace_front(std::move(socket), peer, limited);
    const auto it = connections.begin();
    asio::co_spawn(io, session(*it), [this, it](std::exception_ptr e) {
      if (!it->evicted) release_place(*it);
      connections.erase(it);
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error("连接处理异常: {}", ex.what());
      } catch (...) {
        log::error("连接处理异常: 未知异常");
      }
    });
  }
}

Server::Server(asio::io_context& io, Router router, ServerLimits limits)
    : impl_(std::make_unique<Impl>(io, std::move(router), limits)) {}

Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Result<void> Server::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail(os_text(ec));
  }
  return {};
}

void Server::start() { asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached); }

tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

}  // namespace zarn::web
