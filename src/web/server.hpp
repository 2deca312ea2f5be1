// The HTTP/1.1 listener: accept, read with limits and time-outs, check the
// request on the I/O thread, run its handler on the route's lane (or on the
// I/O thread for routes that only copy memory), write the reply. Only this
// module touches sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "sys/result.hpp"
#include "web/router.hpp"

namespace zarn::web {

/// However slowly a request body trickles in, it must be whole within this
/// time; otherwise the request is answered 400 and its connection closed,
/// so clients that send slowly hold a connection only for so long.
inline constexpr std::chrono::seconds kBodyTotalTime{60};

/// The rate (bytes a second) a request body must keep up, on average, once
/// its first byte is in and the idle limit's time has passed: a body that
/// trickles more slowly ends about as soon as one that stalls, while one
/// that flows may take up to kBodyTotalTime.
inline constexpr std::uint32_t kBodyMinRate = 4096;

/// Limits that keep slow, idle or greedy clients from exhausting the daemon.
struct ServerLimits {
  // At the cap a new connection takes the place of the longest-idle one
  // (no request in progress); only when all are busy is it turned away at
  // once, with the busy 503.
  std::size_t max_connections = 64;
  // Connections from one client address, so one host can't take every
  // place. At this cap a new connection from that address takes the place
  // of its own longest-idle one, or is turned away (503) when all of its
  // are busy. 127.0.0.1 is not limited: the router's nginx forwards every
  // console user from there, and it sends each request whole (it buffers
  // bodies).
  std::size_t max_connections_per_client = 16;
  std::chrono::milliseconds first_byte_timeout{10000};  // a new connection's first byte
  std::chrono::milliseconds idle_timeout{60000};    // keep-alive wait for the next request
  std::chrono::milliseconds header_timeout{30000};  // a request header, once it has begun
  std::chrono::milliseconds body_timeout{kBodyTotalTime};  // a request body, whole
  std::chrono::milliseconds body_idle_timeout{10000};  // a request body, between two reads
  // A request body must be whole within the idle limit after its first
  // byte, plus the time its bytes take at this rate (0: no rate), and
  // within body_timeout in all.
  std::uint32_t body_min_rate = kBodyMinRate;
  // A reply: the longest time none of it can be sent (a client that stops
  // reading); a reply that keeps going out may take as long as it takes.
  std::chrono::milliseconds write_timeout{60000};
  std::uint32_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 2 * 1024 * 1024;
  std::size_t workers = 4;       // threads of the quick lane
  std::size_t poll_workers = 2;  // threads of the poll lane (the console's polls)
  // Places (and threads) of the two capped lanes. A request holds its place
  // while its handler works, never while its body arrives, its reply is
  // written or it waits its turn; with every place taken a further request
  // of that lane gets 503 at once.
  std::size_t local_workers = 8;    // the owner's work on the router
  std::size_t outside_workers = 8;  // work that waits on the outside world
  // Queued work (a service probe run) waiting its turn behind the one that
  // runs: past this many, the route's busy reply at once, so waiting runs
  // never take the connections the owner's routes need.
  std::size_t queue_length = 8;
};

class Server {
 public:
  /// The server runs on `io` (one I/O thread) and owns the lanes' thread
  /// pools: quick, poll, local and outside handlers each on their own, so
  /// work that waits on the outside world never delays the owner's local
  /// work, a quick handler or a poll; a queued route's check and its work
  /// have a one-thread lane each. Lane threads start on demand and end
  /// after 30 s without work. A request body is read on the I/O thread
  /// before the request takes its place on a lane, and the place goes back
  /// once the reply is made, before it is written: a client that sends or
  /// reads slowly holds its connection, never a lane. Work a handler hands
  /// on (Reply::then) takes a place of its own lane after that. While a
  /// handler runs (or its work waits its turn) the server watches its
  /// connection: when the client goes away, the handler's cancel flag
  /// (Call::cancel) is raised, work handed on is not started (queued work
  /// leaves the queue at once), and no reply is written.
  Server(boost::asio::io_context& io, Router router, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens and binds the listener; the error is the system's reason.
  Result<void> bind(const boost::asio::ip::tcp::endpoint& endpoint);

  /// Starts accepting connections on the io_context.
  void start();

  /// The bound address (useful with port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::web
