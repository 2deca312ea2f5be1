// Fuzz target: listen addresses (must survive a round trip through their
// text form) and the command line (arguments split at NUL bytes).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "net/socket_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto ep = net::parse_socket_addr(s); ep.ok()) {
    auto back = net::parse_socket_addr(net::socket_addr_text(*ep));
    if (!back.ok() || *back != *ep) std::abort();
  }

  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto nul = s.find('\0', start);
    args.emplace_back(s.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  // The first byte's low bit decides whether the environment has values.
  const bool env_set = size > 0 && (data[0] & 1);
  auto parsed = parse_cli_args(args, [&](const char* name) -> std::optional<std::string> {
    if (!env_set) return std::nullopt;
    return std::string(name) + "-value";
  });
  if (const auto* exit = std::get_if<CliExit>(&parsed)) {
    if (exit->status == 0 ? exit->out_text.empty() : exit->status != 2 || exit->err_text.empty())
      std::abort();
  }
  return 0;
}
