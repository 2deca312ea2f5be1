#include "web/server.hpp"

#include "sys/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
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

struct Server::Impl {
  asio::io_context& io;
  Router router;
  ServerLimits limits;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  std::size_t active = 0;  // open connections; touched only on the I/O thread

  Impl(asio::io_context& io_, Router router_, ServerLimits limits_)
      : io(io_),
        router(std::move(router_)),
        limits(limits_),
        pool(limits_.workers),
        acceptor(io_) {}

  // Runs `f` on the worker pool and resumes on the I/O thread with its result.
  template <class F>
  awaitable<std::invoke_result_t<F>> on_pool(F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool.get_executor(), [&f]() -> awaitable<R> { co_return f(); }, use_awaitable);
  }

  awaitable<void> accept_loop();
  awaitable<void> session(tcp::socket socket);
  awaitable<bool> write_reply(beast::tcp_stream& stream, Reply reply, unsigned version,
                              bool keep_alive, bool head_only);
};

namespace {

// How long a connection closed after an early reply may keep reading away
// what the client still sends.
constexpr std::chrono::seconds kLingerTime{2};

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

std::string os_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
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

  boost::system::error_code ec;
  stream.expires_after(limits.write_timeout);
  if (head_only) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  }
  co_return !ec;
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Set when the session ends right after a reply while the client may
  // still be sending: its unread bytes must be read away before the close.
  bool linger = false;

  for (;;) {
    // Wait for the first byte of the next request under the idle time-out,
    // then give the whole header its own time-out.
    if (buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }

    http::request_parser<http::empty_body> head;
    head.header_limit(limits.header_limit);
    head.body_limit(boost::none);  // checked below, per route
    stream.expires_after(limits.header_timeout);
    co_await http::async_read_header(stream, buffer, head, asio::redirect_error(use_awaitable, ec));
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
    const bool keep_alive = head.keep_alive();
    const bool head_only = header.method() == http::verb::head;
    // An HTTP/1.0 client would take the interim reply for the final one.
    const bool expects_continue =
        version >= 11 &&
        text::iequals_ascii(text::trim(std::string_view(header[http::field::expect])), "100-continue");

    Router::Plan plan = co_await on_pool([&] { return router.plan(header); });
    if (plan.reply) {
      // A body we did not read must never be parsed as the next request.
      const bool reuse = keep_alive && head.is_done();
      const bool sent = co_await write_reply(stream, std::move(*plan.reply), version, reuse, head_only);
      if (!sent || !reuse) {
        linger = sent;
        break;
      }
      continue;
    }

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
        http::response<http::empty_body> cont{http::status::continue_, version};
        stream.expires_after(limits.write_timeout);
        co_await http::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      http::request_parser<http::string_body> body_parser(std::move(head));
      body_parser.body_limit(limits.body_limit);
      stream.expires_after(limits.body_timeout);
      co_await http::async_read(stream, buffer, body_parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        linger = co_await write_reply(
            stream, text_reply(413, "Failed to buffer the request body: length limit exceeded"),
            version, false, false);
        break;
      }
      if (ec) {
        if (!is_quiet_end(ec) && ec != http::error::partial_message) {
          linger = co_await write_reply(
              stream, text_reply(400, "Failed to buffer the request body: " + ec.message()), version,
              false, false);
        }
        break;
      }
      request = body_parser.release();
    } else {
      request.base() = head.get().base();
      body_unread = !head.is_done();
    }

    const Route& route = *plan.route;
    Reply reply = co_await on_pool([&]() -> Reply {
      try {
        return router.run(route, request);
      } catch (const std::exception& e) {
        log::error("请求处理异常 {}: {}", text::lossy_utf8(request.target()), e.what());
        return text_reply(500, "内部错误");
      } catch (...) {
        log::error("请求处理异常 {}: 未知异常", text::lossy_utf8(request.target()));
        return text_reply(500, "内部错误");
      }
    });
    const bool reuse = keep_alive && !body_unread;
    const bool sent = co_await write_reply(stream, std::move(reply), version, reuse, head_only);
    if (!sent || !reuse) {
      linger = sent;
      break;
    }
  }

  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger) {
    // Closing with request bytes unread makes the kernel reset the
    // connection and drop the reply still queued for the client. Our end is
    // shut, so the client sees the whole reply and then the end; drop what
    // it still sends until it closes, for a bounded time and amount.
    stream.expires_after(kLingerTime);
    std::uint64_t dropped = 0;
    while (dropped <= limits.body_limit) {
      buffer.clear();
      dropped += co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }
  stream.close();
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
    if (active >= limits.max_connections) {
      socket.close(ec);
      continue;
    }
    ++active;
    asio::co_spawn(io, session(std::move(socket)), [this](std::exception_ptr e) {
      --active;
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
  impl_->pool.join();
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
