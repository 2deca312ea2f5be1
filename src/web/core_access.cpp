/*
 * Wraps the controller client in the streaming GET the metrics sampler calls. Each call builds one
 * authenticated request to the controller with the caller's time limit and feeds the reply, chunk
 * by chunk, to the caller's sink.
 */
#include "web/core_access.hpp"

#include "net/http_client.hpp"

namespace zarn::web {

monitor::ControllerGet controller_get(proxy::ControllerClient controller) {
  return [controller = std::move(controller)](std::string_view path, std::chrono::milliseconds limit,
                                              const std::function<bool(std::string_view)>& sink) -> Result<void> {
    net::HttpRequest req;
    req.url = controller.base_url + std::string(path);
    proxy::with_controller_auth(controller, req);
    req.timeout = limit;
    bool stopped = false;
    // Records when the caller's sink asked to stop, so that stop is not reported as a failed
    // fetch.
    req.sink = [&](std::string_view chunk) {
      if (sink(chunk)) return true;
      stopped = true;
      return false;
    };
    auto reply = net::http_fetch(net::ProxyPolicy{}, req);
    // Any failure other than the sink's own stop returns the fetch's error.
    if (!reply && !stopped) return Error{reply.error()};
    return {};
  };
}

}  // namespace zarn::web
