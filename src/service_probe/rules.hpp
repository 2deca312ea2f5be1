// Rule dispatch of the service probe: one rule function per service id,
// the hosts the rules ask, and the text helpers the rules share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_probe/http.hpp"
#include "service_probe/records.hpp"

namespace zarn::service_probe {

/// Where the rules send their requests. Fixed public endpoints of each
/// service; every request leaves through the probe client's proxy.
namespace hosts {
inline constexpr std::string_view kGoogle = "https://www.google.com";
inline constexpr std::string_view kGithub = "https://github.com";
inline constexpr std::string_view kClaude = "https://claude.ai";
inline constexpr std::string_view kChatgptIos = "https://ios.chat.openai.com";
inline constexpr std::string_view kChatgptWeb = "https://chatgpt.com";
inline constexpr std::string_view kOpenaiApi = "https://api.openai.com";
inline constexpr std::string_view kGemini = "https://gemini.google.com";
inline constexpr std::string_view kDiscord = "https://discord.com";
inline constexpr std::string_view kYoutube = "https://www.youtube.com";
inline constexpr std::string_view kNetflix = "https://www.netflix.com";
inline constexpr std::string_view kNetflixSpeedtest = "https://api.fast.com";
inline constexpr std::string_view kDisneyApi = "https://disney.api.edge.bamgrid.com";
inline constexpr std::string_view kPrimeVideo = "https://www.primevideo.com";
inline constexpr std::string_view kSpotify = "https://www.spotify.com";
inline constexpr std::string_view kTiktok = "https://www.tiktok.com";
inline constexpr std::string_view kBilibiliApi = "https://api.bilibili.com";
}  // namespace hosts

// Body caps of the rules' requests.
inline constexpr std::size_t kSmallCap = 16384;
inline constexpr std::size_t kApiCap = 524288;
inline constexpr std::size_t kPageCap = 8388608;

/// Arguments every rule takes.
struct RuleCall {
  const ProbeClient& client;
  std::string_view service;
  const std::vector<std::string>& chains;
  std::uint64_t timeout_ms;
};

/// Judges one service through the probe client; an id no rule handles gives
/// "failed" at once, without a request.
ProbeResult run_service_rule(const ProbeClient& client, std::string_view service,
                             const std::vector<std::string>& chains, std::uint64_t timeout_ms);

/// The text from just behind the first `marker` up to the next double quote;
/// nothing when the marker or the closing quote is missing.
std::optional<std::string_view> value_after(std::string_view body, std::string_view marker);

/// The first path segment of an absolute http(s) URL ("" when there is none).
std::string first_path_segment(std::string_view url);

// Rules of the web, AI and chat services.
ProbeResult probe_google(const RuleCall& c);
ProbeResult probe_github(const RuleCall& c);
ProbeResult probe_claude(const RuleCall& c);
ProbeResult probe_chatgpt(const RuleCall& c);
ProbeResult probe_gemini(const RuleCall& c);
ProbeResult probe_discord(const RuleCall& c);

// Rules of the streaming, music, social and regional services.
ProbeResult probe_youtube(const RuleCall& c);
ProbeResult probe_netflix(const RuleCall& c);
std::string netflix_title_region(const ProbeClient& client, std::uint64_t timeout_ms);
ProbeResult probe_disney_plus(const RuleCall& c);
ProbeResult probe_prime_video(const RuleCall& c);
ProbeResult probe_spotify(const RuleCall& c);
ProbeResult probe_tiktok(const RuleCall& c);
ProbeResult probe_bilibili(const RuleCall& c);

}  // namespace zarn::service_probe
