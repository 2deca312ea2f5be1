// The groups a node import left without any node, remembered in the stored
// configuration itself (one comment line the core never reads), so that the
// nodes of a later import join them again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/yaml.hpp"

namespace zarn::proxy {

/// One group waiting for nodes: where in its member list they go, and
/// whether its only member DIRECT merely stands in for them.
struct WaitingGroup {
  std::string group;
  std::size_t at = 0;
  bool placeholder = false;

  bool operator==(const WaitingGroup&) const = default;
};

/// A remembering line found in a text: its bytes (without the line break)
/// and the groups it names.
struct WaitingLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<WaitingGroup> groups;
};

/// The remembering lines of `text`: comment lines at column 0 outside
/// every root entry (`entries`, the text's root keys as the YAML reader
/// found them) that carry the marker and a list that reads in full.
/// Anything else, a look-alike inside a quoted value included, is no such
/// line.
std::vector<WaitingLine> find_waiting_lines(std::string_view text,
                                            const std::vector<yaml::RootEntry>& entries);

/// The remembering line for `groups` (no line break): the marker, then the
/// groups as ASCII-only JSON, so no character of a group name can end the
/// comment early.
std::string waiting_line(const std::vector<WaitingGroup>& groups);

}  // namespace zarn::proxy
