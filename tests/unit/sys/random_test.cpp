/*
 * Tests three helpers. random_bytes must return exactly the size asked for, filled with data.
 * hex_lower must write two lower-case digits per byte. constant_time_equal must compare length and
 * every byte.
 */
#include "sys/random.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarn::sys {
namespace {

using namespace std::string_view_literals;

TEST(RandomBytes, ReturnsExactlyTheAskedAmountAndDiffersEachTime) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32},
                              std::size_t{1} << 20}) {
    auto r = random_bytes(n);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), n);
  }
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // A buffer left unfilled would still be all zeros.
  EXPECT_NE(*a, std::string(32, '\0'));
  auto big = random_bytes(std::size_t{1} << 20);
  ASSERT_TRUE(big.ok());
  // Checking the last 64 bytes shows that the fill reached the end of a 1 MiB buffer, not just its
  // start.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower("\x00\x01\x0f\x10\x7f\x80\xab\xff"sv), "00010f107f80abff");
  // 'A' is 0x41 and 'z' is 0x7a.
  EXPECT_EQ(hex_lower("Az"), "417a");
}

TEST(ConstantTimeEqual, EqualOnlyForSameLengthAndBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The cases cover embedded NUL bytes, a difference at the first and at the last byte, a shorter
  // prefix, and a difference in the top bit alone.
  const Case cases[] = {
      {""sv, ""sv, true},
      {"token"sv, "token"sv, true},
      {"a\0b"sv, "a\0b"sv, true},
      {"token"sv, "Token"sv, false},
      {"token"sv, "tokeN"sv, false},
      {"a\0b"sv, "a\0c"sv, false},
      {"token"sv, "toke"sv, false},
      {""sv, "x"sv, false},
      {"\x80"sv, "\x00"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapping the arguments checks that the result does not depend on their order.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zarn::sys
