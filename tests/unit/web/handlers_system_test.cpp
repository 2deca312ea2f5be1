/*
 * Checks the /api/status reply through the full router. Parsing with OrderedJson keeps the reply's
 * key order, so the tests can fix both the top-level keys and the openclash record's keys, with
 * "starting" last. Every live proxy::CoreStartMark counts as a start under way. "starting" stays
 * true until the last mark is destroyed.
 */
#include "web/handlers_system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy/apply.hpp"
#include "support/state.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

// Parsed as OrderedJson so keys_of sees the keys in the order the reply wrote them.
json::OrderedJson status_of(const Router& router) {
  Request r{http::verb::get, "/api/status", 11};
  r.prepare_payload();
  const Reply reply = router.handle(r);
  EXPECT_EQ(reply.status, 200u);
  return json::OrderedJson::parse(reply.body);
}

std::vector<std::string> keys_of(const json::OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// The configuration record keeps its keys in their place; whether a start
// is under way comes last.
TEST(StatusRoute, TheOpenClashRecordEndsWithWhetherAStartIsUnderWay) {
  const Router router = build_router(testing_support::make_state("none"));
  const json::OrderedJson status = status_of(router);
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"app_name", "arch", "arch_display",
                                                       "arch_pattern", "core", "openclash",
                                                       "auth"}));
  EXPECT_EQ(keys_of(status["openclash"]),
            (std::vector<std::string>{"detected", "config_path", "core_path", "running",
                                      "last_restart_output", "starting"}));
  EXPECT_EQ(status["openclash"]["starting"], false);
}

TEST(StatusRoute, AStartIsUnderWayWhileAnyMarkLives) {
  const Router router = build_router(testing_support::make_state("none"));
  // Held in an optional so it can be destroyed mid-test, after the inner mark's scope has ended.
  std::optional<proxy::CoreStartMark> outer;
  outer.emplace();
  {
    const proxy::CoreStartMark inner;  // the start itself inside the route's mark
    EXPECT_TRUE(proxy::core_start_under_way());
    EXPECT_EQ(status_of(router)["openclash"]["starting"], true);
  }
  EXPECT_EQ(status_of(router)["openclash"]["starting"], true) << "the outer mark still lives";
  // Destroying the last mark clears the flag, both in the direct query and in the status reply.
  outer.reset();
  EXPECT_FALSE(proxy::core_start_under_way());
  EXPECT_EQ(status_of(router)["openclash"]["starting"], false);
}

}  // namespace
}  // namespace zarn::web
