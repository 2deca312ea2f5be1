// Subscription refresh: the panel's subscribe address fetched over every
// line at once, decoded (plain YAML, nested Base64, the envelope), pointed
// at the daemon's controller port; the caller stores it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.hpp"
#include "sys/result.hpp"

namespace zarn::auth {

/// User-Agent of subscription line requests.
inline constexpr std::string_view kLineUserAgent = "lumatide/1.1.2,VedoDezERO";
inline constexpr std::chrono::milliseconds kLineTimeout{12000};
inline constexpr std::chrono::milliseconds kLinesDeadline{15000};

/// Appends "flag=meta" ("?" or "&" first) unless the trimmed address
/// already has "flag=" anywhere.
std::string append_flag_meta(std::string_view address);

/// The line list: the subscribe address moved onto the panel's scheme, host
/// and port (when both parse), then the address itself, each through
/// append_flag_meta, no two equal.
std::vector<std::string> subscription_lines(std::string_view subscribe_url, std::string_view api_url);

/// Decodes one line's body (read as text: invalid bytes become U+FFFD):
/// plain YAML, nested Base64, the envelope, then once more after one Base64
/// layer. nullopt: "无法识别的订阅内容".
std::optional<std::string> decode_line_body(std::string_view body, const std::vector<std::string>& secrets,
                                            std::string_view identity);

/// Points the subscription's controller at 127.0.0.1:9097 (the three exact
/// 127.0.0.1:9090 forms, every occurrence).
std::string rewrite_controller_port(std::string text);

/// Fetches all lines at once; the first that decodes within 15 s wins.
/// "全部订阅线路拉取均超时或失败".
Result<std::string> fetch_subscription_content(const AuthService& s, std::string_view subscribe_url,
                                               std::string_view api_url, std::string_view identity);

/// Whether `account` has what a refresh asks the panel with (signed in,
/// a token, a panel address); without it a refresh fails at once.
bool can_refresh(const AuthAccountState& account);

/// What one download from the panel gave: the subscription text (its
/// controller pointed at 127.0.0.1:9097) and the account figures the panel
/// sent with its address.
struct PanelDownload {
  std::string text;
  v2board::SubscribeInfoInner info;
};

/// A fresh subscription for `account` (a copy of the record: its panel
/// address and token): the panel's subscription information, then its
/// lines. Nothing is stored or written. "未登录或 Token 失效，请先登录" when
/// the copy has nothing to ask with.
Result<PanelDownload> download_subscription(const AuthService& s, const AuthAccountState& account);

/// Puts the figures of `info` into `record` and stamps last_subscribe_time.
void record_subscription_figures(AuthAccountState& record, const v2board::SubscribeInfoInner& info);

}  // namespace zarn::auth
