/*
 * Runs the panel sign-in and the notice route on the shared AuthService, and builds that service
 * at start-up from the account file and the installation's values. A login first settles one panel
 * address, either from the typed text or by probing the built-in bootstrap sources. It then tries
 * each login endpoint for that address, posting a form body and falling back to JSON. Finally it
 * gathers bootstrap, notice, user and subscription data into a copy of the record, which replaces
 * the stored record and is saved. Saves go through save_auth_state, which bumps the revision and
 * writes under save_mu.
 */
#include "auth/service.hpp"

#include "net/url.hpp"
#include "net/url_encode.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "text/utf8.hpp"
#include "sys/revision.hpp"

namespace zarn::auth {

namespace {

// Largest account file read at start-up.
constexpr std::size_t kAccountFileCap = 1u << 20;

// What one login request told us.
struct LoginOutcome {
  // If both fields are empty, the request failed or the reply was not UTF-8. A message without a
  // token means the panel answered and refused.
  std::optional<std::string> token;
  std::optional<std::string> message;
};

LoginOutcome try_login(const AuthService& s, const std::string& url, std::string content_type,
                       std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"User-Agent", std::string(v2board::kPanelUserAgent)},
                 {"Accept", "application/json"},
                 {"Content-Type", std::move(content_type)}};
  req.body = std::move(body);
  req.timeout = s.clients.general;
  req.max_body = v2board::kPanelBodyCap;
  auto reply = v2board::panel_fetch(s.clients.proxy, std::move(req), v2board::RedirectRule::kSameHostOnly);
  // A failed fetch or a non-UTF-8 body leaves both fields empty, which makes panel_login retry the
  // same endpoint with a JSON body.
  if (!reply.ok() || !text::is_valid_utf8(reply->body)) return {};
  if (auto t = v2board::panel_extract_token(reply->body)) return {std::move(t), std::nullopt};
  // When there is no token, the panel's error message, if one can be read, is returned so
  // panel_login can end with the panel's own words.
  return {std::nullopt, v2board::panel_error_message(reply->body)};
}

// The panel address a login starts from. `typed`: the owner's own address
// (one of the pieces of the text), checked before anything is sent.
struct SettledAddress {
  std::string address;
  bool typed = false;
};

// Settles the panel address the login starts from.
Result<SettledAddress> settle_address(AuthService& s, std::string_view api_text) {
  // For empty or whitespace-only text, the address is found from the bootstrap record's
  // candidates, and typed stays false because nothing was typed.
  const std::string_view typed = text::trim(api_text);
  if (typed.empty()) {
    auto record = v2board::probe_builtin_oss_sources(s.clients, s.bootstrap);
    if (!record.ok()) return fail("未提供 API 地址且内置 OSS 并发探测失败: " + record.error());
    const auto candidates = v2board::record_candidates(*record);
    if (candidates.empty()) return fail("未找到可用候选地址");
    auto won = v2board::discover_panel_api(candidates, s.clients);
    if (!won.ok()) return fail("解析的多个线路探测均失败: " + won.error());
    return SettledAddress{std::move(won).value(), false};
  }
  const auto candidates = v2board::split_api_candidates(api_text);
  // Separators alone: tried as they stand, and fail as requests.
  if (candidates.empty()) return SettledAddress{std::string(typed), false};
  // A single candidate is used as typed, without probing.
  if (candidates.size() == 1) return SettledAddress{candidates.front(), true};
  auto won = v2board::discover_panel_api(candidates, s.clients);
  if (won.ok()) return SettledAddress{std::move(won).value(), true};
  // When several typed candidates yield no winner, the first is used anyway, so the login reports
  // its own error for that address.
  log::warn("多 API 探测失败 ({})，回退使用首个 API", won.error());
  return SettledAddress{candidates.front(), true};
}

}  // namespace

std::string auth_state_path(std::string_view config_dir) {
  // For example, "/cfg/" gives "/cfg/auth_state.json".
  return std::string(net::trim_trailing_slashes(config_dir)) + "/auth_state.json";
}

