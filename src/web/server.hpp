// The HTTP/1.1 listener: accept, read with limits and time-outs, hand the
// request to the router on the worker pool, write the reply. Only this
// module touches sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "sys/result.hpp"
#include "web/router.hpp"

namespace zarn::web {

/// Limits that keep slow, idle or greedy clients from exhausting the daemon.
struct ServerLimits {
  std::size_t max_connections = 64;              // further connections are closed at once
  std::chrono::milliseconds idle_timeout{60000};    // keep-alive wait for the next request
  std::chrono::milliseconds header_timeout{30000};  // a request header, once it has begun
  std::chrono::milliseconds body_timeout{120000};   // a request body
  std::chrono::milliseconds write_timeout{60000};   // a reply
  std::uint32_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 2 * 1024 * 1024;
  std::size_t workers = 4;  // threads that run the router and handlers
};

class Server {
 public:
  /// The server runs on `io` (its I/O threads) and owns a worker pool.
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
