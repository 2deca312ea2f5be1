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
  busy.then = std::move(work);
  busy.then_lane = lane;
  return busy;
}

json::Json success_message_json(bool success, std::string message, std::string error) {
  json::Json j = json::Json::object();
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
