// Finding the panel: candidate addresses raced against each other, the
// bootstrap record `OssConfig`, its built-in sources (URLs, or DNS names
// whose TXT records are read over DNS-over-HTTPS) and the local file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sub.hpp"
#include "sys/result.hpp"
#include "text/json.hpp"
#include "v2board/client.hpp"

namespace zarn::v2board {

/// Most distinct candidates one race probes, and most probes in flight.
inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxProbesInFlight = 16;
/// Most bootstrap sources asked at once.
inline constexpr std::size_t kMaxSourcesInFlight = 8;
/// Largest local bootstrap file read.
inline constexpr std::size_t kLocalBootstrapCap = 1u << 20;

inline constexpr std::chrono::milliseconds kRaceDeadline{8000};
inline constexpr std::chrono::milliseconds kProbeTimeout{3500};
inline constexpr std::chrono::milliseconds kBootstrapDeadline{10000};

/// The two DNS-over-HTTPS resolvers (JSON form), asked in this order: the
/// first at "/resolve", the second at "/dns-query".
inline constexpr std::string_view kResolverA = "https://dns.google";
inline constexpr std::string_view kResolverB = "https://cloudflare-dns.com";

/// Where the local bootstrap file is looked for, in this order.
inline const std::vector<std::string> kLocalBootstrapPaths = {
    "oss_hosts.json", "./oss_hosts.json", "/etc/mihomo/oss_hosts.json",
    "/etc/openclash/oss_hosts.json"};

/// The bootstrap record: panel address candidates, the operator's site
/// and notice texts.
struct OssConfig {
  std::vector<std::string> hosts;
  std::optional<std::string> host_source;
  std::optional<std::string> official_url;
  std::optional<std::string> website;
  std::optional<json::Json> notice;  // any JSON value
  std::optional<std::string> announcement;
  std::optional<std::string> customer;
  std::optional<std::string> invite_link;
  std::optional<std::string> update_url;
  std::optional<std::string> authentication;
};

/// What the bootstrap probe needs besides the clients: the installation's
/// source list text and record key, and the resolvers (tests point them
/// elsewhere).
struct BootstrapSetup {
  std::string sources;  // comma-separated; empty: no built-in sources
  crypto::BootstrapKey key;
  std::vector<std::string> resolvers = {std::string(kResolverA), std::string(kResolverB)};
};

/// Reads an OssConfig from JSON text (unknown keys ignored; duplicates,
/// wrong types and a null or non-array "hosts" fail).
Result<OssConfig> read_oss_config(std::string_view text);

/// Cuts an address text at spaces, ",", ";", LF and CR; trims the pieces
/// and drops empty ones (duplicates kept).
std::vector<std::string> split_api_candidates(std::string_view text);

/// The probe addresses of one candidate, in probing order (https before
/// http, with "/api/v1" before without); empty for an empty candidate.
std::vector<std::string> probe_addresses(std::string_view candidate);

/// Whether a probe reply body proves a panel: a JSON object (after
/// trimming, starting with "{") with "data", "app_name", "site_name" or
/// "is_telegram".
bool is_panel_config_reply(std::string_view body);

/// Races the distinct candidates (at most kMaxCandidates, kMaxProbesInFlight
/// requests at once, curl multi in this thread) for 8 s and returns the
/// first probe address that proves a panel. Errors:
/// "候选 API 列表为空", "候选 API 地址全部无效",
/// "所有候选 API 节点竞速探测均不可达或超时".
Result<std::string> discover_panel_api(const std::vector<std::string>& candidates,
                                       const PanelClients& clients,
                                       std::chrono::milliseconds deadline = kRaceDeadline);

/// The built-in source entries: split at ",", trimmed, empty ones dropped.
std::vector<std::string> parse_source_list(std::string_view text);

/// The TXT text of a DNS-over-HTTPS JSON reply: the data of every type-16
/// answer in order, without '"' and spaces; nullopt when the reply does
/// not read or its Status is not 0.
std::optional<std::string> doh_txt_text(std::string_view body);

/// The address asked of one resolver for `name`.
std::string doh_query_address(std::string_view resolver, std::size_t index, std::string_view name);

/// One source: a URL serving the record, or a DNS name whose TXT records
/// carry it (first resolver, then the second). Fails without a message a
/// caller would show.
Result<OssConfig> fetch_oss_config(const PanelClients& clients, std::string_view source,
                                   const BootstrapSetup& setup);

/// Candidates of a record: its hosts, then host_source when not among them.
std::vector<std::string> record_candidates(const OssConfig& record);

/// `hosts` with `winner` moved (or added) to the front exactly once.
std::vector<std::string> winner_first(const std::vector<std::string>& hosts, const std::string& winner);

/// Asks every built-in source at once (at most kMaxSourcesInFlight
/// requests, curl multi in this thread); the first record that arrives
/// has its hosts raced (fastest first) in what is left of the 10 s.
/// Errors:
/// "内置 OSS 地址列表为空", "所有源并发访问均超时或失败".
Result<OssConfig> probe_builtin_oss_sources(const PanelClients& clients, const BootstrapSetup& setup);

/// The first of `paths` that reads (at most 1 MiB, UTF-8) and parses as a
/// record, else the empty record. Logs nothing.
OssConfig load_local_oss_hosts(const std::vector<std::string>& paths = kLocalBootstrapPaths);

/// The operator's site: official_url, else website, else an http(s)
/// host_source.
std::optional<std::string> pick_official_url(const OssConfig& record);

/// The record's notice when it is a text with a non-blank character
/// (untrimmed), else its announcement.
std::optional<std::string> non_empty_or_default(const OssConfig& record);

}  // namespace zarn::v2board
