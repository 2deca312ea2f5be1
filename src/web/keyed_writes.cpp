/*
 * Checks a request's Idempotency-Key header and builds the replies that stand in for running a
 * keyed write. key_problem refuses, in this order, a missing, repeated, empty, overlong or
 * non-visible key. The fixed refusals wrap a message in the success_message_json envelope.
 * replayed_reply and outcome_reply rebuild or describe a StoredOutcome taken from the outcome
 * store.
 */
#include "web/keyed_writes.hpp"

#include <fmt/format.h>

namespace zarn::web {

bool is_write(http::verb method) {
  return method == http::verb::post || method == http::verb::put || method == http::verb::delete_;
}

std::optional<std::string> key_problem(const RequestHeader& header, bool required) {
  const std::size_t given = header.count(kKeyHeader);
  if (given == 0) {
    if (!required) return std::nullopt;
    return std::string("缺少该请求头");
  }
  // Several Idempotency-Key fields are refused before the value is read, so header[] never has to
  // pick one of them.
  if (given > 1) return fmt::format("请求头给出了 {} 次，只能给出一次", given);
  const std::string_view key = header[kKeyHeader];
  if (key.empty()) return std::string("不能为空");
  if (key.size() > kKeyMaxLength) {
    return fmt::format("长度为 {} 字节，最多 {} 字节", key.size(), kKeyMaxLength);
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x21 || c > 0x7e) {
      // The position is 1-based: for the key "ab c" the blank is byte 3, reported as 0x20.
      return fmt::format("第 {} 个字节 0x{:02X} 不是可见 ASCII 字符（只允许 0x21–0x7E）", i + 1, c);
    }
  }
  return std::nullopt;
}

Reply bad_key_reply(const std::string& why) {
  return json_reply(400, success_message_json(false, "Idempotency-Key 无效：" + why, "bad_idempotency_key"));
}

Reply key_running_reply() {
  return json_reply(409, success_message_json(false, "该请求仍在执行中，请稍后查询结果", "request_in_progress"));
}

Reply key_reused_reply() {
  return json_reply(422, success_message_json(false, "Idempotency-Key 已用于另一个请求", "idempotency_key_reused"));
}

Reply replayed_reply(StoredOutcome outcome) {
  Reply reply{outcome.status, std::move(outcome.content_type), std::move(outcome.body),
              std::move(outcome.headers)};
  reply.headers.emplace_back(kReplayedHeader, "true");
  return reply;
}

Reply outcome_reply(const Outcomes::Seen& seen) {
  json::Json body = json::Json::object();
  switch (seen.state) {
    case Outcomes::State::kUnknown: body["state"] = "unknown"; break;
    case Outcomes::State::kRunning: body["state"] = "running"; break;
    case Outcomes::State::kDone: {
      const StoredOutcome& o = seen.outcome;
      json::Json headers = json::Json::object();
      // A name repeated in the stored headers collapses to its last value in this object.
      for (const auto& [name, value] : o.headers) headers[name] = value;
      body["body"] = o.body;
      body["body_kept"] = o.body_kept;
      body["content_type"] = o.content_type;
      body["headers"] = std::move(headers);
      body["state"] = "done";
      body["status"] = o.status;
      break;
    }
  }
  return json_reply(200, body);
}

}  // namespace zarn::web
