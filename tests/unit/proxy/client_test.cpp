#include "proxy/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using testing_support::put;
using testing_support::slurp;
using testing_support::TempDirTest;

TEST(ControllerClientTest, EncodePathSegment) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a/b c~", "a%2Fb%20c~"},
      {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK 01", "%F0%9F%87%AD%F0%9F%87%B0%20HK%2001"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%?&=#", "%25%3F%26%3D%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(ControllerClientTest, AuthHeaderOnlyWithASecret) {
  ControllerClient c;
  net::HttpRequest plain;
  with_controller_auth(c, plain);
  EXPECT_TRUE(plain.headers.empty());
  c.secret = "0123456789abcdef0123456789abcdef";
  net::HttpRequest guarded;
  with_controller_auth(c, guarded);
  ASSERT_EQ(guarded.headers.size(), 1u);
  EXPECT_EQ(guarded.headers[0].first, "Authorization");
  EXPECT_EQ(guarded.headers[0].second, "Bearer 0123456789abcdef0123456789abcdef");
}

using ControllerSecretTest = TempDirTest;

TEST_F(ControllerSecretTest, MadeOnceOwnerOnlyAndReadBack) {
  auto first = ensure_controller_secret(dir_.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto path = dir_ / ".controller_secret";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), *first);
  EXPECT_EQ(controller_client_new().secret, *first);

  auto again = ensure_controller_secret(dir_.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
}

TEST_F(ControllerSecretTest, AMalformedFileIsReplaced) {
  put(dir_ / ".controller_secret", "secret\"\ninjected: true");
  auto s = ensure_controller_secret(dir_.string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(slurp(dir_ / ".controller_secret"), *s);
}

}  // namespace
}  // namespace zarn::proxy
