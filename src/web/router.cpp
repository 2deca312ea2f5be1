/*
 * Turns a request header into a plan, and a complete request into a reply. plan() looks up the
 * exact path, applies the token guard to guarded paths, and picks the route by method, with HEAD
 * falling back to GET. It then checks the Idempotency-Key on guarded writes and key routes, checks
 * the JSON content type, and decides whether the body must be read. run() parses the body for the
 * route's input and calls its handler. Every reply on a guarded path past the guard carries the
 * revision header, and handed-on work stamps its own revision when it starts.
 */
#include "web/router.hpp"

#include "app/api_token.hpp"
#include "sys/random.hpp"
#include "sys/revision.hpp"
#include "text/utf8.hpp"
#include "web/keyed_writes.hpp"

namespace zarn::web {

namespace {

constexpr std::string_view kGuardedPrefixes[] = {"/api/", "/user/notice/fetch"};

bool is_guarded(std::string_view path) {
  for (auto prefix : kGuardedPrefixes) {
    // This is a plain prefix test: everything starting with "/api/" is guarded, while "/api"
    // without the slash is not.
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// A header value the guard may read: visible ASCII, blanks and tabs only.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    // Control bytes other than tab, and any byte from 0x7F up, make the value unreadable here, and
    // token_admits then moves on to its next source.
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  }
  return true;
}

std::string_view first_value(const RequestHeader& header, std::string_view name) {
  const auto it = header.find(name);
  return it == header.end() ? std::string_view() : std::string_view(it->value());
}

bool is_token_char(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
         kSpecials.find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Every guarded reply says how new its content is at least: the revision
// read before its work (or the part of it handed on) ran. Work handed on
// reads its own, later, revision when it starts.
void stamp_revision(Reply& reply, std::uint64_t before) {
  reply.headers.emplace_back(kRevisionHeader, sys::revision_text(before));
  if (!reply.then) return;
  // The handed-on work is wrapped so that, when it runs, it reads the revision first and stamps
  // its own reply. Work it hands on again is wrapped the same way by this recursive call.
  reply.then = [then = std::move(reply.then)](const sys::CancelFlag* cancel) {
    const std::uint64_t start = sys::revision_now();
    Reply r = then(cancel);
    stamp_revision(r, start);
    return r;
  };
}

bool has_content_type(const RequestHeader& header) {
  return header.find(http::field::content_type) != header.end();
}

}  // namespace

bool token_admits(std::string_view token, const RequestHeader& header, std::string_view query) {
  if (header.find(http::field::authorization) != header.end()) {
    std::string_view v = first_value(header, "Authorization");
    if (is_visible_ascii(v)) {
      // Only the exact, case-sensitive "Bearer " prefix is stripped; the rest is trimmed and must
      // equal the whole token.
      if (v.substr(0, 7) == "Bearer ") v.remove_prefix(7);
      if (sys::constant_time_equal(text::trim(v), token)) return true;
    }
  }
  if (header.find("X-API-Token") != header.end()) {
    const std::string_view v = first_value(header, "X-API-Token");
    if (is_visible_ascii(v) && sys::constant_time_equal(text::trim(v), token)) return true;
  }
  // Every pair is tried, raw: no percent decoding, no '+' to blank, no trim.
  bool admitted = false;
  std::size_t start = 0;
  // An empty query is skipped. Otherwise each &-separated piece is checked, including empty pieces
  // from "&&" or a trailing "&", and the loop goes on after a match.
  while (start <= query.size() && !query.empty()) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token" &&
        sys::constant_time_equal(piece.substr(eq + 1), token)) {
      admitted = true;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return admitted;
}

void stamp_revision_now(Reply& reply) { stamp_revision(reply, sys::revision_now()); }

Reply unauthorized_reply() {
  json::OrderedJson body;
  body["error"] = "Unauthorized";
  body["message"] = "未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问";
  return json_reply(401, body);
}

bool is_json_content_type(std::string_view value) {
  const auto semi = value.find(';');
  const auto media = text::trim(value.substr(0, semi));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = media.substr(0, slash);
  const auto subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Type and subtype compare case-insensitively. For "Application/Problem+JSON; charset=utf-8",
  // the subtype "Problem+JSON" is longer than five bytes and ends in "+JSON", so it counts as
  // JSON; "application/+json" does not.
  if (!text::iequals_ascii(type, "application")) return false;
  if (text::iequals_ascii(subtype, "json")) return true;
  return subtype.size() > 5 && text::iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

Router::Router(SharedState state, std::vector<Route> routes, Fallback fallback,
               std::shared_ptr<Outcomes> outcomes)
    : state_(std::move(state)),
      token_(state_->read()->api_token),
      routes_(std::move(routes)),
      fallback_(std::move(fallback)),
      outcomes_(outcomes ? std::move(outcomes) : std::make_shared<Outcomes>()) {
  // The index holds pointers into routes_, which is never resized after this loop. For a GET and
  // then a POST on one path, Allow becomes "GET,HEAD,POST".
  for (const Route& r : routes_) {
    PathEntry& entry = paths_[std::string(r.path)];
    entry.routes.push_back(&r);
    if (!entry.allow.empty()) entry.allow += ',';
    entry.allow += std::string(http::to_string(r.method));
    if (r.method == http::verb::get) entry.allow += ",HEAD";
  }
}

const Route* Router::find_method(const PathEntry& entry, http::verb method) const {
  for (const Route* r : entry.routes) {
    if (r->method == method) return r;
  }
  // A HEAD request with no route of its own is served by the path's GET route.
  if (method == http::verb::head) return find_method(entry, http::verb::get);
  return nullptr;
}

Router::Plan Router::plan(const RequestHeader& header) const {
  const auto [path, query] = split_target(header.target());
  const auto it = paths_.find(path);
  // Paths outside the table go to the fallback before the guard, so they never get a 401.
  if (it == paths_.end()) return Plan{nullptr, std::nullopt, false, true};

  // The guard is off when the token is empty or equals kOpenApiToken. Its 401 is the one guarded
  // refusal without a revision header.
  if (is_guarded(path) && !token_.empty() && token_ != kOpenApiToken &&
      !token_admits(token_, header, query)) {
    return Plan{nullptr, unauthorized_reply(), false};
  }

  // Unknown method names ("PURGE") map to verb::unknown and get the 405.
  const Route* route =
      header.method() == http::verb::unknown ? nullptr : find_method(it->second, header.method());
  if (route == nullptr) {
    Reply r{405, "", "", {{"Allow", it->second.allow}}};
    if (is_guarded(path)) stamp_revision(r, sys::revision_now());
    return Plan{nullptr, std::move(r), false};
  }

  Plan p{route, {}, false};
  // Only writes on guarded paths may carry a key. A kKey route requires one whatever its method,
  // but unless it is also a guarded write it is not keyed, and its body is not read for the key.
  const bool keyable = is_guarded(path) && is_write(header.method());
  if (keyable || route->input == Input::kKey) {
    if (const auto why = key_problem(header, route->input == Input::kKey)) {
      Reply r = bad_key_reply(*why);
      if (is_guarded(path)) stamp_revision(r, sys::revision_now());
      return Plan{nullptr, std::move(r), false};
    }
    // The body is part of what the key was given for: it is read whatever
    // the route's input.
    p.keyed = p.reads_body = keyable && header.count(kKeyHeader) > 0;
  }

  switch (route->input) {
    case Input::kJson:
    case Input::kOptionalJson: {
      const bool present = has_content_type(header);
      if (route->input == Input::kOptionalJson && !present) return p;
      if (!present || !is_json_content_type(first_value(header, "Content-Type"))) {
        Reply r = text_reply(415, "Expected request with `Content-Type: application/json`");
        if (is_guarded(path)) stamp_revision(r, sys::revision_now());
        return Plan{nullptr, std::move(r), false};
      }
      p.reads_body = true;
      return p;
    }
    case Input::kText: p.reads_body = true; return p;
    case Input::kNone:
    case Input::kQuery:
    case Input::kKey: return p;
  }
  return p;
}

Reply Router::run(const Route& route, const Request& request, const sys::CancelFlag* cancel) const {
  const auto [path, query] = split_target(request.target());
  // Read before the handler runs, so the reply's content is at least this new.
  const std::uint64_t before = sys::revision_now();
  Reply reply = run_handler(route, request, path, query, cancel);
  if (is_guarded(path)) stamp_revision(reply, before);
  return reply;
}

Reply Router::run_handler(const Route& route, const Request& request, std::string_view path,
                          std::string_view query, const sys::CancelFlag* cancel) const {
  Call call{request, path, query, nullptr, cancel};
  std::optional<json::JsonDoc> doc;
  switch (route.input) {
    case Input::kOptionalJson:
      // Without a Content-Type the handler gets a null body, as plan() decided.
      if (!has_content_type(request)) break;
      [[fallthrough]];
    case Input::kJson: {
      auto parsed = json::parse_strict(request.body());
      if (!parsed.ok()) {
        return text_reply(400, "Failed to parse the request body as JSON: " + parsed.error());
      }
      doc = std::move(parsed).value();
      // doc lives in this frame, so call.body is valid only while the handler below runs.
      call.body = &*doc;
      break;
    }
    case Input::kText:
      if (auto bad = text::utf8_error(request.body())) {
        return text_reply(400, "Request body didn't contain valid UTF-8: " + *bad);
      }
      break;
    case Input::kNone:
    case Input::kQuery:
    case Input::kKey: break;
  }
  return route.handler(state_, call);
}

Reply Router::fallback(const RequestHeader& header) const {
  return fallback_(split_target(header.target()).first);
}

Reply Router::handle(const Request& request) const {
  Plan p = plan(request);
  if (p.fallback) return fallback(request);
  if (p.reply) return std::move(*p.reply);
  Reply reply = run(*p.route, request);
  // Handed-on work runs here at once, on this thread, with no cancel flag and no lane cap, so the
  // busy reply of a hand_on is never used.
  while (reply.then) {
    const auto then = std::move(reply.then);
    reply = then(nullptr);
  }
  return reply;
}

}  // namespace zarn::web
