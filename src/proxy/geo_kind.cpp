#include "proxy/geo_kind.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/rule_payload.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {
namespace {

// The marker that starts a MaxMind database's metadata section.
constexpr std::string_view kMaxMindMarker{"\xAB\xCD\xEF" "MaxMind.com", 14};
// Field 1, length-delimited: the tag of a list's entries and of an entry's code.
constexpr unsigned char kFieldOneTag = 0x0A;
// A protobuf varint: 7 bits a byte, at most 10 bytes for 64 bits.
constexpr unsigned kMaxVarintBytes = 10;
// How much of a refused line the reason quotes.
constexpr std::size_t kQuotedLineChars = 64;

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A text (no control bytes but white space) that opens as markup or JSON:
// an HTML or XML page, or a JSON error reply.
bool is_web_page(std::string_view head) {
  for (const char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !is_space(c)) || c == 0x7F) return false;
  }
  std::string_view rest = head;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && is_space(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  return !rest.empty() && (rest.front() == '<' || rest.front() == '{' || rest.front() == '[');
}

bool is_comment_or_blank(std::string_view trimmed) {
  return trimmed.empty() || trimmed.front() == '#' || trimmed.starts_with("//");
}

}  // namespace

void GeoSample::add(std::string_view chunk) {
  if (head_.size() < kGeoHeadBytes) {
    head_.append(chunk.substr(0, kGeoHeadBytes - head_.size()));
  }
  if (!keep_tail_) return;
  if (chunk.size() >= kGeoTailBytes) {
    tail_.assign(chunk.substr(chunk.size() - kGeoTailBytes));
    return;
  }
  tail_.append(chunk);
  // Trimmed now and then, not at every chunk: at most twice the window.
  if (tail_.size() > 2 * kGeoTailBytes) tail_.erase(0, tail_.size() - kGeoTailBytes);
}

std::string_view GeoSample::tail() const {
  std::string_view t = tail_;
  return t.size() > kGeoTailBytes ? t.substr(t.size() - kGeoTailBytes) : t;
}

bool GeodataReader::refuse(std::string why) {
  refusal_ = std::move(why);
  return false;
}

// One byte of a varint; true once the varint is whole (in varint_).
bool GeodataReader::read_varint(unsigned char byte) {
  varint_ |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * varint_bytes_);
  ++varint_bytes_;
  return (byte & 0x80) == 0;
}

bool GeodataReader::add(std::string_view chunk) {
  std::size_t i = 0;
  while (refusal_.empty() && i < chunk.size()) {
    if (state_ == State::kRest) {
      const std::uint64_t n = std::min<std::uint64_t>(left_, chunk.size() - i);
      i += static_cast<std::size_t>(n);
      offset_ += n;
      left_ -= n;
      if (left_ == 0) state_ = State::kTag;
      continue;
    }
    const auto byte = static_cast<unsigned char>(chunk[i++]);
    ++offset_;
    const bool in_entry = state_ == State::kCodeTag || state_ == State::kCodeLength;
    if (in_entry) {
      if (left_ == 0) return refuse(fmt::format("第 {} 项的代码超出该项", entries_));
      --left_;
    }
    if ((state_ == State::kLength || state_ == State::kCodeLength) && varint_bytes_ + 1 == kMaxVarintBytes &&
        byte > 1) {
      // The tenth byte may only carry the 64th bit, with no byte after it.
      return refuse(fmt::format("第 {} 项的长度编码无效", entries_));
    }
    switch (state_) {
      case State::kTag:
        if (byte != kFieldOneTag) {
          return refuse(fmt::format("第 {} 字节应是条目标记 0x0A，却是 0x{:02X}", offset_, byte));
        }
        ++entries_;
        varint_ = 0;
        varint_bytes_ = 0;
        state_ = State::kLength;
        break;
      case State::kLength:
        if (!read_varint(byte)) break;
        if (varint_ == 0) return refuse(fmt::format("第 {} 项为空", entries_));
        left_ = varint_;
        state_ = State::kCodeTag;
        break;
      case State::kCodeTag:
        if (byte != kFieldOneTag) return refuse(fmt::format("第 {} 项不以其代码开头", entries_));
        varint_ = 0;
        varint_bytes_ = 0;
        state_ = State::kCodeLength;
        break;
      case State::kCodeLength:
        if (!read_varint(byte)) break;
        if (varint_ == 0) return refuse(fmt::format("第 {} 项的代码为空", entries_));
        if (varint_ > left_) return refuse(fmt::format("第 {} 项的代码超出该项", entries_));
        state_ = State::kRest;
        break;
      case State::kRest:
        break;
    }
  }
  return refusal_.empty();
}

