/*
 * Checks how compressed console assets are decoded and served. Helpers build raw deflate streams
 * and zstd frames in memory. TestTable gathers them, together with deliberately broken entries,
 * into a name-sorted table for get_console_asset and serve_console_asset. The second half checks
 * the table built into the program against the generator's comments in its source file, against
 * the bundle directory when one was recorded, and through the daemon's own router for paths,
 * methods and media types. Tests that need the built-in console skip when that table is empty.
 */
#include "web/console.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "crypto/sha256.hpp"
#include "support/state.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

using http::verb;

// Negative window bits produce raw deflate with no zlib header or trailer. The output is sized by
// deflateBound, so a single Z_FINISH call completes the stream.
std::vector<unsigned char> deflate_raw(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One-shot compression at level 3 into a buffer of ZSTD_compressBound, so one call always fits.
std::vector<unsigned char> zstd_frame(std::string_view text) {
  std::vector<unsigned char> out(ZSTD_compressBound(text.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame that does not declare its content size (streamed compression).
std::vector<unsigned char> zstd_streamed(std::string_view text) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::vector<unsigned char> out(ZSTD_compressBound(text.size()) + 64);
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  ZSTD_inBuffer src{text.data(), text.size(), 0};
  // A return of 0 from ZSTD_e_end means the frame is fully flushed into dst.
  EXPECT_EQ(ZSTD_compressStream2(c, &dst, &src, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(dst.pos);
  return out;
}

std::vector<unsigned char> join(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kIndex = "<!doctype html><title>test</title>";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const std::string kPlenty(256 << 10, 'a');  // decodes to far more than a first guess
const std::string kHalf1 = "first frame, ";
const std::string kHalf2 = "second frame";

// A test table: every codec, both growth paths, and broken entries.
struct TestTable {
  // Members are initialised in declaration order, so rows, declared last, copies vectors that are
  // already filled. Moving rows above them would copy empty data.
  std::vector<unsigned char> index = deflate_raw(kIndex);
  std::vector<unsigned char> icon = zstd_frame(kIcon);
  std::vector<unsigned char> plenty_deflate = deflate_raw(kPlenty);
  std::vector<unsigned char> plenty_zstd = zstd_streamed(kPlenty);
  std::vector<unsigned char> two_frames = join(zstd_frame(kHalf1), zstd_frame(kHalf2));
  // The first half of a deflate stream and a zstd frame missing its last byte, both of which must
  // fail to decode.
  std::vector<unsigned char> cut_deflate = [this] {
    auto v = deflate_raw(kPlenty);
    v.resize(v.size() / 2);
    return v;
  }();
  std::vector<unsigned char> cut_zstd = [this] {
    auto v = zstd_frame(kIcon);
    v.pop_back();
    return v;
  }();
  // A complete deflate stream followed by one stray byte.
  std::vector<unsigned char> trailing = join(deflate_raw(kIcon), {'x'});
  // Rows stay in ascending byte order of name, the same order the built-in table is required to
  // keep. "wrong-tag" is deflate data labelled as zstd.
  std::vector<ConsoleAsset> rows = {
      {"a/b.svg", AssetCodec::kDeflate, index},
      {"cut-deflate", AssetCodec::kDeflate, cut_deflate},
      {"cut-zstd", AssetCodec::kZstd, cut_zstd},
      {"empty-zstd", AssetCodec::kZstd, {}},
      {"favicon.svg", AssetCodec::kZstd, icon},
      {"index.html", AssetCodec::kDeflate, index},
      {"plenty-deflate", AssetCodec::kDeflate, plenty_deflate},
      {"plenty-zstd", AssetCodec::kZstd, plenty_zstd},
      {"trailing", AssetCodec::kDeflate, trailing},
      {"two-frames", AssetCodec::kZstd, two_frames},
      {"wrong-tag", AssetCodec::kZstd, index},
  };
  ConsoleAssets table() const { return rows; }
};

TEST(ConsoleAssets, DecodesEachCodecAndRefusesBrokenEntries) {
  const TestTable t;
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"index.html", kIndex},
      {"favicon.svg", kIcon},
      {"plenty-deflate", kPlenty},
      {"plenty-zstd", kPlenty},
      {"two-frames", kHalf1 + kHalf2},
      {"a/b.svg", kIndex},
      {"a\\b.svg", kIndex},  // backslashes read as slashes
      {"cut-deflate", std::nullopt},
      {"cut-zstd", std::nullopt},
      {"empty-zstd", std::nullopt},
      {"trailing", std::nullopt},
      {"wrong-tag", std::nullopt},
      {"Index.html", std::nullopt},
      {"", std::nullopt},
      {"zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = get_console_asset(t.table(), c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // Compares with == instead of EXPECT_EQ, so a 256 KiB mismatch reports only its size rather
      // than the whole text.
      EXPECT_TRUE(*got == *c.want) << c.name << ": " << got->size() << " bytes";
    }
  }
}

TEST(ConsoleAssets, BrokenFileFallsBackToIndexAndWithoutIndexTo404) {
  const TestTable t;
  // An entry that fails to decode is answered with index.html as HTML, status 200.
  Reply r = serve_console_asset(t.table(), "/cut-zstd");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, kIndex);

  // Both the empty table and its first five rows, "a/b.svg" through "favicon.svg" with no
  // index.html, give a plain-text 404 with no extra headers.
  for (ConsoleAssets table : {ConsoleAssets{}, ConsoleAssets(t.rows).subspan(0, 5)}) {
    r = serve_console_asset(table, "/anything");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "404 Not Found");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.headers.empty());
  }
  // A file still answers in a table without index.html.
  r = serve_console_asset(ConsoleAssets(t.rows).subspan(0, 5), "/favicon.svg");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kIcon);
}

