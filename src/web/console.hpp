// The built-in console files, served for every path that is not an API
// route, without a token. They stay compressed in the program image and
// each request decodes its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace zarn::web {

/// How an entry's stored bytes are compressed.
enum class AssetCodec : std::uint8_t {
  kDeflate,  // raw Deflate stream: no zlib or gzip header, no trailer
  kZstd,     // one or more zstd frames
};

/// One built-in file.
struct ConsoleAsset {
  std::string_view name;
  AssetCodec codec;
  std::span<const unsigned char> stored;
};

/// A table of files, sorted by name in byte order.
using ConsoleAssets = std::span<const ConsoleAsset>;

/// The files built into this program (the generated table; empty in a
/// build without the console).
ConsoleAssets built_in_console_assets();

/// The decoded content of the file `name` (backslashes read as slashes,
/// exact byte match), or nothing when the table has no such file or its
/// stored bytes do not decode. Decodes afresh on every call.
std::optional<std::string> get_console_asset(ConsoleAssets table, std::string_view name);
std::optional<std::string> get_console_asset(std::string_view name);

/// Answers a path that is no API route: the named file with its media
/// type, else index.html as "text/html; charset=utf-8", else 404.
Reply serve_console_asset(ConsoleAssets table, std::string_view path);
Reply serve_console_asset(std::string_view path);

}  // namespace zarn::web
