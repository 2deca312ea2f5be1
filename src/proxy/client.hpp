// The one client of the core's controller API on 127.0.0.1:9097: proxy
// list, selector switch, connection reset, configuration patch, version
// probe. Loopback only, never through a proxy; each call builds its own
// request and holds nothing afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "proxy/proxy_table.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"

namespace zarn::proxy {

inline constexpr std::string_view kControllerBase = "http://127.0.0.1:9097";
/// Whole-request time-out of every controller call.
inline constexpr std::chrono::milliseconds kControllerTimeout{2000};
/// Largest controller reply read whole (/proxies is read as it arrives,
/// whatever its length).
inline constexpr std::size_t kControllerMaxReply = 16u << 20;
/// Most values kept of one controller reply (what the readers use of
/// /proxies is a few values per node and one per group member).
inline constexpr std::size_t kControllerMaxValues = 1u << 20;
/// Most bytes of names and texts kept of one /proxies reply.
inline constexpr std::size_t kControllerMaxText = 8u << 20;
/// The file in the configuration folder that keeps the controller secret.
inline constexpr std::string_view kControllerSecretFile = ".controller_secret";

/// A controller client: base address (no trailing "/") and the bearer
/// secret every request carries (empty: none).
struct ControllerClient {
  std::string base_url{kControllerBase};
  std::string secret;
};

/// The controller's secret for `config_dir`: the content of
/// `.controller_secret` when it holds 32 hex digits, else 16 fresh random
/// bytes as hex written there (0600). The value is also remembered for
/// controller_client_new. Fails when no secret can be read or made.
Result<std::string> ensure_controller_secret(const std::string& config_dir);

/// A client for the core at kControllerBase with the remembered secret.
ControllerClient controller_client_new();

/// Adds "Authorization: Bearer <secret>" when the client has a secret.
net::HttpRequest& with_controller_auth(const ControllerClient& c, net::HttpRequest& request);

/// One controller request (2 s, no proxy, reply capped).
Result<net::HttpResponse> controller_request(const ControllerClient& c, std::string method,
                                             std::string_view path, std::string body = {});

/// GET /proxies, whatever the status, read as it arrives into the table of
/// what the readers here use, at most kControllerMaxValues values and
/// kControllerMaxText bytes of names and texts: however long the reply,
/// memory follows the table. A reply without a "proxies" object gives an
/// empty table.
/// Errors: "获取代理组信息失败: …".
Result<ProxyTable> fetch_proxies(const ControllerClient& c);

/// PUT /proxies/<group> {"name": node}. Errors: "节点切换请求失败: …",
/// "核心拒绝切换节点: <reply body>".
Result<void> select_proxy(const ControllerClient& c, std::string_view group,
                          std::string_view node);

/// The same PUT, with the core's reply whatever its status. A failure
/// ("节点切换请求失败: …") means no reply came in time: the core may still
/// apply the switch later.
Result<net::HttpResponse> put_proxy_choice(const ControllerClient& c, std::string_view group,
                                           std::string_view node);

/// What the core says of one group (GET /proxies/<group>).
struct GroupState {
  std::string type;              // "" when the reply has none
  std::string now;               // "" when nothing is chosen
  std::vector<std::string> all;  // the text members, in the core's order
};

/// GET /proxies/<group>: nullopt when the core has no such proxy (404).
/// Errors: "读取代理组失败: …" (no reply, another status, a reply that is
/// no JSON object).
Result<std::optional<GroupState>> fetch_group(const ControllerClient& c, std::string_view group);

/// DELETE /connections. Errors: "清理活动连接失败: …", "清理连接响应异常: <body>".
Result<void> close_all_connections(const ControllerClient& c);

/// PATCH /configs {"mode": mode}. Errors: "API 请求失败: …", "拒绝修改配置: <body>".
Result<void> patch_controller_mode(const ControllerClient& c, std::string_view mode);

/// True when GET /version answers with a 2xx status.
bool controller_ready(const ControllerClient& c);

/// Every byte outside A-Z a-z 0-9 "-._~" as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);

/// Fixed time-out the core gets for one delay test; the HTTP request
/// itself may take kDelayTestSlack longer.
inline constexpr std::uint64_t kDelayTestTimeoutMs = 5000;
inline constexpr std::uint64_t kDelayTestSlackMs = 3000;
/// Most delay tests of one request in flight at once.
inline constexpr std::size_t kDelayTestsInFlight = 12;
/// The address the core fetches through a node to time it (an empty 204).
inline constexpr std::string_view kDelayTestUrl = "https://www.gstatic.com/generate_204";

/// Times each name through the core (GET /proxies/<name>/delay), at most
/// kDelayTestsInFlight at once, each cut off after the test time-out plus
/// the slack. A name given twice is tested once. Result: name → delay in
/// ms, or -1 for every failure. Empty names, DIRECT and REJECT are skipped.
/// Once `cancel` is raised no test starts and those in flight end: every
/// name without a delay by then reads -1.
json::Json delay_tests(const ControllerClient& c, const std::vector<std::string>& names,
                       const sys::CancelFlag* cancel = nullptr);

/// Times a whole group in one request (GET /group/<name>/delay): name →
/// delay, -1 for a delay of 0 or less; {} for any failure, including a
/// reply that is not an object of 64-bit integers.
json::Json group_delay_test(const ControllerClient& c, std::string_view group);

/// The positive delay of one delay-test reply, else -1.
std::int64_t delay_of_reply(const Result<net::HttpResponse>& reply);

/// Type, UDP support and last measured delay of every proxy the core lists
/// that is not a group: {name: {"type", "udp", "delay"}}. {} when the
/// controller can't be read or has no "proxies" object.
json::OrderedJson fetch_node_meta(const ControllerClient& c);
/// The same from a table already read.
json::OrderedJson node_meta(const ProxyTable& table);

}  // namespace zarn::proxy
