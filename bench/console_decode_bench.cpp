// Time to decode each built-in console file, as every request for it does,
// next to a bare zlib inflate into a buffer of the exact size (the least
// any decoder can do). Plain C++ (no benchmark library), so the mipsel
// build runs it under qemu too.
//
//   console_decode_bench [runs]      (default 300)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/console.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double median, p90;
};

Figures figures(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 9 / 10]};
}

// The baseline: one inflate call into a buffer already of the right size.
std::size_t bare_inflate(const zarn::web::ConsoleAsset& a, std::string& out) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = const_cast<Bytef*>(a.stored.data());
  z.avail_in = static_cast<uInt>(a.stored.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  inflateEnd(&z);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  const auto table = zarn::web::built_in_console_assets();
  if (table.empty()) {
    std::puts("this build carries no console (ZARN_CONSOLE=none)");
    return 1;
  }
  std::printf("%-12s %10s %10s %12s %12s %14s\n", "file", "stored", "decoded", "median ms",
              "p90 ms", "bare inflate");
  double index_median = -1;
  for (const auto& asset : table) {
    std::vector<double> ours, bare;
    std::size_t size = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      const auto body = zarn::web::get_console_asset(asset.name);
      ours.push_back(ms_since(t0));
      if (!body) {
        std::printf("%s does not decode\n", std::string(asset.name).c_str());
        return 1;
      }
      size = body->size();
    }
    std::string exact(size, '\0');
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      bare_inflate(asset, exact);
      bare.push_back(ms_since(t0));
    }
    const Figures f = figures(ours);
    const Figures b = figures(bare);
    std::printf("%-12s %10zu %10zu %12.3f %12.3f %11.3f ms\n", std::string(asset.name).c_str(),
                asset.stored.size(), size, f.median, f.p90, b.median);
    if (asset.name == "index.html") index_median = f.median;
  }
  // The whole fallback as the router runs it for GET /.
  std::vector<double> serve;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const auto reply = zarn::web::serve_console_asset("/");
    serve.push_back(ms_since(t0));
    if (reply.status != 200) return 1;
  }
  const Figures s = figures(serve);
  std::printf("%-12s %10s %10s %12.3f %12.3f\n", "GET / reply", "", "", s.median, s.p90);
  std::printf("index.html decode median %.3f ms (target on x86_64: < 3 ms; %d runs)\n", index_median, runs);
  return 0;
}