std::string GeodataReader::verdict() const {
  if (!refusal_.empty()) return refusal_;
  if (entries_ == 0) return "没有任何条目";
  if (state_ == State::kRest) return fmt::format("文件在第 {} 项中途结束（还差 {} 字节）", entries_, left_);
  if (state_ != State::kTag) return fmt::format("文件在第 {} 项中途结束", entries_);
  return {};
}

bool AddressListReader::refuse(std::string why) {
  refusal_ = std::move(why);
  return false;
}

bool AddressListReader::end_line(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (is_comment_or_blank(trimmed)) return true;
  if (config::ip_prefix_family(trimmed) == family_) {
    ++blocks_;
    return true;
  }
  return refuse(fmt::format("第 {} 行不是 IPv{} 地址段：{}", line_no_, family_,
                            text::debug_quote(text::clip(trimmed, kQuotedLineChars))));
}

bool AddressListReader::add(std::string_view chunk) {
  while (refusal_.empty() && !chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    std::string_view piece = chunk.substr(0, lf);
    chunk = lf == std::string_view::npos ? std::string_view() : chunk.substr(lf + 1);
    if (!skipping_) {
      // Leading spaces (a line's indent, or a blank line's whole) are never held.
      if (line_.empty()) {
        while (!piece.empty() && is_space(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      }
      if (line_.size() + piece.size() > kMaxLineBytes) {
        // Only a comment may be this long: its start tells.
        line_.append(piece.substr(0, kMaxLineBytes - line_.size()));
        if (!is_comment_or_blank(text::trim(line_))) {
          return refuse(fmt::format("第 {} 行过长（超过 {} 字节），不是地址段", line_no_, kMaxLineBytes));
        }
        skipping_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    if (!skipping_ && !end_line(line_)) return false;
    skipping_ = false;
    line_.clear();
    ++line_no_;
  }
  return refusal_.empty();
}

std::string AddressListReader::verdict() const {
  if (!refusal_.empty()) return refusal_;
  // The last line may end without a line feed.
  AddressListReader last = *this;
  if (!last.skipping_ && !last.line_.empty() && !last.end_line(last.line_)) return last.refusal_;
  if (last.blocks_ == 0) return "没有任何地址段";
  return {};
}

GeoKindCheck::GeoKindCheck(std::string_view name)
    : kind_(name.ends_with(".mmdb")  ? Kind::kMmdb
            : name.ends_with(".dat") ? Kind::kGeodata
            : name == "all_cn.txt" || name == "all_cn_ipv6.txt" ? Kind::kAddressList
                                                                  : Kind::kOther),
      sample_(kind_ == Kind::kMmdb),
      list_(name == "all_cn_ipv6.txt" ? 6 : 4) {}

bool GeoKindCheck::add(std::string_view chunk) {
  sample_.add(chunk);
  bool fits = true;
  if (kind_ == Kind::kGeodata) fits = geodata_.add(chunk);
  if (kind_ == Kind::kAddressList) fits = list_.add(chunk);
  // Once the head is in, the web-page check is final too.
  return fits || sample_.head().size() < kGeoHeadBytes;
}

Result<void> GeoKindCheck::verdict() const {
  if (is_web_page(sample_.head())) return fail("下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件");
  switch (kind_) {
    case Kind::kMmdb:
      if (sample_.tail().find(kMaxMindMarker) == std::string_view::npos) {
        return fail("下载内容不是 MMDB 数据库（缺少 MaxMind 元数据标记）");
      }
      break;
    case Kind::kGeodata:
      if (auto why = geodata_.verdict(); !why.empty()) {
        return fail("下载内容不是 geodata (.dat) 数据文件：" + why);
      }
      break;
    case Kind::kAddressList:
      if (auto why = list_.verdict(); !why.empty()) {
        return fail(fmt::format("下载内容不是 IPv{} 地址段列表：{}", list_.family(), why));
      }
      break;
    case Kind::kOther:
      break;
  }
  return {};
}

}  // namespace zarn::proxy
