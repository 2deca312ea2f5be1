// Request and reply types shared by the router, the handlers and the
// server. Handlers are plain blocking functions that never see a socket.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "sys/cancel.hpp"
#include "text/json.hpp"

namespace zarn::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;

/// Where a route's handler (or the work it hands on, see hand_on) runs.
enum class Lane {
  kInline,   // only copies state already in memory (taking no lock held across
             // work): answered on the I/O thread, no hand-over to a lane
  kQuick,    // reads state or small files: the quick lane
  kPoll,     // the console's polls: a lane of their own, so long jobs never
             // hold them up; each handler bounds its own waits
  kLocal,    // the owner's work on the router itself (settings, restart, the
             // core's tables, selection, import): the local lane, capped,
             // answers 503 when full; outside work never takes its places
  kOutside,  // work that waits on the outside world (panel, mirrors, code
             // host, node tests, downloads): the outside lane, capped the
             // same way apart from the local one
  kQueued,   // a route: checked at once on a lane of its own; work handed on
             // to it waits its turn: one at a time, in arrival order, holding
             // no place while it waits, in a short bounded queue
};

/// A complete reply; the server adds Content-Length.
struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set only by hand_on: the rest of the handler's work, to run on
  // `then_lane` once the handler's own place is given back. It gets the
  // request's cancel flag (null: nobody watches) and makes the reply, or
  // hands on again. The fields above are then the reply for when that lane
  // has no room (full, or its queue full).
  std::function<Reply(const sys::CancelFlag*)> then = nullptr;
  Lane then_lane = Lane::kQueued;
  // Set when the work was stopped, or never started, because its client
  // went (dropped_if_cancelled), or, by the server, because its lane or
  // queue had no room: the reply tells nothing the work did, so a keyed
  // request's outcome is forgotten, not kept.
  bool dropped = false;
};

/// The body of the 503 reply of a full lane, and of a connection turned
/// away at the connection cap.
inline constexpr const char* kLaneFull = "服务繁忙：后台任务已满，请稍后重试";

/// A reply that hands the rest of the work on to `lane` (under its cap;
/// kQueued: in its turn). `busy` answers when that lane has no room.
Reply hand_on(Lane lane, Reply busy, std::function<Reply(const sys::CancelFlag*)> work);

/// `reply` of work that stops once its client goes (`cancel` raised),
/// marked dropped when the flag was raised by its end.
Reply dropped_if_cancelled(const sys::CancelFlag* cancel, Reply reply);

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kApplicationJson = "application/json";

/// A plain-text reply ("text/plain; charset=utf-8").
Reply text_reply(unsigned status, std::string body);
/// A compact JSON reply ("application/json").
Reply json_reply(unsigned status, const json::Json& body);
Reply json_reply(unsigned status, const json::OrderedJson& body);

/// What a route reads from the request besides the shared state.
enum class Input {
  kNone,          // never reads the body; any body is accepted and ignored
  kJson,          // JSON body (JSON content type required)
  kOptionalJson,  // JSON body when a Content-Type is present, else none
  kText,          // body as UTF-8 text, any content type
  kQuery,         // the query string, parsed by the handler
  kKey,           // the Idempotency-Key header, required; no body
};

/// The request as a handler sees it.
struct Call {
  const Request& request;
  std::string_view path;                // raw path, no query
  std::string_view query;               // raw query without '?', may be empty
  const json::JsonDoc* body = nullptr;  // parsed body for JSON inputs, else null
  // Raised when the client has gone away while the handler runs (never
  // raised for a handler on the I/O thread); null: nobody watches.
  const sys::CancelFlag* cancel = nullptr;
};

using Handler = std::function<Reply(const SharedState&, const Call&)>;

/// One row of the route table.
struct Route {
  http::verb method;
  std::string_view path;
  Input input;
  Lane lane;
  Handler handler;
};

/// The reply envelope {"error"?, "message", "success"} (keys in byte order);
/// `error` is left out when empty.
json::Json success_message_json(bool success, std::string message, std::string error = {});

/// The 422 reply of a JSON body with the wrong shape; `detail` is the
/// record reader's message.
Reply reject_json_shape(const std::string& detail);
/// The 400 reply of a query string that can't be read as its record.
Reply reject_query(const std::string& detail);

/// An entity tag as a reply's ETag carries it: the text in double quotes.
std::string etag_of(std::string_view tag);

/// Whether an If-Match value (the request's fields joined with ", ") admits
/// a record whose ETag is etag_of(`tag`): "*", or a list naming it.
/// Comparison is strong (a W/ tag never matches); a value that is no list
/// of entity tags admits nothing.
bool if_match_admits(std::string_view value, std::string_view tag);

/// Splits a request target into its raw path and query. An absolute-form
/// target ("http://host/p?q") yields its path part.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace zarn::web