AuthAccountState load_account_state(const std::string& path, const v2board::OssConfig& local) {
  AuthAccountState state;
  // A file that cannot be read within kAccountFileCap, is not UTF-8 or fails the strict read
  // leaves the default signed-out record instead of failing start-up.
  if (auto text = sys::read_file(path, kAccountFileCap); text.ok() && text::is_valid_utf8(*text)) {
    if (auto read = read_account_state(*text); read.ok()) state = std::move(read).value();
  }
  // Only absent fields are filled, and only in memory; the file is not rewritten here.
  if (!state.official_url) state.official_url = v2board::pick_official_url(local);
  if (!state.notice) state.notice = v2board::non_empty_or_default(local);
  return state;
}

SharedAuth build_auth_service(const std::string& config_dir, const AccountSecrets& values) {
  auto s = std::make_shared<AuthService>();
  s->state_path = auth_state_path(config_dir);
  *s->account.write() = load_account_state(s->state_path, v2board::load_local_oss_hosts(s->local_bootstrap_paths));
  s->bootstrap.sources = values.bootstrap_sources.value_or("");
  // The bootstrap key is set only when both key and IV are given; either one alone leaves it
  // unset.
  if (values.bootstrap_key && values.bootstrap_iv) {
    s->bootstrap.key = crypto::BootstrapKey{*values.bootstrap_key, *values.bootstrap_iv};
  }
  if (values.envelope_secret) s->envelope_secrets = {*values.envelope_secret};
  return s;
}

Result<void> save_auth_state(AuthService& s) {
  std::lock_guard lock(s.save_mu);
  // Every change of the account record is saved through here, after the
  // record itself changed: the revision moves once the change is readable.
  (void)sys::revision_bump();
  // The snapshot is taken while save_mu is held, so of two concurrent saves, the one that writes
  // last also read the record last.
  return write_account_file(s.state_path, s.snapshot());
}

std::vector<std::pair<std::string, std::string>> login_endpoints(std::string_view address) {
  std::string root(net::trim_trailing_slashes(address));
  if (!root.starts_with("http://") && !root.starts_with("https://")) root = "https://" + root;
  if (root.ends_with("/api/v1")) return {{root + "/passport/auth/login", root}};
  return {{root + "/api/v1/passport/auth/login", root + "/api/v1"}, {root + "/passport/auth/login", root}};
}

std::string login_form_body(std::string_view email, std::string_view password) {
  return net::form_urlencode({{"email", std::string(email)}, {"password", std::string(password)}});
}

