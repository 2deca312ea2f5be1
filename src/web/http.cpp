/*
 * Builds the replies every handler returns and parses the request parts they share. The reply
 * makers fix the status, content type and body. hand_on attaches deferred work and its lane to a
 * busy reply. if_match_admits checks an If-Match field against a strong tag, and split_target
 * splits a request target into path and query.
 */
#include "web/http.hpp"

namespace zarn::web {

Reply text_reply(unsigned status, std::string body) {
  return Reply{status, kTextPlain, std::move(body), {}};
}

Reply json_reply(unsigned status, const json::Json& body) {
  return Reply{status, kApplicationJson, json::dump_compact(body), {}};
}

Reply json_reply(unsigned status, const json::OrderedJson& body) {
  return Reply{status, kApplicationJson, json::dump_compact(body), {}};
}

Reply hand_on(Lane lane, Reply busy, std::function<Reply(const sys::CancelFlag*)> work) {
  // The one reply object carries both the busy answer and the work, together with the lane to run
  // it on.
  busy.then = std::move(work);
  busy.then_lane = lane;
  return busy;
}

Reply dropped_if_cancelled(const sys::CancelFlag* cancel, Reply reply) {
  if (sys::cancelled(cancel)) reply.dropped = true;
  return reply;
}

json::Json success_message_json(bool success, std::string message, std::string error) {
  json::Json j = json::Json::object();
  // "error" appears only when it is non-empty, so the envelope has either two or three keys.
  if (!error.empty()) j["error"] = std::move(error);
  j["message"] = std::move(message);
  j["success"] = success;
  return j;
}

Reply reject_json_shape(const std::string& detail) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + detail);
}

Reply reject_query(const std::string& detail) {
  return text_reply(400, "Failed to deserialize query string: " + detail);
}

std::string etag_of(std::string_view tag) { return "\"" + std::string(tag) + "\""; }

bool if_match_admits(std::string_view value, std::string_view tag) {
  constexpr std::string_view kBlanks = " \t";
  const auto skip = [&](std::size_t i) {
    while (i < value.size() && kBlanks.find(value[i]) != std::string_view::npos) ++i;
    return i;
  };
  std::size_t i = skip(0);
  // A lone "*" (blanks around it allowed) admits any tag; a "*" inside a list is malformed and
  // fails at the quote check below.
  if (i < value.size() && value[i] == '*' && skip(i + 1) == value.size()) return true;
  bool admits = false;
  bool any = false;
  while (i < value.size()) {
    if (value[i] == ',') {  // empty list elements are allowed
      i = skip(i + 1);
      continue;
    }
    bool weak = false;
    if (value.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    if (i >= value.size() || value[i] != '"') return false;
    const auto close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view opaque = value.substr(i + 1, close - i - 1);
    for (unsigned char c : opaque) {
      if (c < 0x21 || c == 0x7f) return false;  // no blanks or controls in a tag
    }
    // Weak tags are parsed but never match, so W/"5" does not admit revision 5 while "5" does; any
    // malformed element makes the whole field fail, even after a match.
    if (!weak && opaque == tag) admits = true;
    any = true;
    i = skip(close + 1);
    if (i < value.size() && value[i] != ',') return false;
  }
  // An empty or all-comma field holds no tag and admits nothing.
  return any && admits;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const auto slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target.front() == '?') {
        // "http://host?q" has the path "/" and the query q.
        return {"/", target.substr(1)};
      }
      break;
    }
  }
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace zarn::web
