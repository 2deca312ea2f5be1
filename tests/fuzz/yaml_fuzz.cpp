// Fuzz target: the YAML reader never crashes on any input, and the
// double-quoting writer's output reads back as exactly the text it was
// given, as a value and (within YAML's length limit for keys) as a key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.hpp"
#include "text/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  (void)yaml::read_yaml(s);
  // As the daemon's readers read: some root keys, names only of the nodes,
  // a sink for the groups, nothing kept (aliases are read again where they
  // stand, filtered or handed over there).
  yaml::ReadOptions names;
  names.keys = {"proxies", "proxy-groups", "rules"};
  names.item_keys = {{"proxies", {"name"}}};
  names.plain_text = true;
  names.spans = {{"rules", "*"}, {"proxy-groups", "*", "proxies"}};
  names.item_sinks.emplace_back("proxy-groups", [](json::OrderedJson&&) -> Result<void> { return {}; });
  (void)yaml::read_yaml(s, names);
  (void)yaml::check_copies(s, std::size_t{1} << 20);

  const std::string text = text::lossy_utf8(s);
  const std::string q = yaml::quote(text);
  if (q.find('\n') != std::string::npos) std::abort();
  // A simple key must end within 1024 characters of its start (YAML's own
  // limit, which libyaml and the core's reader enforce): longer ones are
  // read back as values only.
  const bool as_key = q.size() < 1024;
  auto doc = yaml::read_yaml("v: " + q + "\n" + (as_key ? q + ": 1\n" : std::string()));
  if (!doc.ok()) {
    // The only text that may collide is "v" itself (a duplicate key).
    if (text != "v" || !as_key) std::abort();
    return 0;
  }
  if (doc->root["v"] != text || (as_key && !doc->root.contains(text))) std::abort();
  return 0;
}
