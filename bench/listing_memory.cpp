// Peak memory of reading one release listing, the way the update check and
// the installer read a mirror's reply: the body as received, then the
// listing reader. Run once per case (VmHWM is a process-wide peak);
// bench/listing_memory.sh runs every case on x86_64 and under qemu-mipsel.
//
// Usage: listing_memory <listing> <reader>
//   listing: empty-array   [{},{},...] padded to 4,194,303 bytes
//            empty-assets  {"assets":[{},{},...]} padded to 4,194,303 bytes
//            real          a listing like the code host's (100 assets)
//   reader:  kept          core::parse_release (what the daemon runs)
//            tree          the whole document as one tree (json::parse_strict)
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "core/release.hpp"
#include "text/json.hpp"

namespace {

// VmHWM of this process in KiB, 0 when /proc can't tell.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

constexpr std::size_t kHostileBytes = 4'194'303;  // one byte under the 4 MiB cap

// `head` + "{}" repeated + `tail`, padded with blanks to kHostileBytes.
std::string flood(std::string_view head, std::string_view tail) {
  std::string body;
  body.reserve(kHostileBytes);
  body += head;
  body += "{}";
  while (body.size() + 3 + tail.size() <= kHostileBytes) body += ",{}";
  body += tail;
  body.append(kHostileBytes - body.size(), ' ');
  return body;
}

std::string real_listing() {
  std::string assets;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "mihomo-linux-arch" + std::to_string(i) + "-v1.19.40.gz";
    if (i > 0) assets += ",";
    assets += R"({"url":"https://api.github.com/repos/MetaCubeX/mihomo/releases/assets/1","id":1,)"
              R"("name":")" + name + R"(","label":"","uploader":{"login":"github-actions[bot]","id":41898282,)"
              R"("type":"Bot","site_admin":false},"content_type":"application/gzip","state":"uploaded",)"
              R"("size":14000000,"digest":"sha256:00","download_count":1234,)"
              R"("browser_download_url":"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/)" +
              name + R"("})";
  }
  return R"({"tag_name":"v1.19.40","name":"Mihomo Meta v1.19.40","published_at":"2026-11-30T08:00:00Z",)"
         R"("body":"notes","assets":[)" + assets + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view listing = argc > 1 ? argv[1] : "";
  const std::string_view reader = argc > 2 ? argv[2] : "";
  if ((listing != "empty-array" && listing != "empty-assets" && listing != "real") ||
      (reader != "kept" && reader != "tree")) {
    std::fprintf(stderr, "usage: listing_memory empty-array|empty-assets|real kept|tree\n");
    return 2;
  }
  const long idle = peak_kib();
  const std::string body = listing == "empty-array"    ? flood("[", "]")
                           : listing == "empty-assets" ? flood(R"({"tag_name":"v1","assets":[)", "]}")
                                                       : real_listing();
  std::string outcome;
  if (reader == "kept") {
    const auto release = zarn::core::parse_release(body);
    outcome = release.ok() ? std::to_string(release->assets.size()) + " assets" : "refused: " + release.error();
  } else {
    const auto doc = zarn::json::parse_strict(body);
    outcome = doc.ok() ? "parsed" : "refused: " + doc.error();
  }
  const long peak = peak_kib();
  std::printf("%-12s %-4s body %8.1f KiB  peak above idle %9.1f KiB  (%s)\n", std::string(listing).c_str(),
              std::string(reader).c_str(), static_cast<double>(body.size()) / 1024.0,
              static_cast<double>(peak - idle), outcome.c_str());
  return 0;
}
