// Download speed of the HTTP client: a 30 MB body from a server on
// 127.0.0.1, streamed to a counting sink, next to the curl program fetching
// the same URL to /dev/null in the same run.
//
// Run: build/bench/http_fetch_bench [rounds]  (see bench/README.md)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/test_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The size is counted in decimal units, 30,000,000 bytes, so bytes / 1e3 / milliseconds below
// gives MB/s directly: 30,000,000 / 1e3 / 100 ms = 300 MB/s.
constexpr std::size_t kBodyBytes = 30u * 1000 * 1000;

// Takes the vector by copy so sorting leaves the caller's order alone; with 9 rounds it returns
// the fifth smallest, and with an even count the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarn;
  net::http_global_init();
  // A count that is not a number, or is below one, becomes one round, so the median never sees an
  // empty vector.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

  // The 30 MB reply is built once, outside the timed rounds, and the handler sends the same text
  // to every request, ours and curl's alike.
  const std::string reply = testing_support::http_reply(200, std::string(kBodyBytes, 'b'));
  testing_support::TestHttpServer server(
      [&](const testing_support::RecordedRequest&, testing_support::TestConnection& c) { c.send(reply); });
  const std::string url = server.url("/core.gz");

  std::vector<double> ours, curl_wall, curl_own;
  for (int i = 0; i < rounds; ++i) {
    std::size_t got = 0;
    net::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(60);
    // The sink only counts bytes and returns true to keep reading, so the timing covers the
    // transfer and not storage of the body.
    req.sink = [&](std::string_view chunk) {
      got += chunk.size();
      return true;
    };
    auto start = Clock::now();
    auto r = net::http_fetch(net::ProxyPolicy{}, req);
    ours.push_back(ms_since(start));
    // A fetch that reports success but delivers fewer bytes is reported as a short body.
    if (!r.ok() || got != kBodyBytes) {
      std::fprintf(stderr, "download failed: %s (%zu bytes)\n", r.ok() ? "short body" : r.error().c_str(), got);
      return 1;
    }

    // -w makes curl print its own total time in seconds, which is read back below; the URL is
    // single-quoted for the shell.
    const std::string cmd = "curl -s -o /dev/null -w '%{time_total}' '" + url + "'";
    start = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // The wall figure includes starting the curl process and reading its output; time_total does
    // not.
    const bool read = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr;
    const int status = p != nullptr ? ::pclose(p) : -1;
    curl_wall.push_back(ms_since(start));
    if (!read || status != 0) {
      std::fprintf(stderr, "curl failed (is it installed?)\n");
      return 1;
    }
    // Seconds to milliseconds: "0.085000" becomes 85 ms.
    curl_own.push_back(std::atof(buf) * 1000.0);
  }

  const double o = median(ours), w = median(curl_wall), c = median(curl_own);
  std::printf("30 MB from 127.0.0.1, median of %d rounds\n", rounds);
  std::printf("http_fetch to a sink          %8.1f ms  %7.0f MB/s\n", o, kBodyBytes / 1e3 / o);
  std::printf("curl -o /dev/null (wall)      %8.1f ms  %7.0f MB/s\n", w, kBodyBytes / 1e3 / w);
  std::printf("curl -o /dev/null (time_total)%8.1f ms  %7.0f MB/s\n", c, kBodyBytes / 1e3 / c);
  // A ratio below 1 means http_fetch took less time than curl.
  std::printf("ratio http_fetch / curl wall        %.2f\n", o / w);
  std::printf("ratio http_fetch / curl time_total  %.2f\n", o / c);
  return 0;
}
