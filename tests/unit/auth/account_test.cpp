/*
 * Tests the account record and the panel-notice and login helpers. The record is read strictly
 * from JSON, written in declared field order, saved owner-only and read back equal. At startup, a
 * missing official_url or notice is filled from the local site config. The notice helpers turn a
 * panel reply into one chosen notice and a popup flag. The login helpers build candidate endpoints
 * and a form-encoded body.
 */
#include "auth/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "auth/service.hpp"
#include "support/files.hpp"

namespace zarn::auth {
namespace {

using testing_support::put;
using testing_support::slurp;
using testing_support::TempDirTest;

// Every required key plus an unknown extra key, which the reader must ignore; official_url is
// absent.
constexpr char kFull[] = R"({"logged_in":true,"email":"a@b","token":"T","api_url":"https://p/api/v1",
"user_uuid":"U","last_login_time":"1","last_subscribe_time":null,"used_up":1,"used_down":2,
"transfer_enable":3,"expired_at":null,"plan_id":4,"auto_subscribe":false,"subscribe_interval_hours":0,
"notice":"n","extra":[1]})";

TEST(AccountState, ReadingRules) {
  auto r = read_account_state(kFull);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->logged_in);
  EXPECT_EQ(r->token, "T");
  EXPECT_FALSE(r->expired_at.has_value());
  EXPECT_FALSE(r->official_url.has_value());  // missing optional
  EXPECT_EQ(r->notice, std::optional<std::string>("n"));

  const std::string full = kFull;
  // Each bad text changes one thing in kFull; the counts 23, 11, 13 and 7 are the byte lengths of
  // the text replaced. plan_id 2147483648 is one past the i32 maximum, 1.0 is a fraction where an
  // integer is due, and renaming extra to token makes a second token key.
  struct Bad {
    const char* what;
    std::string text;
  } bad[] = {
      {"required key missing", std::string(full).replace(full.find("\"auto_subscribe\":false,"), 23, "")},
      {"plan_id past i32", std::string(full).replace(full.find("\"plan_id\":4"), 11, "\"plan_id\":2147483648")},
      {"fraction", std::string(full).replace(full.find("\"used_up\":1"), 11, "\"used_up\":1.0")},
      {"null for a required field", std::string(full).replace(full.find("\"email\":\"a@b\""), 13, "\"email\":null")},
      {"duplicate key", std::string(full).replace(full.find("\"extra\""), 7, "\"token\"")},
      {"trailing text", full + "x"},
  };
  for (const auto& b : bad) EXPECT_FALSE(read_account_state(b.text).ok()) << b.what;
}

TEST(AccountState, JsonFormsInDeclaredOrder) {
  AuthAccountState s;
  s.expired_at = 9;
  // Compact output with every field in declared order. Unset optionals, including official_url and
  // notice, are written as null rather than left out.
  EXPECT_EQ(write_account_json(s),
            R"({"logged_in":false,"email":"","token":"","api_url":"","user_uuid":"","last_login_time":null,)"
            R"("last_subscribe_time":null,"used_up":0,"used_down":0,"transfer_enable":0,"expired_at":9,)"
            R"("plan_id":0,"auto_subscribe":false,"subscribe_interval_hours":0,"official_url":null,"notice":null})");
  // Pretty output indents by two spaces and keeps the same order.
  const std::string pretty = json::dump_pretty(account_state_json(s));
  EXPECT_EQ(pretty.rfind("{\n  \"logged_in\": false,", 0), 0u);
  EXPECT_TRUE(pretty.ends_with("\"notice\": null\n}"));
}

class AccountFile : public TempDirTest {};

TEST_F(AccountFile, WrittenOwnerOnlyAndReadBack) {
  const std::string path = (dir_ / "auth_state.json").string();
  put(path, "{}");
  ::chmod(path.c_str(), 0644);
  AuthAccountState s;
  s.token = "secret";
  ASSERT_TRUE(write_account_file(path, s).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_account_state(slurp(path)), s);

  // A folder at the target path makes the write fail with the account prefix.
  std::filesystem::create_directories(dir_ / "blocked" / "auth_state.json");
  auto failed = write_account_file((dir_ / "blocked" / "auth_state.json").string(), s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("写入账户状态失败: ", 0), 0u) << failed.error();
}

TEST_F(AccountFile, StartUpFillsFromTheLocalRecord) {
  v2board::OssConfig local;
  local.website = "https://site.test";
  local.announcement = "hello";
  const std::string path = (dir_ / "auth_state.json").string();
  // With no file, the default record gets official_url from the local website and notice from the
  // announcement.
  AuthAccountState loaded = load_account_state(path, local);  // no file: default record
  EXPECT_FALSE(loaded.logged_in);
  EXPECT_EQ(loaded.official_url, std::optional<std::string>("https://site.test"));
  EXPECT_EQ(loaded.notice, std::optional<std::string>("hello"));
  put(path, kFull);
  loaded = load_account_state(path, local);
  EXPECT_EQ(loaded.token, "T");
  EXPECT_EQ(loaded.notice, std::optional<std::string>("n"));  // present: kept
  // Trailing slashes are collapsed before the file name is appended.
  EXPECT_EQ(auth_state_path("/etc/mihomo//"), "/etc/mihomo/auth_state.json");
}

