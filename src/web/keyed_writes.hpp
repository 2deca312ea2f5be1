// The Idempotency-Key rules of the API: which requests may carry a key,
// what a good key is, and the replies that stand in for running a keyed
// write (a repeat, one still running, a key reused) or report a key's
// outcome (GET /api/outcome). The outcomes themselves live in
// web/outcomes; the server applies these rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"
#include "web/outcomes.hpp"

namespace zarn::web {

inline constexpr const char* kKeyHeader = "Idempotency-Key";
inline constexpr std::size_t kKeyMaxLength = 64;
/// The header a repeat's stored reply carries.
inline constexpr const char* kReplayedHeader = "Idempotency-Replayed";

/// Whether `method` changes state (POST, PUT, DELETE): on a guarded path
/// such a request may carry a key.
bool is_write(http::verb method);

/// Why the request's key is refused (the text after "Idempotency-Key 无效："),
/// or nullopt when it carries one good key, or none and `required` is false.
/// A good key is 1 to kKeyMaxLength bytes, each 0x21..0x7E, given once.
std::optional<std::string> key_problem(const RequestHeader& header, bool required);

/// The 400 of a refused key; `why` as key_problem() gives it.
Reply bad_key_reply(const std::string& why);
/// The 409 of a key whose request still runs.
Reply key_running_reply();
/// The 422 of a key known for another method, target or body.
Reply key_reused_reply();
/// The repeat's answer: the stored status, Content-Type, body and kept
/// headers as first sent, and Idempotency-Replayed: true.
Reply replayed_reply(StoredOutcome outcome);

/// The body of GET /api/outcome for what the store holds of a key:
/// {"state":"unknown"}, {"state":"running"}, or {"state":"done", "body",
/// "body_kept", "content_type", "headers", "status"} (keys in byte order).
Reply outcome_reply(const Outcomes::Seen& seen);

}  // namespace zarn::web
