#include <gtest/gtest.h>

#include "web/http.hpp"

namespace zarn::web {
namespace {

TEST(IfMatch, StrongListsAndTheWildcard) {
  const std::string tag = "0a1b2c3d.7";
  struct Case {
    const char* value;
    bool admits;
  } cases[] = {
      {"\"0a1b2c3d.7\"", true},
      {"  \"0a1b2c3d.7\"  ", true},
      {"*", true},
      {" * ", true},
      {"\"0a1b2c3d.6\"", false},        // an older revision
      {"\"0a1b2c3d.70\"", false},       // never a prefix match
      {"\"ffffffff.7\"", false},        // another daemon run
      {"\"0a1b2c3d.6\", \"0a1b2c3d.7\"", true},
      {"\"0a1b2c3d.6\",\"0a1b2c3d.7\"", true},
      {", \"0a1b2c3d.7\" ,", true},     // empty list elements
      {"W/\"0a1b2c3d.7\"", false},      // weak tags never match
      {"0a1b2c3d.7", false},            // unquoted: no entity tag
      {"\"0a1b2c3d.7", false},          // unterminated
      {"\"0a1b2c3d.7\" junk", false},
      {"\"0a1b2c3d.7\", *", false},     // the wildcard stands alone
      {"", false},
      {" , ", false},
      {"\"0a1b 2c3d.7\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(if_match_admits(c.value, tag), c.admits) << c.value;
}

TEST(IfMatch, EtagQuotesTheTag) { EXPECT_EQ(etag_of("0a1b2c3d.7"), "\"0a1b2c3d.7\""); }

}  // namespace
}  // namespace zarn::web
