// Single-line YAML scalars as the core's reader sees them: reading quoted
// scalars, mapping keys and plain values out of a configuration line, and
// writing a text so that it reads back as exactly that text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::config {

/// A quoted scalar read from the start of a text: its value and the index
/// just after the closing quote.
struct QuotedScalar {
  std::string value;
  std::size_t end = 0;
};

/// Reads the single- or double-quoted scalar that `s` starts with. Nullopt
/// when `s` does not start with a quote, the quote is not closed on this
/// text, or a double-quoted escape is invalid.
std::optional<QuotedScalar> read_quoted_scalar(std::string_view s);

/// True when `text` may be written as a plain scalar and reads back as the
/// same string: printable, starts with a letter, "_" or a non-ASCII
/// character, holds no ": " or " #", does not end in ":", and is not a
/// word YAML reads as null or a boolean.
bool is_plain_safe(std::string_view text);

/// True when the plain scalar `plain` (comment already removed) reads as a
/// string in YAML 1.2: not null, a boolean or anything number-like (a
/// leading digit, sign or dot), not starting with an indicator, printable.
bool plain_reads_as_string(std::string_view plain);

/// Appends `text` as a scalar: plain when is_plain_safe, otherwise
/// double-quoted with escapes (invalid UTF-8 becomes U+FFFD).
void append_scalar(std::string& out, std::string_view text);

/// A plain scalar's text on one line: up to a " #" comment, trailing
/// white space removed.
std::string_view strip_plain_comment(std::string_view s);

/// True when only white space, optionally followed by a comment, remains.
bool is_blank_or_comment(std::string_view s);

/// A block-mapping key at the start of `line` ("key:", "key :", "'key':",
/// "\"key\":"): the key's text and the index just after the colon. Nullopt
/// when the line does not start with a key. A plain key ends at the first
/// colon followed by white space or the line's end ("a:b: 1" is the key
/// "a:b"; "port:7890" is no key at all).
struct MappingKey {
  std::string key;
  std::size_t value_at = 0;
};
std::optional<MappingKey> read_mapping_key(std::string_view line);

/// What a line leaves open for the lines after it.
struct LineScan {
  char open_quote = 0;    // quote of a quoted scalar not closed on the line
  int flow = 0;           // flow collections ("[", "{") not closed
  int block_parent = -1;  // a block scalar ("|", ">") starts: its parent's
                          // column; more-indented lines are its content
  bool open() const { return open_quote != 0 || flow > 0; }
};

/// Scans `line` given what the lines before left open (`at_start`; its
/// block_parent is ignored). Only a quote where a scalar may begin (line
/// start, after ": ", "- ", "? ", or in a flow collection after "[", "{",
/// ",") opens a quoted scalar; a comment ends the scan.
LineScan scan_line(std::string_view line, LineScan at_start = {});

/// `s` without leading node properties (an anchor "&a" or a tag "!t",
/// each followed by white space) and leading white space.
std::string_view skip_node_properties(std::string_view s);

}  // namespace zarn::config
