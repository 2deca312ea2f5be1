/*
 * Parses JSON incrementally: the text arrives in pieces through feed, in any split, and finish
 * marks its end. Each value, key and container boundary goes to a PushHandler as soon as it is
 * complete, and a false return from the handler stops the parse. Per-token state lives in members
 * between pieces: the literal, number, string, escape, surrogate and UTF-8 progress, plus a stack
 * of open containers. A failure is sticky, so every later feed or finish returns the same failure.
 */
#include "text/json_push.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::json {

namespace {

// Only JSON's four whitespace bytes count as blank; other control bytes fall through to the
// grammar and are rejected there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII is shown quoted, e.g. 'x', and anything else as two hex digits, e.g. a newline
// as 0x0A; a space is shown as 0x20 because 0x20 is excluded.
std::string shown(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// Where a number's grammar stands after the bytes read so far.
enum NumberState : int {
  // States start at 1 because number() uses 0 to mean the number ended before the byte and a
  // negative value to mean an invalid byte.
  kMinus = 1,     // "-"
  kZero = 2,      // "0" or "-0": complete
  kInt = 3,       // digits: complete
  kDot = 4,       // "."
  kFraction = 5,  // digits after ".": complete
  kE = 6,         // "e"
  kExpSign = 7,   // "e-"
  kExponent = 8,  // digits after "e": complete
};

}  // namespace

PushParser::PushParser(PushHandler& handler) : handler_(handler) {}

// Messages carry a 1-based byte offset, so a failure on the first byte reads "第 1 字节: ...".
Result<void> PushParser::error(std::string what) {
  failed_ = true;
  failure_ = "第 " + std::to_string(at_ + 1) + " 字节: " + what;
  return fail(failure_);
}

// Used when the handler returns false; the empty failure_ is what separates a handler stop from a
// syntax error on later calls.
Result<void> PushParser::stopped() {
  failed_ = true;
  failure_.clear();
  return fail("");
}

Result<void> PushParser::feed(std::string_view in) {
  if (failed_) return fail(failure_);
  std::size_t i = 0;
  while (i < in.size()) {
    // at_ holds the absolute offset across pieces, because offset_ counts the bytes of earlier
    // pieces.
    at_ = offset_ + i;
    Result<void> r;
    switch (token_) {
      case Token::kNone: {
        const char c = in[i];
        // While expect_ is kBom, even a blank first byte goes to structural(), so the BOM check is
        // left exactly once, on the very first byte.
        if (is_blank(c) && expect_ != Expect::kBom) {
          ++i;
          continue;
        }
        ++i;
        r = structural(c);
        break;
      }
      case Token::kBom:
        // After a 0xEF lead, the next two bytes must be 0xBB and then 0xBF; a BOM is accepted only
        // at the start of the text.
        if (static_cast<unsigned char>(in[i]) != (matched_ == 1 ? 0xBB : 0xBF)) {
          return error("无效的字节顺序标记");
        }
        ++i;
        if (++matched_ == 3) token_ = Token::kNone;
        continue;
      case Token::kLiteral:
        r = literal(in, i);
        break;
      case Token::kNumber:
        r = number(in, i);
        break;
      case Token::kString:
        r = string(in, i);
        break;
    }
    if (!r.ok()) return r;
  }
  // offset_ advances only after a whole piece is consumed; a failing piece returns earlier, but
  // failed_ is already set by then.
  offset_ += in.size();
  return {};
}

Result<void> PushParser::finish() {
  if (failed_) return fail(failure_);
  at_ = offset_;
  // A number that ends the text has no following byte to close it, so it is closed here, e.g. a
  // text of just "42".
  if (token_ == Token::kNumber) {
    if (auto r = end_number(); !r.ok()) return r;
  }
  if (token_ != Token::kNone || expect_ != Expect::kDone) {
    // offset_ counts blanks too, so a text of only spaces gets the second message rather than the
    // first.
    return error(offset_ == 0 ? "没有任何内容" : "文本在值结束前中断");
  }
  return {};
}

Result<void> PushParser::structural(char c) {
  switch (expect_) {
    case Expect::kBom:
      expect_ = Expect::kValue;
      if (static_cast<unsigned char>(c) == 0xEF) {
        token_ = Token::kBom;
        matched_ = 1;
        return {};
      }
      if (is_blank(c)) return {};
      return begin_value(c);
    case Expect::kValue:
      return begin_value(c);
    case Expect::kValueOrEnd:
      // A ']' directly after '[' closes an empty array; after a comma, expect_ is kValue, so
      // "[1,]" is refused.
      if (c != ']') return begin_value(c);
      break;
    case Expect::kKeyOrEnd:
    case Expect::kKey:
      if (c == '"') break;
      // A '}' is accepted only before any key or directly after a value, so {"a":1,} is refused.
      if (c == '}' && expect_ == Expect::kKeyOrEnd) break;
      return error("应为键，却是 " + shown(c));
    case Expect::kColon:
      if (c != ':') return error("应为 ':'，却是 " + shown(c));
      expect_ = Expect::kValue;
      return {};
    case Expect::kCommaOrEnd: {
      // objects_ is the stack of open containers, true for an object; value_done sets kCommaOrEnd
      // only when the stack is not empty.
      const bool in_object = objects_.back();
      if (c == ',') {
        expect_ = in_object ? Expect::kKey : Expect::kValue;
        return {};
      }
      if (c == (in_object ? '}' : ']')) break;
      return error(std::string("应为 ',' 或 '") + (in_object ? '}' : ']') + "'，却是 " + shown(c));
    }
    case Expect::kDone:
      return error("值后有多余的内容 " + shown(c));
  }
  // Only a key's opening quote reaches here with '"'; every other case that breaks is a closing
  // bracket.
  if (c == '"') return begin_string(true);
  // "]" or "}" closing the open container.
  objects_.pop_back();
  if (!(c == '}' ? handler_.end_object() : handler_.end_array())) return stopped();
  return value_done();
}

Result<void> PushParser::begin_value(char c) {
  switch (c) {
    case '{':
    case '[':
      // The check runs before the push, so 128 nested containers are accepted and the 129th
      // opening fails.
      if (objects_.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return error("嵌套层数超过 " + std::to_string(kMaxDepth));
      }
      objects_.push_back(c == '{');
      if (!(c == '{' ? handler_.start_object() : handler_.start_array())) return stopped();
      expect_ = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
      return {};
    case '"':
      return begin_string(false);
    case 't':
    case 'f':
    case 'n':
      token_ = Token::kLiteral;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      matched_ = 1;
      return {};
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    token_ = Token::kNumber;
    text_.assign(1, c);
    number_float_ = false;
    // A leading "0" has no digit transition, so in "01" the number ends after "0" and '1' is then
    // read structurally, failing at the root as extra content.
    number_state_ = c == '-' ? kMinus : c == '0' ? kZero : kInt;
    return {};
  }
  return error("应为值，却是 " + shown(c));
}

Result<void> PushParser::begin_string(bool key) {
  // A nullopt room means the handler does not want this text: its bytes are still checked and
  // counted but not kept.
  const auto room = handler_.text_room(key);
  key_ = key;
  token_ = Token::kString;
  wanted_ = room.has_value();
  room_ = room.value_or(0);
  text_.clear();
  text_bytes_ = 0;
  return {};
}

Result<void> PushParser::value_done() {
  token_ = Token::kNone;
  expect_ = objects_.empty() ? Expect::kDone : Expect::kCommaOrEnd;
  return {};
}

// matched_ carries progress between pieces, so "tr" in one piece and "ue" in the next still make
// true.
Result<void> PushParser::literal(std::string_view in, std::size_t& i) {
  while (i < in.size() && matched_ < literal_.size()) {
    if (in[i] != literal_[matched_]) {
      at_ = offset_ + i;
      return error("无效的字面量，应为 " + std::string(literal_));
    }
    ++i;
    ++matched_;
  }
  if (matched_ < literal_.size()) return {};
  bool go = true;
  if (literal_ == "null") {
    go = handler_.null();
  } else {
    go = handler_.boolean(literal_ == "true");
  }
  if (!go) return stopped();
  return value_done();
}

Result<void> PushParser::number(std::string_view in, std::size_t& i) {
  const std::size_t start = i;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    const bool digit = c >= '0' && c <= '9';
    int next = 0;  // 0: the number ended before c
    switch (number_state_) {
      // A worked trace for "-1.5e+3": kMinus, kInt, kDot, kFraction, kE, kExpSign, kExponent.
      case kMinus: next = c == '0' ? kZero : digit ? kInt : -1; break;
      case kZero: next = c == '.' ? kDot : (c == 'e' || c == 'E') ? kE : 0; break;
      case kInt: next = digit ? kInt : c == '.' ? kDot : (c == 'e' || c == 'E') ? kE : 0; break;
      case kDot: next = digit ? kFraction : -1; break;
      case kFraction: next = digit ? kFraction : (c == 'e' || c == 'E') ? kE : 0; break;
      case kE: next = (c == '+' || c == '-') ? kExpSign : digit ? kExponent : -1; break;
      case kExpSign: next = digit ? kExponent : -1; break;
      case kExponent: next = digit ? kExponent : 0; break;
      default: next = -1; break;
    }
    if (next < 0) {
      at_ = offset_ + i;
      return error("无效的数字");
    }
    if (next == 0) break;
    // Once a dot or exponent is seen, the number is passed as a float, so "1e2" reaches
    // number_float rather than an integer callback.
    if (next == kDot || next == kE) number_float_ = true;
    number_state_ = next;
  }
  // The length limit covers the digits of all pieces together and is checked before appending.
  if (text_.size() + (i - start) > kMaxNumberText) {
    at_ = offset_ + i;
    return error("数字过长");
  }
  text_.append(in.substr(start, i - start));
  if (i == in.size()) return {};  // it may go on in the next piece
  at_ = offset_ + i;
  return end_number();  // in[i] is read again outside the number
}

