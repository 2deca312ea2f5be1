#include "web/console.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "text/utf8.hpp"

namespace zarn::web {

namespace {

// First output size: the console's index.html deflates to a little under
// 40 %, so one allocation holds it with little to spare (each request maps
// this buffer afresh; a file that outgrows it takes one more step).
std::size_t first_guess(std::size_t stored) { return std::max<std::size_t>(4096, stored * 3); }

std::optional<std::string> inflate_raw(std::span<const unsigned char> in) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  std::string out(first_guess(in.size()), '\0');
  std::size_t done = 0;
  std::size_t fed = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - fed, UINT_MAX);
      z.next_in = const_cast<Bytef*>(in.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const std::size_t room = std::min<std::size_t>(out.size() - done, UINT_MAX);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    done += room - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Bytes after the end of the stream mean the entry is not one stream.
      if (z.avail_in != 0 || fed != in.size()) return std::nullopt;
      out.resize(done);
      return out;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    // No progress possible: the input ended before the stream did.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size() && done < out.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> unzstd(std::span<const unsigned char> in) {
  const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::nullopt;
  std::string out(first_guess(in.size()), '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer dst{out.data(), out.size(), done};
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
    done = dst.pos;
    if (ZSTD_isError(rc)) return std::nullopt;
    if (src.pos == src.size) {
      // 0: the last frame is complete. Anything else with room left in the
      // output: the input ended inside a frame (or there was none).
      if (rc == 0) break;
      if (done < out.size()) return std::nullopt;
    }
  }
  out.resize(done);
  return out;
}

std::optional<std::string> decode(const ConsoleAsset& asset) {
  switch (asset.codec) {
    case AssetCodec::kDeflate: return inflate_raw(asset.stored);
    case AssetCodec::kZstd: return unzstd(asset.stored);
  }
  return std::nullopt;
}

std::string_view media_type(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::to_lower_ascii(last.substr(dot + 1));
  if (ext == "svg") return "image/svg+xml";
  if (ext == "html" || ext == "htm") return "text/html";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> get_console_asset(ConsoleAssets table, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const ConsoleAsset& a, const std::string& k) { return a.name < k; });
  if (it == table.end() || it->name != key) return std::nullopt;
  return decode(*it);
}

std::optional<std::string> get_console_asset(std::string_view name) {
  return get_console_asset(built_in_console_assets(), name);
}

Reply serve_console_asset(ConsoleAssets table, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view name = path.empty() ? std::string_view("index.html") : path;
  if (auto file = get_console_asset(table, name)) {
    return Reply{200, std::string(media_type(name)), std::move(*file), {}};
  }
  if (auto index = get_console_asset(table, "index.html")) {
    return Reply{200, "text/html; charset=utf-8", std::move(*index), {}};
  }
  return text_reply(404, "404 Not Found");
}

Reply serve_console_asset(std::string_view path) {
  return serve_console_asset(built_in_console_assets(), path);
}

}  // namespace zarn::web