Result<AuthAccountState> panel_login(AuthService& s, std::string_view api_text, std::string_view email,
                                     std::string_view password) {
  log::info("正在发起面板登录: {} (API: {})", email, api_text);
  auto address = settle_address(s, api_text);
  if (!address.ok()) return Error{address.error()};

  std::optional<std::pair<std::string, std::string>> won;  // token, API base
  // Endpoints are tried in order. The loop ends at the first token, or at the first panel refusal,
  // which fails the login without trying the next endpoint.
  for (const auto& [login_url, base] : login_endpoints(address->address)) {
    log::info("尝试登录节点认证端点: {}", login_url);
    // An address that can't be fetched at all (no http/https address, a
    // host name with no ASCII form, a port that is no number): say so
    // rather than let the login end as if the password were wrong.
    if (auto valid = net::parse_fetch_url(login_url);
        !valid.ok() && (address->typed || valid.error() != net::kNotFetchable)) {
      // A discovered address whose only problem is kNotFetchable is still sent and fails as a
      // request. A typed address, or any other parse error, stops here.
      return fail("面板地址无效: " + valid.error());
    }
    json::OrderedJson body;
    body["email"] = email;
    body["password"] = password;
    LoginOutcome out = try_login(s, login_url, "application/x-www-form-urlencoded",
                                 login_form_body(email, password));
    // If both fields are empty, the form request got no usable reply, so the same endpoint is
    // retried with the JSON body. A panel refusal is not retried.
    if (!out.token && !out.message) out = try_login(s, login_url, "application/json", json::dump_compact(body));
    if (out.token) {
      won.emplace(std::move(*out.token), base);
      break;
    }
    if (out.message) return Error{std::move(*out.message)};
  }
  // This is reached when every endpoint gave neither a token nor a message.
  if (!won) return fail("登录失败，请检查账号密码或网络连接");
  const auto& [token, base] = *won;

  // From here on nothing fails the login; each step may only leave fields
  // as they were.
  AuthAccountState n = s.snapshot();
  n.logged_in = true;
  n.email = std::string(email);
  n.token = token;
  n.api_url = base;
  n.last_login_time = unix_time_string();

  auto bootstrap = v2board::probe_builtin_oss_sources(s.clients, s.bootstrap);
  const v2board::OssConfig record =
      bootstrap.ok() ? std::move(bootstrap).value() : v2board::load_local_oss_hosts(s.local_bootstrap_paths);
  n.official_url = v2board::pick_official_url(record);

  std::optional<std::string> notice;
  if (auto list = v2board::fetch_panel_notices(base, token, s.clients); list.ok()) {
    if (auto chosen = select_panel_notice(*list)) notice = notice_content(chosen->first);
  }
  // The panel's chosen notice wins. With no list, no pick or blank content, the record's default
  // notice is stored instead.
  n.notice = notice ? notice : v2board::non_empty_or_default(record);

  if (auto info = v2board::fetch_user_info(base, token, s.clients); info.ok()) {
    // The UUID inside data is preferred. An empty or blank inner UUID falls back to the outer one,
    // which may leave user_uuid empty.
    const std::string inner_uuid = info->data ? std::string(text::trim(info->data->uuid)) : "";
    if (!inner_uuid.empty()) {
      n.user_uuid = inner_uuid;
    } else {
      n.user_uuid = info->uuid ? std::string(text::trim(*info->uuid)) : "";
    }
    if (info->data) {
      n.expired_at = info->data->expired_at;
      n.transfer_enable = info->data->transfer_enable;
      n.plan_id = info->data->plan_id;
    }
  }
  // Subscription figures are applied last and overwrite the user-info figures. Its UUID replaces
  // the earlier one only when non-empty.
  if (auto sub = v2board::fetch_subscribe_info(base, token, s.clients); sub.ok() && sub->data) {
    const auto& i = *sub->data;
    if (!i.uuid.empty()) n.user_uuid = i.uuid;
    n.used_up = i.u;
    n.used_down = i.d;
    n.transfer_enable = i.transfer_enable;
    n.expired_at = i.expired_at;
    n.plan_id = i.plan_id;
  }

  *s.account.write() = std::move(n);
  (void)save_auth_state(s);
  // The save's result is discarded, so a failed write still returns the signed-in record.
  return s.snapshot();
}

json::Json fallback_notice_reply(const std::string& content) {
  // The list entry has no popup key; only the selected copy carries popup false.
  json::Json notice = {{"content", content}, {"id", 0}, {"title", "最新公告"}};
  json::Json selected = notice;
  selected["popup"] = false;
  return {{"data", json::Json::array({notice})}, {"selected", selected}, {"total", 1}};
}

json::Json fetch_notice_reply(AuthService& s) {
  // A copy is taken, so the account lock is not held during the notice request.
  const AuthAccountState copy = s.snapshot();
  if (!copy.api_url.empty() && !copy.token.empty()) {
    if (auto reply = v2board::fetch_panel_notices(copy.api_url, copy.token, s.clients); reply.ok()) {
      json::Json out = std::move(reply).value();
      auto chosen = select_panel_notice(out);
      if (chosen) {
        if (auto content = notice_content(chosen->first)) {
          auto w = s.account.write();
          // The stored notice and the revision change only when the content differs, so fetching
          // the same notice again bumps nothing.
          if (w->notice != content) {
            w->notice = std::move(*content);
            (void)sys::revision_bump();
          }
        }
        if (out.is_object()) {
          // popup is true when the chosen notice matched a preferred tag, and false when it is
          // merely the newest.
          if (chosen->first.is_object()) chosen->first["popup"] = chosen->second;
          out["selected"] = std::move(chosen->first);
        }
      }
      return out;
    }
  }
  // With no credentials, or after a failed fetch, the stored notice is used. Failing that, the
  // bootstrap record's default is used, wrapped as a one-notice reply.
  std::optional<std::string> text = s.snapshot().notice;
  if (!text) {
    auto record = v2board::probe_builtin_oss_sources(s.clients, s.bootstrap);
    const v2board::OssConfig k =
        record.ok() ? std::move(record).value() : v2board::load_local_oss_hosts(s.local_bootstrap_paths);
    text = v2board::non_empty_or_default(k);
  }
  return fallback_notice_reply(text.value_or(""));
}

}  // namespace zarn::auth
