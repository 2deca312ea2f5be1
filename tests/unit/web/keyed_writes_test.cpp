/*
 * Checks how the router handles the Idempotency-Key header. keyed_test_router puts echo routes for
 * each write method beside outcome_route, all sharing one Outcomes store. Most tests call
 * Router::plan on a header alone to see whether the request is refused, keyed, or must read its
 * body, then inspect the store. Refusals come in a fixed order: token, then method, then key, then
 * content type. The outcome route reports a key as unknown, running, or done with the stored
 * reply.
 */
#include "web/keyed_writes.hpp"

#include <gtest/gtest.h>

#include "support/requests.hpp"
#include "support/state.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

using http::verb;
using testing_support::make_request;

// Echoes "ran " plus the body, so a reply shows that the handler itself ran.
Reply keyed_test_echo(const SharedState&, const Call& c) { return text_reply(200, "ran " + c.request.body()); }

// One quick route per method under test, plus the outcome route. Every other path gets a 404 "no",
// and the store is shared so tests can read and fill it.
Router keyed_test_router(const std::shared_ptr<Outcomes>& outcomes) {
  std::vector<Route> routes = {
      {verb::get, "/api/settings", Input::kNone, Lane::kQuick, keyed_test_echo},
      {verb::post, "/api/settings", Input::kJson, Lane::kQuick, keyed_test_echo},
      {verb::post, "/api/service/restart", Input::kNone, Lane::kQuick, keyed_test_echo},
      {verb::put, "/api/put", Input::kNone, Lane::kQuick, keyed_test_echo},
      {verb::delete_, "/api/delete", Input::kNone, Lane::kQuick, keyed_test_echo},
      outcome_route(outcomes),
  };
  return Router(testing_support::make_state("T"), std::move(routes),
                [](std::string_view) { return text_reply(404, "no"); }, outcomes);
}

// Always adds the token "T" that the router's state was made with. Each key becomes its own header
// line, so two keys send the header twice. Only the header part is returned, which is what plan
// takes.
RequestHeader keyed_header(verb method, std::string target, std::vector<std::string> keys,
                           std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("X-API-Token", "T");
  Request r = make_request(method, std::move(target), std::move(more));
  for (const auto& k : keys) r.insert(kKeyHeader, k);
  return r.base();
}

// Bad keys are: empty, 65 bytes against a limit of 64, any byte outside 0x21–0x7E (reported by its
// 1-based position and hex value; a UTF-8 character is reported by its first byte, 0xE9), and a
// header sent twice, even with the same value.
TEST(KeyedWrites, EachKindOfBadKeyIsRefusedBeforeAnythingRuns) {
  const auto outcomes = std::make_shared<Outcomes>();
  const Router router = keyed_test_router(outcomes);
  const struct {
    std::vector<std::string> keys;
    const char* why;
  } cases[] = {
      {{""}, "不能为空"},
      {{std::string(65, 'k')}, "长度为 65 字节，最多 64 字节"},
      {{"a b"}, "第 2 个字节 0x20 不是可见 ASCII 字符（只允许 0x21–0x7E）"},
      {{"tab\there"}, "第 4 个字节 0x09 不是可见 ASCII 字符（只允许 0x21–0x7E）"},
      {{"del\x7f"}, "第 4 个字节 0x7F 不是可见 ASCII 字符（只允许 0x21–0x7E）"},
      {{"ctl\x01"}, "第 4 个字节 0x01 不是可见 ASCII 字符（只允许 0x21–0x7E）"},
      {{"键"}, "第 1 个字节 0xE9 不是可见 ASCII 字符（只允许 0x21–0x7E）"},
      {{"one", "two"}, "请求头给出了 2 次，只能给出一次"},
      {{"same", "same"}, "请求头给出了 2 次，只能给出一次"},
  };
  for (verb method : {verb::post, verb::put, verb::delete_}) {
    // Each write method goes to the route registered for it.
    const char* path = method == verb::post ? "/api/service/restart" : method == verb::put ? "/api/put" : "/api/delete";
    for (const auto& c : cases) {
      const Router::Plan plan = router.plan(keyed_header(method, path, c.keys));
      ASSERT_TRUE(plan.reply) << c.why;
      EXPECT_EQ(plan.reply->status, 400u);
      EXPECT_EQ(plan.reply->content_type, kApplicationJson);
      EXPECT_EQ(plan.reply->body,
                json::dump_compact(json::Json{{"error", "bad_idempotency_key"},
                                              {"message", std::string("Idempotency-Key 无效：") + c.why},
                                              {"success", false}}));
      // The refusal carries exactly one extra header, X-Zarn-Revision.
      ASSERT_EQ(plan.reply->headers.size(), 1u);
      EXPECT_EQ(plan.reply->headers[0].first, "X-Zarn-Revision");
    }
  }
  // The store is still empty, so no refused request reached it.
  EXPECT_EQ(outcomes->size(), 0u);
}

TEST(KeyedWrites, GoodKeysAreKeyedAndReadTheBody) {
  const Router router = keyed_test_router(std::make_shared<Outcomes>());
  // Accepted keys include a single byte, exactly 64 bytes, and every visible punctuation mark,
  // quotes and backslash among them.
  const std::vector<std::string> keys = {"k", std::string(64, '~'),
                                         "!#$%&'*+-.^_`|~09azAZ\"(),/:;<=>?@[\\]{}"};
  for (const std::string& key : keys) {
    const Router::Plan plan = router.plan(keyed_header(verb::post, "/api/service/restart", {key}));
    EXPECT_FALSE(plan.reply) << key;
    EXPECT_TRUE(plan.keyed) << key;
    // A route that never reads its body still reads a keyed one: it is part
    // of what the key was given for.
    EXPECT_TRUE(plan.reads_body) << key;
  }
  // Without a key, the same route is neither keyed nor reads its body.
  const Router::Plan unkeyed = router.plan(keyed_header(verb::post, "/api/service/restart", {}));
  EXPECT_FALSE(unkeyed.keyed);
  EXPECT_FALSE(unkeyed.reads_body);
}

