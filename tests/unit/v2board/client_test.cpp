/*
 * Checks the panel client helpers: building endpoint addresses from a base, taking a login token
 * or an error message out of a reply body, reading user and subscribe info records, and refusing a
 * token that cannot be sent as a header. Every test except the last calls pure functions on
 * literal text.
 */
#include "v2board/client.hpp"

#include <gtest/gtest.h>

namespace zarn::v2board {
namespace {

TEST(PanelClient, AddressRules) {
  // Trailing slashes collapse into one. Only notices_address adds /api/v1 to a base without it;
  // user_info_address appends to the base as given.
  EXPECT_EQ(user_info_address("https://p.test/api/v1/"), "https://p.test/api/v1/user/info");
  EXPECT_EQ(subscribe_info_address("https://p.test/api/v1//"), "https://p.test/api/v1/user/getSubscribe");
  EXPECT_EQ(notices_address("https://p.test/api/v1/"), "https://p.test/api/v1/user/notice/fetch");
  EXPECT_EQ(notices_address("https://p.test"), "https://p.test/api/v1/user/notice/fetch");
  EXPECT_EQ(user_info_address("https://p.test"), "https://p.test/user/info");
}

TEST(PanelClient, LoginTokenFromReply) {
  struct Case {
    const char* body;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"data":{"auth_data":"T1","token":"T2"}})", "T1"},
      {R"({"data":{"auth_data":"","token":"T2"}})", "T2"},
      {R"({"data":"T3"})", "T3"},
      {R"({"data":"   "})", "   "},  // not trimmed
      {R"({"data":{"token":5}})", std::nullopt},
      {R"({"data":""})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"(["data"])", std::nullopt},
      {"<html>502</html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_extract_token(c.body), c.token) << c.body;
}

TEST(PanelClient, PanelErrorMessage) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"message":"密码错误"})", "密码错误"},
      {R"({"message":"","msg":"M"})", "M"},
      {R"({"message":5,"error":"E"})", "E"},
      {R"({"message":" "})", " "},
      {R"({"errors":{"password":["A","B"],"email":["C"]}})", "C; A; B"},
      {R"({"errors":{"a":[1,"X"],"b":"Y"}})", "X; Y"},
      {R"({"errors":{"a":5}})", std::nullopt},
      {R"({"errors":["A"]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_error_message(c.body), c.message) << c.body;
}

TEST(PanelClient, UserInfoRecord) {
  // A null data is accepted and leaves data empty, while a top-level uuid is still read.
  auto ok = read_user_info(R"({"data":null,"uuid":"top"})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(ok->data.has_value());
  EXPECT_EQ(ok->uuid, std::optional<std::string>("top"));

  auto full = read_user_info(
      R"({"data":{"email":"a@b","uuid":"U","transfer_enable":107374182400,"expired_at":null,"plan_id":3,"x":[1]}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->data->uuid, "U");
  EXPECT_EQ(full->data->transfer_enable, 107374182400);
  EXPECT_FALSE(full->data->expired_at.has_value());
  EXPECT_EQ(full->data->plan_id, 3);

  // Each of these is refused: a null, fractional or out-of-int32 plan_id, a repeated key, a uuid
  // that is not text, and an array root.
  for (const char* bad : {R"({"data":{"plan_id":null}})", R"({"data":{"plan_id":1.0}})",
                          R"({"data":{"plan_id":2147483648}})", R"({"uuid":"a","uuid":"b"})",
                          R"({"data":{"uuid":5}})", "[]"}) {
    EXPECT_FALSE(read_user_info(bad).ok()) << bad;
  }
}

TEST(PanelClient, SubscribeInfoRecord) {
  // An empty data object gives default fields, a reply without data still reads but carries none,
  // and a fractional u is refused.
  auto empty = read_subscribe_info(R"({"data":{}})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->data.has_value());
  EXPECT_EQ(empty->data->subscribe_url, "");
  EXPECT_EQ(empty->data->u, 0);
  EXPECT_FALSE(empty->data->expired_at.has_value());
  auto none = read_subscribe_info(R"({"message":"unauthenticated"})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->data.has_value());
  EXPECT_FALSE(read_subscribe_info(R"({"data":{"u":1.5}})").ok());
}

TEST(PanelClient, TokenThatCannotBeAHeaderIsNotSent) {
  PanelClients clients;
  // Kind::kNone makes the request skip any proxy, so the failure can only come from the token
  // check.
  clients.proxy.kind = net::ProxyPolicy::Kind::kNone;
  // 192.0.2.1 is never reached: the request fails before anything is sent.
  auto r = fetch_user_info("http://192.0.2.1/api/v1", "tok\r\nX-Evil: 1", clients);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("请求用户信息失败: ", 0), 0u) << r.error();
  auto n = fetch_panel_notices("http://192.0.2.1/api/v1", std::string("tok\x01", 4), clients);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().rfind("请求公告失败: ", 0), 0u) << n.error();
}

}  // namespace
}  // namespace zarn::v2board