// Only complete states may end, so "1." or "2e" at the end of the text fails.
Result<void> PushParser::end_number() {
  if (number_state_ != kZero && number_state_ != kInt && number_state_ != kFraction &&
      number_state_ != kExponent) {
    return error("无效的数字");
  }
  const char* first = text_.data();
  const char* last = text_.data() + text_.size();
  bool go = true;
  bool integral = false;
  // Negative integers are tried as int64 and others as uint64; for example "18446744073709551616"
  // overflows from_chars and falls through to double.
  if (!number_float_) {
    if (text_[0] == '-') {
      std::int64_t v = 0;
      const auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        go = handler_.number_integer(v);
        integral = true;
      }
    } else {
      std::uint64_t v = 0;
      const auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        go = handler_.number_unsigned(v);
        integral = true;
      }
    }
  }
  if (!integral) {  // a fraction, an exponent, or an integer past 64 bits
    // Overflow such as "1e400" becomes infinite and is refused, while underflow such as "1e-400"
    // stays finite and is accepted.
    const double v = std::strtod(text_.c_str(), nullptr);
    if (!std::isfinite(v)) return error("数字超出范围: " + text_.substr(0, 64));
    go = handler_.number_float(v);
  }
  if (!go) return stopped();
  return value_done();
}

// text_bytes_ counts every decoded byte, even unwanted ones. With room 4, a plain run "abcde"
// makes 5 bytes and calls text_too_long; if that returns true, text_ is emptied and the handler
// later receives an empty text.
Result<void> PushParser::gather(std::string_view bytes) {
  text_bytes_ += bytes.size();
  if (!wanted_) return {};
  if (text_bytes_ > room_) {
    if (!handler_.text_too_long()) return stopped();
    wanted_ = false;
    text_.clear();
    return {};
  }
  text_.append(bytes);
  return {};
}