TEST(KeyedWrites, OrderOfRefusalsAndReadsThatIgnoreTheKey) {
  const Router router = keyed_test_router(std::make_shared<Outcomes>());
  // The token guard answers first, then the method.
  RequestHeader no_token = keyed_header(verb::post, "/api/settings", {""});
  no_token.erase("X-API-Token");
  // A missing token gives 401 even when the key is bad, and PATCH gives 405 before the key is
  // looked at.
  EXPECT_EQ(router.plan(no_token).reply->status, 401u);
  EXPECT_EQ(router.plan(keyed_header(verb::patch, "/api/settings", {""})).reply->status, 405u);
  // The key before the content type.
  EXPECT_EQ(router.plan(keyed_header(verb::post, "/api/settings", {""})).reply->status, 400u);
  EXPECT_EQ(router.plan(keyed_header(verb::post, "/api/settings", {"k"})).reply->status, 415u);
  // Reads ignore the header, whatever it holds.
  for (verb method : {verb::get, verb::head}) {
    // GET and HEAD pass even with two invalid key headers, and are not keyed.
    const Router::Plan read = router.plan(keyed_header(method, "/api/settings", {"a b", "x"}));
    EXPECT_FALSE(read.reply);
    EXPECT_FALSE(read.keyed);
  }
}

TEST(KeyedWrites, OutcomeRouteNeedsAGoodKeyAndReportsTheStore) {
  const auto outcomes = std::make_shared<Outcomes>();
  const Router router = keyed_test_router(outcomes);
  // The outcome route requires a valid key even on GET and HEAD, with its own message when the
  // header is missing. A valid key still does not make the lookup itself keyed.
  const Router::Plan missing = router.plan(keyed_header(verb::get, "/api/outcome", {}));
  ASSERT_TRUE(missing.reply);
  EXPECT_EQ(missing.reply->status, 400u);
  EXPECT_NE(missing.reply->body.find("Idempotency-Key 无效：缺少该请求头"), std::string::npos);
  EXPECT_EQ(router.plan(keyed_header(verb::head, "/api/outcome", {"a b"})).reply->status, 400u);
  EXPECT_FALSE(router.plan(keyed_header(verb::get, "/api/outcome", {"k"})).keyed);

  const auto ask = [&](const std::string& key) {
    Request r = make_request(verb::get, "/api/outcome", {{"X-API-Token", "T"}, {kKeyHeader, key}});
    return router.handle(r);
  };
  // A key the store has never seen answers 200 with state "unknown".
  const Reply unknown = ask("k");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, R"({"state":"unknown"})");
  ASSERT_EQ(unknown.headers.size(), 1u);
  EXPECT_EQ(unknown.headers[0].first, "X-Zarn-Revision");

  // start marks the key as running. finish stores the reply, and the done record carries its body
  // as a string, body_kept, content type, headers as an object, and status.
  ASSERT_TRUE(outcomes->start("k", "id"));
  EXPECT_EQ(ask("k").body, R"({"state":"running"})");
  Reply made = json_reply(412, json::Json{{"message", "已更改"}, {"success", false}});
  made.headers = {{"X-Zarn-Revision", "01020304.9"}, {"ETag", "\"01020304.8\""}};
  outcomes->finish("k", made);
  EXPECT_EQ(ask("k").body,
            R"({"body":"{\"message\":\"已更改\",\"success\":false}","body_kept":true,)"
            R"("content_type":"application/json","headers":{"ETag":"\"01020304.8\"",)"
            R"("X-Zarn-Revision":"01020304.9"},"state":"done","status":412})");

  ASSERT_TRUE(outcomes->start("bare", "id"));
  // Even an empty 204 is stored and reported in full.
  outcomes->finish("bare", Reply{204, "", "", {}});
  EXPECT_EQ(ask("bare").body,
            R"({"body":"","body_kept":true,"content_type":"","headers":{},"state":"done","status":204})");
}

TEST(KeyedWrites, ReplayIsTheStoredReplyMarked) {
  // Fields, in order: status, content type, body, kept flag, headers.
  StoredOutcome o{201, "application/json", "{}", true, {{"X-Zarn-Revision", "01020304.3"}}};
  const Reply r = replayed_reply(o);
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{}");
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-Zarn-Revision", "01020304.3"},
                                                                    {"Idempotency-Replayed", "true"}};
  // Idempotency-Replayed: true is appended after the stored headers.
  EXPECT_EQ(r.headers, headers);
  // A key still running gives 409, and a key reused for a different request gives 422.
  EXPECT_EQ(key_running_reply().status, 409u);
  EXPECT_EQ(key_running_reply().body,
            R"({"error":"request_in_progress","message":"该请求仍在执行中，请稍后查询结果","success":false})");
  EXPECT_EQ(key_reused_reply().status, 422u);
  EXPECT_EQ(key_reused_reply().body,
            R"({"error":"idempotency_key_reused","message":"Idempotency-Key 已用于另一个请求","success":false})");
}

}  // namespace
}  // namespace zarn::web
