// Line-level work on the core configuration text, without parsing the YAML:
// trimming, block membership of a line, splitting and joining, and two edits
// (adding items to a top-level section, dropping GEOIP rules).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::config {

/// text::trim with a fast path: ASCII ends are decided without decoding
/// the line (same result, a few times faster on long lines).
std::string_view trim_line(std::string_view s);

/// Leading white space removed ("" when the line is all white space).
std::string_view trim_line_start(std::string_view s);

/// Trailing white space removed ("" when the line is all white space).
std::string_view trim_line_end(std::string_view s);

/// True when a line of a top-level block continues the block above it:
/// empty, indented by a space or tab, a sequence item written at column 0
/// ("-", "- …") or a comment at column 0. Many YAML writers put block
/// items at column 0, and comments never end a YAML block.
bool is_block_line(std::string_view line);

/// Splits at LF, dropping one trailing CR per line (no phantom last line).
std::vector<std::string> split_config_lines(std::string_view text);

/// Joins with LF, no LF after the last line.
std::string join_config_lines(std::span<const std::string> lines);

/// Inserts `items` at the top of the top-level section `name`, adding the
/// section at the end when it is missing. Returns false (and changes
/// nothing) when the section header carries an inline value such as [].
bool insert_into_section(std::vector<std::string>& lines, std::string_view name,
                         std::span<const std::string> items);

/// The text without its GEOIP rule lines, joined with LF (none at the end).
std::string drop_geoip_rules(std::string_view text);

}  // namespace zarn::config
