/*
 * Maps each service id to its rule function and holds two text helpers that the rules share.
 * run_service_rule bundles its arguments into one RuleCall, finds the row whose id matches exactly
 * and calls that rule. An unmatched id makes no request.
 */
#include "service_probe/rules.hpp"

#include "net/url.hpp"

namespace zarn::service_probe {

namespace {

using RuleFn = ProbeResult (*)(const RuleCall&);

struct RuleRow {
  std::string_view service;
  RuleFn rule;
};

// The rows are found by exact, case-sensitive comparison, so the order of rows does not matter,
// but callers must pass lower-case ids such as known_service_id returns.
constexpr RuleRow kRules[] = {
    {"google", probe_google},       {"github", probe_github},
    {"claude", probe_claude},       {"chatgpt", probe_chatgpt},
    {"gemini", probe_gemini},       {"youtube", probe_youtube},
    {"spotify", probe_spotify},     {"tiktok", probe_tiktok},
    {"discord", probe_discord},     {"bilibili", probe_bilibili},
    {"prime-video", probe_prime_video}, {"netflix", probe_netflix},
    {"disney-plus", probe_disney_plus},
};

}  // namespace

ProbeResult run_service_rule(const ProbeClient& client, std::string_view service,
                             const std::vector<std::string>& chains, std::uint64_t timeout_ms) {
  const RuleCall call{client, service, chains, timeout_ms};
  for (const auto& row : kRules) {
    if (row.service == service) return row.rule(call);
  }
  // An unknown id still gets a row under the name asked for, failed with delay 0.
  return finish_probe_result(new_probe_result(service, chains), kFailed, "", 0);
}

std::optional<std::string_view> value_after(std::string_view body, std::string_view marker) {
  const auto at = body.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + marker.size();
  const auto quote = body.find('"', from);
  if (quote == std::string_view::npos) return std::nullopt;
  // The view points into body and is valid only while body lives; example: the marker "id":" in
  // {"id":"ab"} gives ab.
  return body.substr(from, quote - from);
}

std::string first_path_segment(std::string_view url) {
  auto parts = net::parse_url(url);
  if (!parts) return {};
  std::string_view path = parts->path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

}  // namespace zarn::service_probe
