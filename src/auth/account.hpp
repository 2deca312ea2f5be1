// The panel account record `AuthAccountState`: its JSON form, strict
// reading of auth_state.json, and the choice of the notice to show from the
// panel's notice list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::auth {

/// The signed-in panel account; never holds the password. The default
/// record stands for "not signed in".
struct AuthAccountState {
  bool logged_in = false;
  std::string email;
  std::string token;    // sent as the bare Authorization value; never logged
  std::string api_url;  // API base of the endpoint that accepted the login
  std::string user_uuid;
  std::optional<std::string> last_login_time;
  std::optional<std::string> last_subscribe_time;
  std::int64_t used_up = 0;
  std::int64_t used_down = 0;
  std::int64_t transfer_enable = 0;
  std::optional<std::int64_t> expired_at;
  std::int32_t plan_id = 0;
  bool auto_subscribe = false;
  std::uint32_t subscribe_interval_hours = 0;
  std::optional<std::string> official_url;
  std::optional<std::string> notice;

  bool operator==(const AuthAccountState&) const = default;
};

/// The sixteen keys in declared order, absent values as null.
json::OrderedJson account_state_json(const AuthAccountState& s);

/// The record's compact JSON form (status routes embed it).
std::string write_account_json(const AuthAccountState& s);

/// Reads auth_state.json text: one object, all required keys present,
/// exact types; the reader's message on failure.
Result<AuthAccountState> read_account_state(std::string_view text);

/// Writes the record's two-space pretty form to `path`, atomically and
/// 0600 from creation. "写入账户状态失败: <cause>".
Result<void> write_account_file(const std::string& path, const AuthAccountState& s);

/// The current Unix time in whole seconds as decimal text ("0" before 1970).
std::string unix_time_string();

/// The notice's "created_at" when it is an integer in the i64 range, else
/// the smallest i64 (such notices sort last).
std::int64_t json_created_at(const json::Json& notice);

/// Picks the notice to show from a panel notice reply: newest first
/// (stable), the first whose "tags" JSON text (lower-cased) holds "wendle"
/// or "openclash" with the flag true, else the newest with false; nullopt
/// when "data" is not a non-empty array.
std::optional<std::pair<json::Json, bool>> select_panel_notice(const json::Json& reply);

/// The notice's "content" when it is a text with a non-blank character,
/// untrimmed; else nullopt.
std::optional<std::string> notice_content(const json::Json& notice);

}  // namespace zarn::auth
