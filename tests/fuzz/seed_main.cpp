// Runs the fuzz targets without a fuzzing engine: each seed file of a
// target goes once through its entry function, built with the normal
// compiler into the normal build. A target that a change left behind (one
// that aborts, or no longer builds) fails the build's tests, not only a
// fuzzing run by hand. Each target's source is compiled with its entry
// function renamed (tests/fuzz/seeds.cmake), so all of them share this one
// program.
//
//   fuzz_seeds TARGET SEED_FOLDER
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using Entry = int (*)(const std::uint8_t*, std::size_t);

#define ZARN_FUZZ_TARGET(name) extern "C" int zarn_fuzz_##name(const std::uint8_t*, std::size_t);
ZARN_FUZZ_TARGET(addr_cli)
ZARN_FUZZ_TARGET(generator)
ZARN_FUZZ_TARGET(json)
ZARN_FUZZ_TARGET(router)
ZARN_FUZZ_TARGET(sub)
ZARN_FUZZ_TARGET(text)
ZARN_FUZZ_TARGET(yaml)
#undef ZARN_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  Entry entry;
};

constexpr Target kTargets[] = {
    {"addr_cli", zarn_fuzz_addr_cli}, {"generator", zarn_fuzz_generator}, {"json", zarn_fuzz_json},
    {"router", zarn_fuzz_router},     {"sub", zarn_fuzz_sub},             {"text", zarn_fuzz_text},
    {"yaml", zarn_fuzz_yaml},
};

// The regular files in `folder`, by name.
std::vector<std::string> seed_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET SEED_FOLDER\n");
    return 2;
  }
  const std::string_view wanted = argv[1];
  const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                   [&](const Target& t) { return t.name == wanted; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "fuzz_seeds: no target %s\n", argv[1]);
    return 2;
  }
  const std::string folder = argv[2];
  const auto names = seed_files(folder);
  if (names.empty()) {
    std::fprintf(stderr, "fuzz_seeds: no seed files in %s\n", folder.c_str());
    return 1;
  }
  for (const auto& name : names) {
    // Named before it runs: an abort inside names the seed that caused it.
    std::printf("%s: %s\n", argv[1], name.c_str());
    std::fflush(stdout);
    std::ifstream in(folder + "/" + name, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->entry(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("%s: %zu seed files passed\n", argv[1], names.size());
  return 0;
}
