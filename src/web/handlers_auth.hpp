// Handlers of the panel account routes: login, logout, account status,
// subscription fetch and the notice route.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// POST /api/auth/login: {"account": summary, "message", "status"}, or
/// 400 text with the login's message.
Reply post_auth_login(const SharedState& state, const Call& call);
/// POST /api/auth/logout: signs out in memory and on disk.
Reply post_auth_logout(const SharedState& state, const Call& call);
/// GET /api/auth/status: the account record with "token" always "".
Reply get_auth_status(const SharedState& state, const Call& call);
/// POST /api/subscribe/fetch: refresh, generate, store (and apply); a
/// request that comes while a sync is under way joins it.
Reply post_subscribe_fetch(const SharedState& state, const Call& call);
/// GET/POST /api/user/notice/fetch and /user/notice/fetch.
Reply user_notice_fetch(const SharedState& state, const Call& call);

/// The login reply's "account": thirteen fields (no token, api_url,
/// user_uuid), keys in byte order.
json::Json account_summary_json(const auth::AuthAccountState& s);

}  // namespace zarn::web
