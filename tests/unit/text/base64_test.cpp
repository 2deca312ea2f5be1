/*
 * Checks the Base64 encoder against fixed vectors and two decoders. base64_decode_strict takes
 * only canonical, padded text. decode_base64_text also takes text that has lost its padding,
 * carries white space or line breaks, or uses the URL-safe alphabet. Each decoder is also checked
 * on what it must refuse.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

namespace zarn::text {
namespace {

TEST(Base64, EncodesRfcVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out);
    auto back = base64_decode_strict(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // All 256 byte values, so every possible input byte must survive an encode followed by a strict
  // decode.
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(*base64_decode_strict(base64_encode(all_bytes)), all_bytes);
  // Pins the encoder to '+' and '/', not the URL-safe '-' and '_', which only the lenient decoder
  // accepts.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodeRefuses) {
  // Refused: missing padding, too much padding, padding before more text, any white space, and
  // URL-safe characters. "Zh==" and "Zm9=" are refused because their last character leaves nonzero
  // bits that a canonical encoder never writes.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_",
                          "Zh==", "Zm9=", "=Zm9", "Zg=a"}) {
    EXPECT_FALSE(base64_decode_strict(bad).ok()) << bad;
  }
}

TEST(Base64, LenientDecodeAcceptsOutsideForms) {
  const std::string long_text(100, 'x');
  std::string wrapped = base64_encode(long_text);
  // Adds a CR LF after the 76th character, so the lenient decoder must skip a line break in the
  // middle of the data.
  wrapped.insert(76, "\r\n");
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Zm9vYmE=", "fooba"},               // canonical
      {"Zm9vYmE", "fooba"},                // lost its padding
      {"Zm9vYg", "foob"},                  // lost two
      {" Zm9v\tYmFy\n", "foobar"},        // white space anywhere
      {"Zm9v\u3000YmFy", "foobar"},        // ideographic space is white space too
      {wrapped, long_text},                // 76-column lines with CR LF
      {"-_8", "\xfb\xff"},                // URL-safe alphabet
      {"-_8=", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_text(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Base64, LenientDecodeRefuses) {
  // White space alone decodes to nothing and is refused. A single character holds too few bits for
  // one byte. One text may not mix '+' with '_'.
  for (const char* bad : {"", "  \r\n", "====", "Zh==", "Z", "Zm9v.YmFy", "+_8=", "Zg==Zg==",
                          "Zg===" /* five characters pad to eight, with a "=" inside */}) {
    EXPECT_FALSE(decode_base64_text(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zarn::text