TEST_F(AccountFile, ConcurrentSavesLeaveTheNewestRecord) {
  AuthService s;
  s.state_path = (dir_ / "auth_state.json").string();
  std::vector<std::thread> threads;
  // Eight threads each change the token and save it twenty times.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 20; ++i) {
        s.account.write()->token = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(save_auth_state(s).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whichever save ran last copied the record after every change.
  EXPECT_EQ(read_account_state(slurp(s.state_path))->token, s.snapshot().token);
}

TEST(Notices, CreatedAtKeys) {
  // Integers in the signed 64-bit range are taken as they are, up to its maximum.
  EXPECT_EQ(json_created_at(json::Json::parse(R"({"created_at":5})")), 5);
  EXPECT_EQ(json_created_at(json::Json::parse(R"({"created_at":9223372036854775807})")),
            std::numeric_limits<std::int64_t>::max());
  // Past the signed range is "no usable time", never a wrapped negative one.
  for (const char* v : {R"({"created_at":"5"})", R"({"created_at":5.5})", R"({"created_at":null})", "[]",
                        R"({"created_at":9223372036854775808})", R"({"created_at":9223372036854775809})",
                        R"({"created_at":18446744073709551615})"}) {
    // Text, fractions, null, non-objects and too-large values all map to the minimum, which sorts
    // such notices last.
    EXPECT_EQ(json_created_at(json::Json::parse(v)), std::numeric_limits<std::int64_t>::min()) << v;
  }
}

TEST(Notices, Selection) {
  // A notice whose tags name openclash, in any letter case, beats newer ones and sets popup, and a
  // tags object counts through its keys. Null tags never match, even when another field holds the
  // word. Otherwise the newest created_at wins, the first of equal ones, and unusable times sort
  // below even -5.
  struct Case {
    const char* what;
    const char* reply;
    std::optional<int> id;  // "id" of the chosen notice
    bool popup;
  } cases[] = {
      {"newest, equal keys keep order", R"({"data":[{"id":1,"created_at":5},{"id":2,"created_at":9},{"id":3,"created_at":9}]})", 2, false},
      {"tag in capitals beats newer", R"({"data":[{"id":1,"created_at":9},{"id":2,"created_at":1,"tags":["OpenClash"]}]})", 2, true},
      {"object tag key", R"({"data":[{"id":1,"created_at":9},{"id":2,"tags":{"wendle":0}}]})", 2, true},
      {"null tags never preferred", R"({"data":[{"id":1,"created_at":9},{"id":2,"created_at":1,"tags":null,"x":"openclash"}]})", 1, false},
      {"text created_at sorts last", R"({"data":[{"id":1,"created_at":"99"},{"id":2,"created_at":1}]})", 2, false},
      {"created_at past the signed range sorts last",
       R"({"data":[{"id":1,"created_at":18446744073709551615},{"id":2,"created_at":-5}]})", 2, false},
      {"empty data", R"({"data":[]})", std::nullopt, false},
      {"object data", R"({"data":{"id":1}})", std::nullopt, false},
      {"not an object", R"([1])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = select_panel_notice(json::Json::parse(c.reply));
    // No notice is chosen when data is empty or not an array, or when the reply is not an object.
    if (!c.id) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->first["id"], *c.id) << c.what;
    EXPECT_EQ(got->second, c.popup) << c.what;
  }
}

TEST(Notices, Content) {
  // Content is returned untrimmed. Whitespace-only or non-string content, or a notice that is not
  // an object, gives none.
  EXPECT_EQ(notice_content(json::Json::parse(R"({"content":"  hi"})")), std::optional<std::string>("  hi"));
  EXPECT_EQ(notice_content(json::Json::parse(R"({"content":"   "})")), std::nullopt);
  EXPECT_EQ(notice_content(json::Json::parse(R"({"content":5})")), std::nullopt);
  EXPECT_EQ(notice_content(json::Json::parse(R"("content")")), std::nullopt);
}

TEST(Notices, FallbackReplyShape) {
  // One placeholder notice with empty content, the same notice under selected with popup false,
  // and total 1.
  EXPECT_EQ(json::dump_compact(fallback_notice_reply("")),
            R"({"data":[{"content":"","id":0,"title":"最新公告"}],)"
            R"("selected":{"content":"","id":0,"popup":false,"title":"最新公告"},"total":1})");
}

TEST(Login, EndpointsAndBodies) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A bare host gets https and two tries, first under /api/v1 and then at the root, each paired
  // with its API base. A URL already ending in /api/v1/ gives one try, without the trailing slash.
  EXPECT_EQ(login_endpoints("panel.test"),
            (Pairs{{"https://panel.test/api/v1/passport/auth/login", "https://panel.test/api/v1"},
                   {"https://panel.test/passport/auth/login", "https://panel.test"}}));
  EXPECT_EQ(login_endpoints("http://panel.test/api/v1/"),
            (Pairs{{"http://panel.test/api/v1/passport/auth/login", "http://panel.test/api/v1"}}));
  // Form encoding: + and @ are percent-encoded, a space becomes +, and ä becomes its two UTF-8
  // bytes.
  EXPECT_EQ(login_form_body("a+b@c.test", "p &=ä"), "email=a%2Bb%40c.test&password=p+%26%3D%C3%A4");
}

}  // namespace
}  // namespace zarn::auth
