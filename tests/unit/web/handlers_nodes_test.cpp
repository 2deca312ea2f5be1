/*
 * Table test for ping_plan, which turns a request body into a kind, a name list and a group.
 * Bodies that are not a JSON object, or objects with nothing usable, mean all nodes. A non-empty
 * string group wins. Otherwise a names array keeps its string entries, drops "DIRECT" and "REJECT"
 * and keeps duplicates. When names is not an array, a string name is used, even an empty one.
 */
#include "web/handlers_nodes.hpp"

#include <gtest/gtest.h>

namespace zarn::web {
namespace {

TEST(PingPlanTest, BodyDispatch) {
  using K = PingPlan::Kind;
  struct Case {
    const char* body;
    K kind;
    std::vector<std::string> names;
    const char* group;
  } cases[] = {
      {"", K::kAllNodes, {}, ""},
      {"   \n", K::kAllNodes, {}, ""},
      {"{", K::kAllNodes, {}, ""},
      {"[\"a\"]", K::kAllNodes, {}, ""},
      {"5", K::kAllNodes, {}, ""},
      {"{}", K::kAllNodes, {}, ""},
      {R"({"group":"G","names":["a"],"name":"b"})", K::kGroup, {}, "G"},
      {R"({"group":"","names":["a",1,"DIRECT","REJECT","a"]})", K::kNames, {"a", "a"}, ""},
      {R"({"group":5,"names":"x","name":"b"})", K::kNames, {"b"}, ""},
      {R"({"names":[]})", K::kNames, {}, ""},
      {R"({"name":""})", K::kNames, {""}, ""},
      {R"({"name":7})", K::kAllNodes, {}, ""},
  };
  for (const auto& c : cases) {
    const PingPlan p = ping_plan(c.body);
    EXPECT_EQ(p.kind, c.kind) << c.body;
    EXPECT_EQ(p.names, c.names) << c.body;
    EXPECT_EQ(p.group, c.group) << c.body;
  }
}

}  // namespace
}  // namespace zarn::web
