// The account service `AuthService`: the account record behind its own
// lock, the account file, the panel clients and the installation's
// secrets; and the operations on it: login, subscription refresh, notices.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "sys/fair_lock.hpp"
#include "sys/result.hpp"
#include "v2board/client.hpp"
#include "v2board/oss.hpp"

namespace zarn::auth {

/// One per process, shared through AppState.auth. The account lock is
/// taken after state_lock when both are needed, and never held across a
/// network request or a file write.
struct AuthService {
  std::string state_path;  // constant after construction
  StateLock<AuthAccountState> account;
  v2board::PanelClients clients;        // constant after construction
  v2board::BootstrapSetup bootstrap;    // constant after construction
  std::vector<std::string> envelope_secrets;  // constant; empty: no envelope opens
  std::vector<std::string> local_bootstrap_paths = v2board::kLocalBootstrapPaths;
  std::mutex save_mu;  // serialises writes of the account file

  /// Taken before the account lock; a job that stores what it did for the
  /// signed-in account holds it from its check of `session` to its write,
  /// so no login or logout lands in between.
  std::mutex session_mu;
  /// The revision of the current sign-in: moved by every stored login and
  /// logout (guarded by session_mu).
  std::uint64_t session = 0;
  /// The newest login begun or logout made: a login stores its result only
  /// while it is still its own (guarded by session_mu).
  std::uint64_t newest_claim = 0;

  /// A copy of the record, taken under the read side of the account lock.
  AuthAccountState snapshot() const { return *account.read(); }
};

/// A copy of the record with the sign-in it belongs to.
struct SessionCopy {
  AuthAccountState account;
  std::uint64_t session = 0;
};

/// The record and its sign-in, read together.
SessionCopy session_snapshot(AuthService& s);

/// Signs out: a new sign-in revision, which also supersedes every login
/// under way; the panel address, e-mail, token and UUID are cleared (the
/// caller saves the record).
void sign_out(AuthService& s);

using SharedAuth = std::shared_ptr<AuthService>;

/// `config_dir` without trailing "/" + "/auth_state.json".
std::string auth_state_path(std::string_view config_dir);

/// The start-up record: auth_state.json when it reads, else the default;
/// official_url and notice filled from `local` when absent (memory only).
AuthAccountState load_account_state(const std::string& path, const v2board::OssConfig& local);

/// The installation's values the account service needs; an absent value
/// acts as empty (start-up copies them from the installation values).
struct AccountSecrets {
  std::optional<std::string> envelope_secret;
  std::optional<std::string> bootstrap_key;
  std::optional<std::string> bootstrap_iv;
  std::optional<std::string> bootstrap_sources;
};

/// The start-up service: the account state of `config_dir` (filled from
/// the local bootstrap file), the environment's proxy for the panel
/// clients, and the installation's envelope secret, bootstrap key and
/// sources.
SharedAuth build_auth_service(const std::string& config_dir, const AccountSecrets& values);

/// Writes the current record to the account file. Saves are serialised and
/// each copies the record inside the serialised section, so the newest
/// record always lands last. "写入账户状态失败: …".
Result<void> save_auth_state(AuthService& s);

/// Signs in: settles the panel address, tries the login endpoints (form,
/// then JSON), reads the bootstrap record, notices, user and subscription
/// information, stores and saves the record and returns a copy. A login
/// that a later login or a logout overtook stores nothing and says so:
/// "登录已被之后的登录或退出取代，本次登录未保存".
Result<AuthAccountState> panel_login(AuthService& s, std::string_view api_text, std::string_view email,
                                     std::string_view password);

/// The login endpoints of a settled address: (login address, API base).
std::vector<std::pair<std::string, std::string>> login_endpoints(std::string_view address);

/// The form body "email=…&password=…" (URL-form-encoded).
std::string login_form_body(std::string_view email, std::string_view password);

/// The notice route's reply: the panel's list marked with the chosen
/// notice, or the one-notice fallback built from the stored notice or the
/// bootstrap record. Never fails.
json::Json fetch_notice_reply(AuthService& s);

/// The one-notice reply of the notice route for `content`.
json::Json fallback_notice_reply(const std::string& content);

}  // namespace zarn::auth
