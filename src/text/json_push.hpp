// A JSON reader fed in pieces, as a streamed reply arrives: it keeps only
// the token it is inside of (a text, a number, a literal) and the kinds of
// the open containers, and hands each value to a handler as soon as it is
// complete. It accepts what json::parse_strict accepts: RFC 8259 with a
// leading UTF-8 byte-order mark allowed, strict UTF-8, nesting up to
// json::kMaxDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace zarn::json {

/// Receives the values in document order. A false return stops the read;
/// the handler keeps why.
class PushHandler {
 public:
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool number_integer(std::int64_t v) = 0;
  virtual bool number_unsigned(std::uint64_t v) = 0;
  virtual bool number_float(double v) = 0;
  /// A text value: empty when text_room said it is not wanted.
  virtual bool string(std::string& v) = 0;
  virtual bool key(std::string& k) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
  /// Asked as a text value or a key begins: nullopt when its text is not
  /// wanted (it is checked, not gathered), else the most bytes it may have.
  virtual std::optional<std::size_t> text_room(bool is_key) = 0;
  /// A wanted text grew past its room: false stops the read (the handler
  /// keeps why); true reads the text on and hands it over empty.
  virtual bool text_too_long() = 0;

 protected:
  ~PushHandler() = default;
};

class PushParser {
 public:
  explicit PushParser(PushHandler& handler);

  /// Reads the next piece. Fails on a syntax error, bad UTF-8, nesting past
  /// json::kMaxDepth or a number longer than kMaxNumberText; the message is
  /// empty when the handler stopped the read. After a failure every call
  /// fails again.
  Result<void> feed(std::string_view piece);
  /// The text ended: fails when it held no value or ended inside one.
  Result<void> finish();

  /// Longest number text read.
  static constexpr std::size_t kMaxNumberText = 4096;

 private:
  enum class Expect : std::uint8_t {
    kBom,          // the start: a byte-order mark or the root value
    kValue,        // a value (the root, after ":" or after "," in an array)
    kValueOrEnd,   // after "[": a value or "]"
    kKeyOrEnd,     // after "{": a key or "}"
    kKey,          // after "," in an object
    kColon,        // after a key
    kCommaOrEnd,   // after a value inside a container
    kDone,         // after the root value: only blanks
  };
  enum class Token : std::uint8_t { kNone, kBom, kLiteral, kNumber, kString };

  Result<void> error(std::string what);
  Result<void> stopped();
  // One byte outside any token; may start one.
  Result<void> structural(char c);
  Result<void> begin_value(char c);
  Result<void> begin_string(bool key);
  Result<void> value_done();
  // Consumes what it can of `in` from `i` for the open token.
  Result<void> literal(std::string_view in, std::size_t& i);
  Result<void> number(std::string_view in, std::size_t& i);
  Result<void> string(std::string_view in, std::size_t& i);
  Result<void> end_number();
  Result<void> end_string();
  Result<void> add_code_point(std::uint32_t cp);
  Result<void> gather(std::string_view bytes);

  PushHandler& handler_;
  Expect expect_ = Expect::kBom;
  Token token_ = Token::kNone;
  std::vector<bool> objects_;  // the open containers: true for an object
  std::size_t offset_ = 0;     // bytes read before the current piece
  std::size_t at_ = 0;         // offset of the byte being read, for messages
  bool failed_ = false;
  std::string failure_;

  // The open token.
  std::string_view literal_;  // kLiteral: the word, and how much matched
  std::size_t matched_ = 0;
  std::string text_;          // kNumber, kString (when wanted): its text
  bool key_ = false;          // kString: a key
  bool wanted_ = false;       // kString: gathered
  std::size_t room_ = 0;      // kString: most bytes gathered
  std::size_t text_bytes_ = 0;  // kString: decoded bytes so far
  int escape_ = 0;            // kString: 0, 1 after "\", 2..5 inside "\uXXXX"
  std::uint32_t unit_ = 0;    // kString: the "\u" unit being read
  std::uint32_t high_ = 0;    // kString: a high surrogate waiting for its low one
  int utf8_left_ = 0;         // kString: continuation bytes still due
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;  // range of the next one
  bool number_float_ = false;  // kNumber: has a fraction or exponent
  int number_state_ = 0;       // kNumber: where its grammar stands
};

}  // namespace zarn::json
