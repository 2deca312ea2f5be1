// Hands generated configurations to the configuration checker step (CTest
// "config_check", tests/e2e/check_configs.py): when ZARN_CONFIG_OUT names
// a folder, each case's input and output are written there for the same
// checks the stand-in core makes when it loads a file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zarn::testing_support {

/// `name` with everything but ASCII letters and digits turned into "-".
inline std::string file_slug(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '-';
  }
  return out;
}

/// Writes NAME.in.yaml and NAME.out.yaml (and NAME.must when the input is
/// one the core must load: then both must pass the checker; otherwise the
/// output must pass whenever the input does).
inline void keep_for_checker(std::string_view name, std::string_view input, std::string_view output,
                             bool must_load) {
  const char* dir = std::getenv("ZARN_CONFIG_OUT");
  if (dir == nullptr || *dir == '\0') return;
  const std::string base = std::string(dir) + "/" + file_slug(name);
  std::ofstream(base + ".in.yaml", std::ios::binary) << input;
  std::ofstream(base + ".out.yaml", std::ios::binary) << output;
  if (must_load) std::ofstream(base + ".must") << "";
}

}  // namespace zarn::testing_support
