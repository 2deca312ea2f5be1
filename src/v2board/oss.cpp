/*
 * Finds the panel's API base address at start-up. probe_builtin_oss_sources races the built-in
 * sources: each is either a URL fetched once or a DNS name looked up as TXT at each resolver in
 * turn. The first reply whose text, passed through decrypt_builtin_secret, reads as an OssConfig
 * wins. That record's hosts then race through discover_panel_api, which probes each candidate's
 * address variants for a panel config reply within the time left, and the winning address is put
 * first in the hosts. load_local_oss_hosts reads plain records from files instead, and the last
 * two helpers pick fields out of a record.
 */
#include "v2board/oss.hpp"

#include <algorithm>
#include <chrono>

#include "net/url.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "text/utf8.hpp"

namespace zarn::v2board {

namespace {

using Clock = std::chrono::steady_clock;

// Space, comma, semicolon, newline and carriage return each split a candidate list.
// parse_source_list splits on commas only.
constexpr std::string_view kSeparators = " ,;\n\r";
constexpr std::string_view kProbePath = "/guest/comm/config";
// The entry is picked by resolver index modulo 2, so even-numbered resolvers get "/resolve" and
// odd ones "/dns-query".
constexpr std::string_view kResolverPaths[] = {"/resolve", "/dns-query"};
// This list and kPanelMarkerPaths must name the same keys, since the parse keeps only those paths
// and the check looks for these markers.
constexpr std::string_view kPanelMarkers[] = {"data", "app_name", "site_name", "is_telegram"};
constexpr std::string_view kPanelMarkerPaths[] = {"/data", "/app_name", "/site_name", "/is_telegram"};

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool has_scheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// What each reader keeps of its text.
constexpr std::string_view kOssPaths[] = {"/hosts",  "/host_source", "/official_url", "/website",
                                          "/notice", "/announcement", "/Customer",    "/InviteLink",
                                          "/UpdateUrl", "/Authentication"};
// Only these fields of each answer are kept, and they are the ones doh_txt_text reads.
constexpr std::string_view kDohPaths[] = {"/Status", "/Answer/*/name", "/Answer/*/type", "/Answer/*/data"};

}  // namespace

Result<OssConfig> read_oss_config(std::string_view text) {
  auto doc = json::parse_reply(text, json::Keep{kOssPaths, kPanelRecordValues});
  if (!doc.ok()) return Error{doc.error()};
  auto r = json::ObjectReader::open(*doc, doc->value, "", "OssConfig");
  if (!r.ok()) return Error{r.error()};
  OssConfig c;
  // Every field is read before any result is checked, so the error returned is the first failure
  // in this order.
  const Result<bool> steps[] = {
      r->get("hosts", c.hosts),
      r->get("host_source", c.host_source),
      r->get("official_url", c.official_url),
      r->get("website", c.website),
      r->get("notice", c.notice),
      r->get("announcement", c.announcement),
      r->get("Customer", c.customer),
      r->get("InviteLink", c.invite_link),
      r->get("UpdateUrl", c.update_url),
      r->get("Authentication", c.authentication),
  };
  for (const auto& s : steps) {
    if (!s.ok()) return Error{s.error()};
  }
  return c;
}

std::vector<std::string> split_api_candidates(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // i runs one past the end so the last piece is flushed even without a trailing separator. "a,
  // b;;c\n" gives "a", "b" and "c"; empty pieces are dropped and duplicates stay.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && kSeparators.find(text[i]) == std::string_view::npos) continue;
    const std::string_view piece = text::trim(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::vector<std::string> probe_addresses(std::string_view candidate) {
  const std::string_view c = net::trim_trailing_slashes(text::trim(candidate));
  if (c.empty()) return {};
  std::vector<std::string> variants;
  if (has_scheme(c)) {
    variants.emplace_back(c);
  } else {
    variants.push_back("https://" + std::string(c));
    variants.push_back("http://" + std::string(c));
  }
  std::vector<std::string> out;
  for (const std::string& v : variants) {
    if (v.ends_with("/api/v1")) {
      out.push_back(v);
    } else {
      out.push_back(v + "/api/v1");
      out.push_back(v);
    }
  }
  return out;
}

bool is_panel_config_reply(std::string_view body) {
  const std::string_view t = text::trim(body);
  // Only a body that starts with '{' after trimming is parsed at all.
  if (!t.starts_with('{')) return false;
  auto doc = json::parse_reply(t, json::Keep{kPanelMarkerPaths, kPanelRecordValues});
  if (!doc.ok() || !doc->value.is_object()) return false;
  // One marker key at the top level is enough, and its value is not looked at.
  return std::any_of(std::begin(kPanelMarkers), std::end(kPanelMarkers),
                     [&](std::string_view k) { return doc->value.contains(k); });
}

Result<std::string> discover_panel_api(const std::vector<std::string>& candidates,
                                       const PanelClients& clients, std::chrono::milliseconds deadline) {
  if (candidates.empty()) return fail("候选 API 列表为空");
  std::vector<std::string> distinct;
  // Each given string may hold several candidates. Duplicates keep the position where they first
  // appear.
  for (const std::string& given : candidates) {
    for (std::string& piece : split_api_candidates(given)) {
      if (std::find(distinct.begin(), distinct.end(), piece) == distinct.end()) {
        distinct.push_back(std::move(piece));
      }
    }
  }
  if (distinct.empty()) return fail("候选 API 地址全部无效");
  // Truncation comes after de-duplication, so the first kMaxCandidates distinct candidates are the
  // ones raced.
  if (distinct.size() > kMaxCandidates) distinct.resize(kMaxCandidates);
  log::info("开始为 {} 个 API 候选节点同时发起并发竞速探测...", distinct.size());
  // One lane per candidate: its probe addresses one after another.
  std::vector<std::vector<std::string>> addresses;
  // addresses and lanes stay parallel. The winner's lane and step index back into the bare base
  // address, which is returned without kProbePath.
  std::vector<std::vector<net::HttpRequest>> lanes;
  for (const std::string& c : distinct) {
    addresses.push_back(probe_addresses(c));
    auto& lane = lanes.emplace_back();
    for (const std::string& address : addresses.back()) {
      net::HttpRequest req;
      req.url = address + std::string(kProbePath);
      req.headers = {{"User-Agent", std::string(kPanelUserAgent)}, {"Accept", "application/json"}};
      req.timeout = kProbeTimeout;
      req.max_body = kSmallBodyCap;
      req.max_redirects = kMaxRedirects;
      lane.push_back(std::move(req));
    }
  }
  auto win = net::http_race_lanes(
      clients.proxy, lanes,
      [](std::size_t, std::size_t, const net::HttpResponse& r) {
        // A probe counts only with a 2xx status and a body that looks like a panel config reply. A
        // redirect here is followed by the fetch itself, up to kMaxRedirects.
        return r.status >= 200 && r.status <= 299 && is_panel_config_reply(r.body);
      },
      deadline, kMaxProbesInFlight);
  if (!win) return fail("所有候选 API 节点竞速探测均不可达或超时");
  const std::string& address = addresses[win->lane][win->step];
  const auto latency = static_cast<std::uint64_t>(win->elapsed.count());
  log::info("API 节点竞速成功响应: {} (延迟: {}ms)", address, latency);
  log::info("竞速优选最先响应的可用 API 节点: {} (延迟: {}ms)", address, latency);
  return address;
}

std::vector<std::string> parse_source_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != ',') continue;
    const std::string_view piece = text::trim(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::optional<std::string> doh_txt_text(std::string_view body) {
  auto doc = json::parse_reply(body, json::Keep{kDohPaths, kPanelRecordValues});
  if (!doc.ok()) return std::nullopt;
  auto r = json::ObjectReader::open(*doc, doc->value, "", "DoHTxtResponse");
  if (!r.ok()) return std::nullopt;
  std::int32_t status = 0;
  if (!r->get_required("Status", status).ok()) return std::nullopt;
  json::Json answers = json::Json::array();
  if (auto g = r->get("Answer", answers); !g.ok() || !answers.is_array()) return std::nullopt;
  std::string txt;
  // Each answer needs name, type and data of the right types. One malformed answer discards the
  // whole reply.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string where = "/Answer/" + std::to_string(i);
    auto a = json::ObjectReader::open(*doc, answers[i], where, "DoHTxtAnswer");
    if (!a.ok()) return std::nullopt;
    std::string name, data;
    std::uint16_t type = 0;
    if (!a->get_required("name", name).ok() || !a->get_required("type", type).ok() ||
        !a->get_required("data", data).ok()) {
      return std::nullopt;
    }
    // Only type 16, the DNS TXT type, adds text; all other answers are skipped.
    if (type != 16) continue;
    // Quotes and spaces are dropped and the answers are joined in order. A data value "ab" "cd",
    // quotes included, adds abcd.
    for (char ch : data) {
      if (ch != '"' && ch != ' ') txt += ch;
    }
  }
  // Status is checked only after the answers, so a non-zero Status gives nullopt even when every
  // answer was read.
  if (status != 0) return std::nullopt;
  return txt;
}

std::string doh_query_address(std::string_view resolver, std::size_t index, std::string_view name) {
  // name is appended as given, without any encoding. With index 0 the path is "/resolve", and with
  // index 1 it is "/dns-query".
  return std::string(resolver) + std::string(kResolverPaths[index % 2]) + "?name=" + std::string(name) +
         "&type=TXT";
}

namespace {

// The requests one source makes, tried in order: a URL source's one GET, or
// a DNS name's TXT lookup at each resolver.
std::vector<net::HttpRequest> source_requests(const PanelClients& clients, std::string_view source,
                                              const BootstrapSetup& setup) {
  const std::string_view s = text::trim(source);
  std::vector<net::HttpRequest> out;
  // A source with a scheme becomes one plain GET under the general time-out and the panel body
  // cap.
  if (has_scheme(s)) {
    net::HttpRequest req;
    req.url = std::string(s);
    req.headers = {{"User-Agent", std::string(kPanelUserAgent)}};
    req.timeout = clients.general;
    req.max_body = kPanelBodyCap;
    req.max_redirects = kMaxRedirects;
    out.push_back(std::move(req));
    return out;
  }
  const std::string_view name = net::trim_trailing_slashes(s);
  // Any other source is a DNS name and gets one lookup per resolver, in resolver order, each under
  // the short time-out. With no resolvers the lane is empty.
  for (std::size_t i = 0; i < setup.resolvers.size(); ++i) {
    net::HttpRequest req;
    req.url = doh_query_address(setup.resolvers[i], i, name);
    req.headers = {{"Accept", "application/dns-json"}, {"User-Agent", std::string(kPanelUserAgent)}};
    req.timeout = clients.short_lookup;
    req.max_body = kSmallBodyCap;
    req.max_redirects = kMaxRedirects;
    out.push_back(std::move(req));
  }
  return out;
}

// The record in one source's reply, whatever the HTTP status.
std::optional<OssConfig> record_from_reply(std::string_view source, const std::string& body,
                                           const BootstrapSetup& setup) {
  std::string text;
  if (has_scheme(text::trim(source))) {
    // A URL source's body is the secret text itself and must be valid UTF-8. A DNS source's secret
    // is the joined TXT text, which must not be empty.
    if (!text::is_valid_utf8(body)) return std::nullopt;
    text = body;
  } else {
    auto txt = doh_txt_text(body);
    if (!txt || txt->empty()) return std::nullopt;
    text = std::move(*txt);
  }
  // Both kinds go through decrypt_builtin_secret with setup.key and then the strict OssConfig
  // reader. Any failure makes this reply lose the race rather than end it with an error.
  auto record = read_oss_config(crypto::decrypt_builtin_secret(text, setup.key));
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

// Races the sources' requests; the first reply that holds a record wins.
std::optional<OssConfig> first_record(const PanelClients& clients, const std::vector<std::string>& sources,
                                      const BootstrapSetup& setup, std::chrono::milliseconds deadline,
                                      std::size_t* winner = nullptr) {
  std::vector<std::vector<net::HttpRequest>> lanes;
  for (const std::string& source : sources) lanes.push_back(source_requests(clients, source, setup));
  std::optional<OssConfig> record;
  auto won = net::http_race_lanes(
      clients.proxy, lanes,
      [&](std::size_t lane, std::size_t, const net::HttpResponse& r) {
        // The check stores what it parses in record, which is what this function returns once a
        // reply wins.
        record = record_from_reply(sources[lane], r.body, setup);
        return record.has_value();
      },
      deadline, kMaxSourcesInFlight);
  if (!won) return std::nullopt;
  if (winner != nullptr) *winner = won->lane;
  return record;
}

}  // namespace

Result<OssConfig> fetch_oss_config(const PanelClients& clients, std::string_view source,
                                   const BootstrapSetup& setup) {
  // One source alone; its own requests' time-outs bound it.
  const auto bound = std::max(clients.general, clients.short_lookup * static_cast<long>(setup.resolvers.size()));
  auto record = first_record(clients, {std::string(source)}, setup, bound);
  // A source that yields no record within the bound gives this short error. The error carries no
  // detail of which request failed.
  if (!record) return fail("no record");
  return std::move(*record);
}

std::vector<std::string> record_candidates(const OssConfig& record) {
  std::vector<std::string> out = record.hosts;
  // host_source joins the candidates only when it is not already among the hosts, so it is not
  // raced twice.
  if (record.host_source && std::find(out.begin(), out.end(), *record.host_source) == out.end()) {
    out.push_back(*record.host_source);
  }
  return out;
}

std::vector<std::string> winner_first(const std::vector<std::string>& hosts, const std::string& winner) {
  std::vector<std::string> out{winner};
  for (const std::string& h : hosts) {
    if (h != winner) out.push_back(h);
  }
  return out;
}

Result<OssConfig> probe_builtin_oss_sources(const PanelClients& clients, const BootstrapSetup& setup) {
  const std::vector<std::string> sources = parse_source_list(setup.sources);
  if (sources.empty()) return fail("内置 OSS 地址列表为空");
  log::info("正在为 {} 个内置 OSS 地址同时发起并发探测...", sources.size());
  const auto start = Clock::now();
  // until is the end of the whole bootstrap deadline, which the source race and the host race
  // share.
  const auto until = start + kBootstrapDeadline;
  std::size_t source = 0;
  // source receives the index of the winning source's lane, which matches its index in sources and
  // is used only in the log line.
  auto record = first_record(clients, sources, setup, kBootstrapDeadline, &source);
  if (!record) return fail("所有源并发访问均超时或失败");
  // The winning source's hosts race in what is left of the 10 s; a failed
  // race delivers the record as it came.
  const auto candidates = record_candidates(*record);
  // The time the source race left is capped by kRaceDeadline. With no time left, or no candidates,
  // the hosts keep their given order.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (!candidates.empty() && left.count() > 0) {
    auto winner = discover_panel_api(candidates, clients, std::min(left, kRaceDeadline));
    if (winner.ok()) {
      log::info("OSS 源响应并完成 host 存活竞速: {} -> 优选最快 host: {} (耗时: {}ms)",
                sources[source], *winner, elapsed_ms(start));
      record->hosts = winner_first(record->hosts, *winner);
    }
  }
  return std::move(*record);
}

OssConfig load_local_oss_hosts(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Paths are tried in order. Each file is read with kLocalBootstrapCap as its size bound and
    // parsed as a plain record, with no decryption.
    auto text = sys::read_file(path, kLocalBootstrapCap);
    if (!text.ok() || !text::is_valid_utf8(*text)) continue;
    auto record = read_oss_config(*text);
    // The first file that parses wins. When every file fails, an empty OssConfig is returned.
    if (record.ok()) return std::move(record).value();
  }
  return {};
}

std::optional<std::string> pick_official_url(const OssConfig& record) {
  if (record.official_url) return record.official_url;
  if (record.website) return record.website;
  if (record.host_source && has_scheme(*record.host_source)) return record.host_source;
  return std::nullopt;
}

std::optional<std::string> non_empty_or_default(const OssConfig& record) {
  // notice counts only when it is a string that is not blank after trimming, and it is returned
  // untrimmed. Otherwise announcement is returned as it is, which may be empty.
  if (record.notice && record.notice->is_string()) {
    const auto& s = record.notice->get_ref<const std::string&>();
    if (!text::trim(s).empty()) return s;
  }
  return record.announcement;
}

}  // namespace zarn::v2board
