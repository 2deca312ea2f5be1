/*
 * Unit tests for the UTF-8 text helpers: trimming and word splitting on Unicode White_Space, line
 * splitting, strict validation and its error messages, lossy repair, debug quoting, clipping by
 * character count, and ASCII-only case folding. Each test walks a table of cases and checks the
 * helper's result with EXPECT_EQ. Most tests stream debug_quote of the input into the failure
 * message, so those tests also rely on debug_quote, which is itself tested below.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn::text {
namespace {

using namespace std::string_view_literals;

// In " \xE3\x80" the leading ASCII space goes but the cut-off three-byte prefix stays, because an
// incomplete sequence is not White_Space. A lone U+2028 trims to empty, and a trailing U+0085 is
// dropped to leave "- x".
TEST(Utf8Trim, AsciiShortcutAgreesWithDecoding) {
  // Mixed ASCII and non-ASCII ends: the byte-wise shortcut for ASCII ends
  // must give what decoding every code point gives.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"\ta b\v", "a b"},
      {"\xC2\xA0" "a\xC2\xA0", "a"},
      {" \xC2\xA0 a \xE3\x80\x80 ", "a"},
      {"\xE2\x80\xA8", ""},
      {" \xFF ", "\xFF"},
      {"a \xC2", "a \xC2"},
      {"\xC2 a", "\xC2 a"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xE8\x8A\x82\xE7\x82\xB9 ", "\xE8\x8A\x82\xE7\x82\xB9"},
      {" - x\xC2\x85", "- x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.want) << debug_quote(c.in);
}

TEST(Utf8Trim, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Trimming stops at the first byte that does not decode to White_Space, so invalid or truncated
  // bytes act like ordinary text. For example, " x \xA0" keeps the space before the lone
  // continuation byte.
  const Case cases[] = {
      {""sv, ""sv},
      {"   "sv, ""sv},
      {"  a b  "sv, "a b"sv},
      {"\t\n\v\f\r x \r\n"sv, "x"sv},
      {"\xC2\xA0x\xC2\xA0"sv, "x"sv},              // U+00A0
      {"\xC2\x85x\xC2\x85"sv, "x"sv},              // U+0085
      {"\xE3\x80\x80x\xE3\x80\x80"sv, "x"sv},      // U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9"sv, "x"sv},      // U+2028, U+2029
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF"sv, "x"sv},  // U+2000, 200A, 202F
      {"\xE1\x9A\x80x\xE2\x81\x9F"sv, "x"sv},      // U+1680, U+205F
      // Not White_Space: zero-width space, Mongolian vowel separator.
      {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
      {" \xE1\xA0\x8E "sv, "\xE1\xA0\x8E"sv},
      // Invalid bytes are kept and stop the trim on their side.
      {" \xFF x "sv, "\xFF x"sv},
      {" x \xA0"sv, "x \xA0"sv},                   // lone 0xA0 is not NBSP
      {"\xC2 x"sv, "\xC2 x"sv},
      {" x \xE3\x80"sv, "x \xE3\x80"sv},           // cut-off U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.want) << debug_quote(c.in);
  }
}

TEST(Utf8Lines, SplitsAtLfAndDropsOneCr) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    Lines want;
  };
  // One CR just before LF is dropped, so "a\r\r\n" yields "a\r". A CR elsewhere in a line is kept,
  // but a lone "\r" at the end of input is dropped. A final LF ends the last line without adding
  // an empty one, while "a\n\n" gives "a" and "". Empty input gives no lines.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\r", {""}},
      {"a\n\n", {"a", ""}},
      {"\n\nb", {"", "", "b"}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(c.in), c.want) << debug_quote(c.in);
  }
}

TEST(Utf8Words, SplitAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    Words want;
  };
  // Leading and trailing gaps make no empty words. In the last case the spaces and NBSP form one
  // gap, while the lone \xFF and \xC2 bytes count as word characters, giving two words.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a", {"a"}},
      {"  fpu  vme\tde\n", {"fpu", "vme", "de"}},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c", {"a", "b", "c"}},   // U+3000, U+00A0
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},          // zero-width space is no gap
      {"\xFF \xC2\xA0 \xC2", {"\xFF", "\xC2"}},      // invalid bytes are words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_white_space(c.in), c.want) << debug_quote(c.in);
  }
}

TEST(Utf8Validate, AcceptsStrictUtf8) {
  // These cover the lowest and highest code point of each sequence length, the neighbours of the
  // surrogate range, and an embedded NUL that the sv literal keeps.
  const std::string_view valid[] = {
      ""sv,
      "plain ascii\x7F"sv,
      "\xC2\x80\xDF\xBF"sv,          // U+0080, U+07FF
      "\xE0\xA0\x80\xEF\xBF\xBF"sv,  // U+0800, U+FFFF
      "\xED\x9F\xBF\xEE\x80\x80"sv,  // U+D7FF, U+E000 around the surrogates
      "\xF0\x90\x80\x80"sv,          // U+10000
      "\xF4\x8F\xBF\xBF"sv,          // U+10FFFF
      "中文 😀"sv,
      "a\0b"sv,
  };
  for (auto s : valid) {
    EXPECT_TRUE(is_valid_utf8(s)) << debug_quote(s);
    EXPECT_EQ(utf8_error(s), std::nullopt) << debug_quote(s);
  }
}

TEST(Utf8Validate, ReportsFirstErrorLikeAStrictDecoder) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The byte count is the length of the longest prefix that could still start a valid sequence.
  // "\xE2\x82X" reports 2 because X breaks a valid start, while overlong, surrogate,
  // above-U+10FFFF and F5/FF leads fail at the lead byte and report 1. "Incomplete" is reported
  // only when the input ends inside a sequence that is valid so far.
  const Case cases[] = {
      {"abc\x80"sv, "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xC0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC1\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x9F\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xED\xA0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xF4\x90\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82X"sv, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xF0\x9F\x98X"sv, "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xC3"sv, "incomplete utf-8 byte sequence from index 0"},
      {"hello\xF0\x9F\x98"sv, "incomplete utf-8 byte sequence from index 5"},
      {"\xE0"sv, "incomplete utf-8 byte sequence from index 0"},
      // The first error wins even when a later one is of the other kind.
      {"\x80\xC3"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.in), c.want) << debug_quote(c.in);
    EXPECT_FALSE(is_valid_utf8(c.in)) << debug_quote(c.in);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  // r is the replacement sequence that each maximal invalid subpart becomes.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string want;
  };
  // "\xF0\x9F\x98" is one valid prefix cut off by the end of input, so it becomes one r.
  // "\xC0\x80" has no valid prefix, so each byte becomes its own r. "\xF4\x90\x80\x80" therefore
  // gives four.
  const Case cases[] = {
      {"already fine 中"sv, "already fine 中"},
      {"\xF0\x9F\x98"sv, r},
      {"\xC0\x80"sv, r + r},
      {"\xED\xA0\x80"sv, r + r + r},
      {"a\xE2\x82" "b"sv, "a" + r + "b"},
      {"\xF4\x90\x80\x80"sv, r + r + r + r},
      // The worked example from the Unicode standard (table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << debug_quote(c.in);
    // Whatever the input, the repaired output must pass strict validation.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Utf8DebugQuote, EscapesControlsQuotesAndBadBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {""sv, R"("")"sv},
      {"/etc/config/zarn"sv, R"("/etc/config/zarn")"sv},
      {"say \"hi\"\\"sv, R"("say \"hi\"\\")"sv},
      {"a\tb\rc\nd"sv, R"("a\tb\rc\nd")"sv},
      {"nul\0!"sv, R"("nul\0!")"sv},
      {"\x1B[31m\x01\x7F"sv, R"("\u{1b}[31m\u{1}\u{7f}")"sv},
      {"\xC2\x80\xC2\x9F"sv, R"("\u{80}\u{9f}")"sv},
      {"中文 é \xC2\xA0"sv, "\"中文 é \xC2\xA0\""sv},
      {"bad\xFF\xC0"sv, R"("bad\x{ff}\x{c0}")"sv},
      {"cut\xE2\x82"sv, R"("cut\x{e2}\x{82}")"sv},
      {"\x05"sv, R"("\u{5}")"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.want);
    EXPECT_TRUE(is_valid_utf8(debug_quote(c.in)));
  }
}

TEST(Utf8Clip, CutsAtACharacterAndMarksTheCut) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // max counts characters, not bytes, and an invalid byte counts as one character. When the input
  // is longer, max-1 characters are kept and "…" is added, so "abcd" with max 3 gives "ab…". A max
  // of 0 gives an empty result.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"面板面", 3, "面板面"},            // 9 bytes, 3 characters
      {"面板面板", 3, "面板…"},
      {"a\xff\xfe" "b", 4, "a\xff\xfe" "b"},  // an invalid byte is one character
      {"a\xff\xfe" "bc", 4, "a\xff\xfe…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.max), c.out) << c.in << " " << c.max;
  // Without a max, 201 x's become 199 plus "…" and 200 x's stay whole, which shows a limit of 200.
  EXPECT_EQ(clip(std::string(201, 'x')), std::string(199, 'x') + "…");
  EXPECT_EQ(clip(std::string(200, 'x')), std::string(200, 'x'));
}

TEST(Utf8Ascii, LowerAndCompareTouchOnlyAsciiLetters) {
  // Only A–Z change; the neighbouring '@', '[', '`' and '{' are left as they are.
  EXPECT_EQ(to_lower_ascii("Content-TYPE: X/Y 09@[`{"), "content-type: x/y 09@[`{");
  // Bytes of multi-byte characters and invalid bytes are never folded.
  EXPECT_EQ(to_lower_ascii("ÄÖ\xFF"), "ÄÖ\xFF");

  EXPECT_TRUE(iequals_ascii("Content-Length", "content-length"));
  EXPECT_TRUE(iequals_ascii("", ""));
  // Strings of different lengths never compare equal, even when one is a prefix of the other.
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("Ä", "ä"));
  // '@' and '`' sit next to the letters; they must not fold into them.
  EXPECT_FALSE(iequals_ascii("@", "`"));
  EXPECT_FALSE(iequals_ascii("[", "{"));
}

}  // namespace
}  // namespace zarn::text
