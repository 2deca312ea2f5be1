/*
 * Turns the panel account record into JSON and reads it back strictly, writes it to disk
 * atomically, and picks which panel notice to show. account_state_json is the single JSON form
 * behind both the compact text and the pretty file text, so both carry the same keys in the same
 * order. Notice selection orders the panel's list by created_at and prefers entries whose tags
 * hold a preferred word.
 */
#include "auth/account.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::auth {

namespace {

// Each word is matched as a substring of a notice's lower-cased tags text. The newest notice
// holding either word wins, whichever word it holds.
constexpr std::string_view kPreferredNoticeTags[] = {"wendle", "openclash"};

template <class T>
json::OrderedJson optional_json(const std::optional<T>& v) {
  // An empty optional becomes JSON null rather than being left out, so every key is always
  // written.
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

// An optional field: missing or null is absent; only a bad value fails.
template <class T>
Result<void> optional_field(const json::ObjectReader& r, std::string_view key, T& out) {
  if (auto g = r.get(key, out); !g) return Error{g.error()};
  return {};
}

}  // namespace

json::OrderedJson account_state_json(const AuthAccountState& s) {
  json::OrderedJson j;
  j["logged_in"] = s.logged_in;
  j["email"] = s.email;
  j["token"] = s.token;
  j["api_url"] = s.api_url;
  j["user_uuid"] = s.user_uuid;
  j["last_login_time"] = optional_json(s.last_login_time);
  j["last_subscribe_time"] = optional_json(s.last_subscribe_time);
  j["used_up"] = s.used_up;
  j["used_down"] = s.used_down;
  j["transfer_enable"] = s.transfer_enable;
  j["expired_at"] = optional_json(s.expired_at);
  j["plan_id"] = s.plan_id;
  j["auto_subscribe"] = s.auto_subscribe;
  j["subscribe_interval_hours"] = s.subscribe_interval_hours;
  j["official_url"] = optional_json(s.official_url);
  j["notice"] = optional_json(s.notice);
  return j;
}

std::string write_account_json(const AuthAccountState& s) {
  return json::dump_compact(account_state_json(s));
}

Result<AuthAccountState> read_account_state(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc.ok()) return Error{doc.error()};
  auto opened = json::ObjectReader::open(*doc, doc->value, "", "AuthAccountState");
  if (!opened.ok()) return Error{opened.error()};
  const json::ObjectReader& r = *opened;
  AuthAccountState s;
  // All sixteen reads run in the written order before any result is checked. The loop below then
  // reports the earliest failing key in that order, so a record with a bad email and a bad plan_id
  // reports email.
  const Result<void> steps[] = {
      r.get_required("logged_in", s.logged_in),
      r.get_required("email", s.email),
      r.get_required("token", s.token),
      r.get_required("api_url", s.api_url),
      r.get_required("user_uuid", s.user_uuid),
      optional_field(r, "last_login_time", s.last_login_time),
      optional_field(r, "last_subscribe_time", s.last_subscribe_time),
      r.get_required("used_up", s.used_up),
      r.get_required("used_down", s.used_down),
      r.get_required("transfer_enable", s.transfer_enable),
      optional_field(r, "expired_at", s.expired_at),
      r.get_required("plan_id", s.plan_id),
      r.get_required("auto_subscribe", s.auto_subscribe),
      r.get_required("subscribe_interval_hours", s.subscribe_interval_hours),
      optional_field(r, "official_url", s.official_url),
      optional_field(r, "notice", s.notice),
  };
  for (const auto& step : steps) {
    if (!step.ok()) return Error{step.error()};
  }
  return s;
}

Result<void> write_account_file(const std::string& path, const AuthAccountState& s) {
  if (auto r = sys::write_file_atomic(path, json::dump_pretty(account_state_json(s)), 0600); !r) {
    return step_failed("写入账户状态", r.error());
  }
  return {};
}

std::string unix_time_string() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which is clamped so the text is "0" and never
  // carries a minus sign.
  return std::to_string(s < 0 ? 0 : s);
}

std::int64_t json_created_at(const json::Json& notice) {
  if (notice.is_object()) {
    auto it = notice.find("created_at");
    if (it != notice.end()) {
      if (const auto v = json::int64_of(*it)) return *v;
    }
  }
  // A missing, non-integer or out-of-range created_at yields the smallest value, so the descending
  // sort below puts such notices after every dated one.
  return std::numeric_limits<std::int64_t>::min();
}

std::optional<std::pair<json::Json, bool>> select_panel_notice(const json::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return std::nullopt;
  std::vector<const json::Json*> order;
  for (const auto& n : *data) order.push_back(&n);
  // The sort is stable, so notices with equal created_at keep the panel's own order.
  std::stable_sort(order.begin(), order.end(), [](const json::Json* a, const json::Json* b) {
    return json_created_at(*a) > json_created_at(*b);
  });
  for (const json::Json* n : order) {
    if (!n->is_object()) continue;
    auto tags = n->find("tags");
    if (tags == n->end() || tags->is_null()) continue;
    // The whole tags value is serialised, so an array, a string or an object can all match. For
    // example, ["OpenClash"] becomes ["openclash"] and holds the second word.
    const std::string t = text::to_lower_ascii(json::dump_compact(*tags));
    for (std::string_view word : kPreferredNoticeTags) {
      if (t.find(word) != std::string::npos) return std::make_pair(*n, true);
    }
  }
  // When no notice is tagged, the newest entry is returned with false, even if it is not an
  // object. data was checked to be non-empty, so front exists.
  return std::make_pair(*order.front(), false);
}

std::optional<std::string> notice_content(const json::Json& notice) {
  if (!notice.is_object()) return std::nullopt;
  auto c = notice.find("content");
  if (c == notice.end() || !c->is_string()) return std::nullopt;
  const auto& s = c->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

}  // namespace zarn::auth
