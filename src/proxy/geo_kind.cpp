#include "proxy/geo_kind.hpp"

namespace zarn::proxy {
namespace {

// The marker that starts a MaxMind database's metadata section.
constexpr std::string_view kMaxMindMarker{"\xAB\xCD\xEF" "MaxMind.com", 14};
// A geodata list (a list of sites or of IP ranges) is a sequence of its
// field 1: tag byte 0x0A, then each entry's length.
constexpr char kGeodataEntryTag = 0x0A;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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

}  // namespace

void GeoSample::add(std::string_view chunk) {
  if (head_.size() < kGeoHeadBytes) {
    head_.append(chunk.substr(0, kGeoHeadBytes - head_.size()));
  }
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

Result<void> check_geo_kind(std::string_view name, const GeoSample& sample) {
  const std::string_view head = sample.head();
  if (is_web_page(head)) return fail("下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件");
  if (name.ends_with(".mmdb")) {
    if (sample.tail().find(kMaxMindMarker) == std::string_view::npos) {
      return fail("下载内容不是 MMDB 数据库（缺少 MaxMind 元数据标记）");
    }
  } else if (name.ends_with(".dat")) {
    if (head.size() < 2 || head.front() != kGeodataEntryTag) {
      return fail("下载内容不是 geodata (.dat) 数据文件");
    }
  }
  return {};
}

}  // namespace zarn::proxy
