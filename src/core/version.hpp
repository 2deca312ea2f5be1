// The installed core's version: its version line as the binary prints it,
// and the dotted version number found in any version text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::core {

/// How long the core may take to print its version before it is killed.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{3000};

/// The first line the core at `core_path` prints for "-v" (line ending
/// removed, nothing else trimmed; "" when it printed nothing). nullopt when
/// nothing exists at the path, it cannot be started, it exits with a status
/// other than 0, or `timeout` passes (it is then killed). Blocks.
std::optional<std::string> read_core_version(
    const std::string& core_path,
    std::chrono::milliseconds timeout = kVersionProbeTimeout);

/// Like read_core_version, but a core that gives no line says why: it
/// cannot be started, it was ended by a signal, it exited with a status
/// other than 0, or it did not answer within `timeout`. Blocks.
Result<std::string> probe_core_version(const std::string& core_path,
                                       std::chrono::milliseconds timeout = kVersionProbeTimeout);

/// Whether a core's version line names a version: a number with a dot in
/// it ("v1.18.5", "go1.22"), or a word that starts "alpha-" or "beta-" (the
/// core's pre-release builds print their commit so: "alpha-e0f4b43"). A
/// real Mihomo prints "Mihomo Meta v1.18.5 linux mips with go1.22.0 …";
/// "hello world" names none.
bool has_version_number(std::string_view line);

/// The first dotted number with at least three non-empty parts in `text`
/// ("Mihomo Meta v1.19.32 linux" → "1.19.32"; kept verbatim, so "1.2.3."
/// stays); else the first word after leading v/V letters; "" for blank text.
std::string normalize_version(std::string_view text);

}  // namespace zarn::core