// ---- the table built into this program ------------------------------------

struct BuiltFile {
  std::string name;
  std::size_t size;
  std::string sha256;
};

// The generator writes one comment per entry: name, size and digest of the
// file before it was deflated.
std::vector<BuiltFile> table_comments() {
  // ZARN_CONSOLE_TABLE_SOURCE names the generated table source. Only lines matching the exact
  // pattern are kept, in file order, so the i-th match must describe the i-th table entry.
  std::ifstream in(ZARN_CONSOLE_TABLE_SOURCE);
  std::vector<BuiltFile> files;
  const std::regex line(R"(^// (\S+): (\d+) bytes, sha256 ([0-9a-f]{64}), deflated to \d+ bytes$)");
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_match(s, m, line)) files.push_back({m[1], std::stoul(m[2]), m[3]});
  }
  return files;
}

bool has_console() { return !built_in_console_assets().empty(); }

TEST(BuiltInConsole, EveryEntryDecodesToTheBuiltFile) {
  const ConsoleAssets table = built_in_console_assets();
  const auto files = table_comments();
  // The count is checked before the skip, so a build without the console must also have no entry
  // comments.
  ASSERT_EQ(files.size(), table.size()) << ZARN_CONSOLE_TABLE_SOURCE;
  if (!has_console()) GTEST_SKIP() << "built without the console";

  std::set<std::string> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names.insert(std::string(table[i].name));
    if (i > 0) {
      // Strictly ascending names also rule out repeats.
      EXPECT_LT(table[i - 1].name, table[i].name) << "sorted by name, no repeats";
    }
    EXPECT_EQ(table[i].codec, AssetCodec::kDeflate);
    // Called with a name only, the lookup goes to the built-in table.
    const auto decoded = get_console_asset(table[i].name);
    ASSERT_TRUE(decoded) << table[i].name;
    EXPECT_EQ(table[i].name, files[i].name);
    EXPECT_EQ(decoded->size(), files[i].size) << table[i].name;
    EXPECT_EQ(crypto::sha256_hex(*decoded), files[i].sha256) << table[i].name;
    // The files of the build itself, where this build made them.
    const std::string bundle = ZARN_CONSOLE_BUNDLE_DIR;
    // An empty bundle directory means this build has no files to compare against.
    if (!bundle.empty()) {
      std::ifstream f(bundle + "/" + std::string(table[i].name), std::ios::binary);
      std::ostringstream content;
      content << f.rdbuf();
      EXPECT_TRUE(content.str() == *decoded) << table[i].name << " differs from " << bundle;
    }
  }
  // The built-in table holds exactly these three files.
  EXPECT_EQ(names, (std::set<std::string>{"favicon.svg", "icons.svg", "index.html"}));
}

Reply daemon_reply(verb method, const std::string& target, const std::string& body = "") {
  // The daemon's own router, with a console token set: the fallback needs none.
  static const Router router = build_router(testing_support::make_state("secret-token"));
  Request r{method, target, 11};
  if (!body.empty()) {
    r.set(http::field::content_type, "application/json");
    r.body() = body;
  }
  r.prepare_payload();
  return router.handle(r);
}

// Exact names get their own media type: "text/html" for index.html, against the charset-qualified
// type of the fallback. A doubled leading slash and a query string still match. Other case,
// directories, dot segments and percent-encoding fall back to index.html.
TEST(BuiltInConsole, PathsMethodsAndMediaTypes) {
  if (!has_console()) GTEST_SKIP() << "built without the console";
  const std::string index = *get_console_asset("index.html");
  const std::string icon = *get_console_asset("favicon.svg");
  const std::string icons = *get_console_asset("icons.svg");
  constexpr const char* kFallback = "text/html; charset=utf-8";
  struct Case {
    verb method;
    const char* target;
    const std::string* body;
    const char* type;
  } cases[] = {
      {verb::get, "/", &index, "text/html"},
      {verb::get, "/index.html", &index, "text/html"},
      {verb::get, "/settings", &index, kFallback},
      {verb::get, "/some/view", &index, kFallback},
      {verb::get, "/api/nothing-here", &index, kFallback},  // no token asked
      {verb::get, "/favicon.svg", &icon, "image/svg+xml"},
      {verb::get, "//favicon.svg", &icon, "image/svg+xml"},
      {verb::get, "/favicon.svg?v=2", &icon, "image/svg+xml"},
      {verb::get, "/FAVICON.SVG", &index, kFallback},
      {verb::get, "/assets/favicon.svg", &index, kFallback},
      {verb::get, "/./favicon.svg", &index, kFallback},
      {verb::get, "/favicon%2Esvg", &index, kFallback},
      {verb::post, "/icons.svg", &icons, "image/svg+xml"},
      {verb::put, "/icons.svg", &icons, "image/svg+xml"},
      {verb::head, "/", &index, "text/html"},
      {verb::delete_, "/anything", &index, kFallback},
  };
  for (const auto& c : cases) {
    // A POST gets "{}" with a JSON content type, and other methods get no body.
    const Reply r = daemon_reply(c.method, c.target, c.method == verb::post ? "{}" : "");
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.content_type, c.type) << http::to_string(c.method) << " " << c.target;
    EXPECT_TRUE(r.body == *c.body) << http::to_string(c.method) << " " << c.target;
    EXPECT_TRUE(r.headers.empty()) << c.target << ": no caching or other headers";
  }
  // A guarded path still asks for the token.
  EXPECT_EQ(daemon_reply(verb::get, "/api/status").status, 401u);
}

}  // namespace
}  // namespace zarn::web