Result<void> PushParser::add_code_point(std::uint32_t cp) {
  std::string bytes;  // at most 4: no allocation
  text::append_utf8(bytes, cp);
  return gather(bytes);
}

Result<void> PushParser::string(std::string_view in, std::size_t& i) {
  while (i < in.size()) {
    at_ = offset_ + i;
    const auto b = static_cast<unsigned char>(in[i]);
    // The first continuation byte's range is narrowed by its lead (E0, ED, F0, F4) against
    // overlong forms, surrogates and code points past U+10FFFF. It is then reset to 0x80..0xBF,
    // which the lead branch relies on.
    if (utf8_left_ > 0) {
      if (b < utf8_low_ || b > utf8_high_) return error("无效的 UTF-8");
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      --utf8_left_;
      if (auto r = gather(in.substr(i, 1)); !r.ok()) return r;
      ++i;
      continue;
    }
    if (escape_ == 1) {
      if (high_ != 0 && b != 'u') return error("高位代理项后缺少低位代理项");
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      const std::size_t k = b == 'u' ? kFrom.npos : kFrom.find(static_cast<char>(b));
      ++i;
      if (b == 'u') {
        escape_ = 2;
        unit_ = 0;
        continue;
      }
      if (k == kFrom.npos) return error("无效的转义: 反斜杠后是 " + shown(static_cast<char>(b)));
      escape_ = 0;
      if (auto r = gather(kTo.substr(k, 1)); !r.ok()) return r;
      continue;
    }
    if (escape_ >= 2) {
      const int v = text::hex_digit_value(static_cast<char>(b));
      if (v < 0) return error("\\u 后应为四位十六进制数");
      unit_ = unit_ * 16 + static_cast<std::uint32_t>(v);
      ++i;
      if (++escape_ < 6) continue;
      escape_ = 0;
      if (high_ != 0) {
        if (unit_ < 0xDC00 || unit_ > 0xDFFF) return error("高位代理项后缺少低位代理项");
        const std::uint32_t cp = 0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00);
        high_ = 0;
        if (auto r = add_code_point(cp); !r.ok()) return r;
      } else if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
        high_ = unit_;
      } else if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) {
        return error("低位代理项前没有高位代理项");
      } else if (auto r = add_code_point(unit_); !r.ok()) {
        return r;
      }
      continue;
    }
    if (high_ != 0 && b != '\\') return error("高位代理项后缺少低位代理项");
    if (b == '"') {
      ++i;
      return end_string();
    }
    if (b == '\\') {
      escape_ = 1;
      ++i;
      continue;
    }
    if (b < 0x20) return error("文本中有未转义的控制字符 " + shown(static_cast<char>(b)));
    if (b < 0x80) {
      // A run of plain characters at once.
      std::size_t end = i + 1;
      while (end < in.size()) {
        const auto e = static_cast<unsigned char>(in[end]);
        if (e < 0x20 || e >= 0x80 || e == '"' || e == '\\') break;
        ++end;
      }
      if (auto r = gather(in.substr(i, end - i)); !r.ok()) return r;
      i = end;
      continue;
    }
    // The lead byte of a multi-byte character, after RFC 3629.
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_left_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_left_ = 2;
      if (b == 0xE0) utf8_low_ = 0xA0;
      if (b == 0xED) utf8_high_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_left_ = 3;
      if (b == 0xF0) utf8_low_ = 0x90;
      if (b == 0xF4) utf8_high_ = 0x8F;
    } else {
      return error("无效的 UTF-8");
    }
    if (auto r = gather(in.substr(i, 1)); !r.ok()) return r;
    ++i;
  }
  return {};
}

Result<void> PushParser::end_string() {
  token_ = Token::kNone;
  if (key_) {
    if (!handler_.key(text_)) return stopped();
    expect_ = Expect::kColon;
    return {};
  }
  if (!handler_.string(text_)) return stopped();
  return value_done();
}

}  // namespace zarn::json
