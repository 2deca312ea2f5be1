/*
 * Runs the auth routes through the full router. The AuthRoutes fixture signs an account in and
 * points the config directory and the account state file into the temporary directory, so a
 * logout's save lands where the test can read it back. The tests cover hiding the token in status,
 * what logout clears and keeps, a failing save, login body validation, and the key set of the
 * account summary.
 */
#include "web/handlers_auth.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/state.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

using testing_support::make_state;
using testing_support::slurp;
using testing_support::TempDirTest;

Request json_post(std::string target, std::string body) {
  Request r{http::verb::post, target, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

Request bare(http::verb method, std::string target) {
  Request r{method, target, 11};
  r.prepare_payload();
  return r;
}

class AuthRoutes : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state_ = make_state("none");
    // The state write guard lives until SetUp returns, and the account fields are set through a
    // second write guard nested inside it.
    auto w = state_->write();
    w->config_dir = dir_.string();
    w->auth->state_path = (dir_ / "auth_state.json").string();
    auto a = w->auth->account.write();
    a->logged_in = true;
    a->email = "me@x.test";
    a->token = "T";
    a->api_url = "https://p.test/api/v1";
    a->user_uuid = "U";
    a->plan_id = 3;
    a->notice = "kept";
  }
  SharedState state_;
};

TEST_F(AuthRoutes, StatusNeverShowsTheToken) {
  const Router router = build_router(state_);
  const Reply r = router.handle(bare(http::verb::get, "/api/auth/status"));
  ASSERT_EQ(r.status, 200u);
  const auto body = json::Json::parse(r.body);
  // The token key is still present in the reply, but its value is empty.
  EXPECT_EQ(body["token"], "");
  EXPECT_EQ(body["api_url"], "https://p.test/api/v1");
  EXPECT_EQ(body["user_uuid"], "U");
  EXPECT_EQ(state_->read()->auth->snapshot().token, "T");  // the service keeps it
}

TEST_F(AuthRoutes, LogoutClearsFiveFieldsAndSaves) {
  const Router router = build_router(state_);
  const Reply r = router.handle(bare(http::verb::post, "/api/auth/logout"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"message":"已成功退出登录","status":"success"})");
  // The saved file is parsed back. logged_in, token and email are cleared, while plan_id and
  // notice survive.
  const auto saved = auth::read_account_state(slurp(dir_ / "auth_state.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->logged_in);
  EXPECT_EQ(saved->token, "");
  EXPECT_EQ(saved->email, "");
  EXPECT_EQ(saved->plan_id, 3);
  EXPECT_EQ(saved->notice, std::optional<std::string>("kept"));
}

TEST_F(AuthRoutes, LogoutWhoseSaveFailsSaysSo) {
  // A directory sitting at the state file's path makes the save fail.
  std::filesystem::create_directories(dir_ / "auth_state.json");
  const Router router = build_router(state_);
  const Reply r = router.handle(bare(http::verb::post, "/api/auth/logout"));
  EXPECT_EQ(r.status, 500u);
  // rfind with position 0 returning 0 checks the body starts with the fixed prefix.
  EXPECT_EQ(r.body.rfind("退出登录失败: 写入账户状态失败: ", 0), 0u) << r.body;
  EXPECT_FALSE(state_->read()->auth->snapshot().logged_in);  // memory is signed out anyway
}

TEST_F(AuthRoutes, LoginBodyShape) {
  const Router router = build_router(state_);
  const Reply missing = router.handle(json_post("/api/auth/login", R"({"email":"a@b"})"));
  EXPECT_EQ(missing.status, 422u);
  // A missing password gives 422 with a message naming the field. A non-string email also gives
  // 422.
  EXPECT_NE(missing.body.find("missing field `password`"), std::string::npos) << missing.body;
  EXPECT_EQ(router.handle(json_post("/api/auth/login", R"({"email":1,"password":"p"})")).status, 422u);
}

// With only the token set, the summary still has thirteen keys in sorted order, and "token" is not
// among them.
TEST(AuthSummary, ThirteenSortedKeys) {
  auth::AuthAccountState s;
  s.token = "T";
  const auto j = account_summary_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_subscribe", "email", "expired_at", "last_login_time",
                                            "last_subscribe_time", "logged_in", "notice", "official_url", "plan_id",
                                            "subscribe_interval_hours", "transfer_enable", "used_down", "used_up"}));
}

}  // namespace
}  // namespace zarn::web
