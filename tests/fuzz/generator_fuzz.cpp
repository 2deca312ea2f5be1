// Fuzz target: the core configuration generator, its output read back with
// libyaml as the core would. For a subscription that is itself one YAML
// mapping, the output must be one document with the daemon's keys once and
// its values, the subscription's proxies and groups unchanged, string rules
// and a single catch-all to a real group or DIRECT. The first input byte
// picks the settings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/engine.hpp"
#include "config/settings.hpp"
#include "support/yaml_reader.hpp"

namespace {

using zarn::test::YamlNode;

[[noreturn]] void fail(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Shapes the generator leaves as they are: anchors and aliases across
// sections, complex keys, flow-style documents, a document whose top level
// is indented as a whole.
bool left_alone(std::string_view sub) {
  if (sub.find_first_of("&*?") != std::string_view::npos) return true;
  std::size_t at = sub.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < sub.size()) {
    std::size_t end = sub.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = sub.size();
    const std::string_view line = sub.substr(at, end - at);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') {
      return first != 0 || line[0] == '{' || line[0] == '[';
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view sub(reinterpret_cast<const char*>(data) + 1, size - 1);

  config::HelperSettings s = config::default_helper_settings();
  s.tun_mode = static_cast<config::TunMode>(pick % 3);
  s.tun_stack = static_cast<config::TunStack>((pick / 3) % 4);
  s.enable_ipv6 = (pick & 0x10) != 0;
  if ((pick & 0x20) != 0) s.append_rules.clear();
  const std::string out = config::generate_mihomo_config(sub, s);
  if (!out.starts_with("port: 7890\n")) fail("header");

  if (left_alone(sub)) return 0;
  const test::YamlDocuments in = test::read_yaml(sub);
  if (!in.error.empty() || in.docs.size() != 1 || in.docs[0].kind != YamlNode::Kind::kMapping) {
    return 0;
  }
  const test::YamlDocuments read = test::read_yaml(out);
  if (!read.error.empty()) fail(read.error.c_str());
  if (read.docs.size() != 1 || read.docs[0].kind != YamlNode::Kind::kMapping) fail("documents");
  const YamlNode& root = read.docs[0];

  const YamlNode* port = root.get("port");
  const YamlNode* mixed = root.get("mixed-port");
  if (port == nullptr || port->value != "7890") fail("port");
  if (mixed == nullptr || mixed->value != std::to_string(s.lan_port)) fail("mixed-port");
  const YamlNode* controller = root.get("external-controller");
  if (controller == nullptr || controller->value != "127.0.0.1:9097") fail("controller");
  for (const char* gone : {"routing-mark", "external-controller-tls", "interface-name"}) {
    if (root.get(gone) != nullptr) fail(gone);
  }
  const YamlNode* tun = root.get("tun");
  if (tun == nullptr || (tun->get("stack") != nullptr) == (s.tun_stack == config::TunStack::kMips)) {
    if (tun == nullptr || s.tun_mode != config::TunMode::kEnhanced) fail("tun stack");
  }

  // U+2028/U+2029 inside a multi-line scalar: the core keeps the character,
  // the output has a line feed there, which folds to a space. Same file,
  // consistently renamed; not compared.
  const bool separators = sub.find("\xE2\x80\xA8") != std::string_view::npos ||
                          sub.find("\xE2\x80\xA9") != std::string_view::npos;
  for (const char* key : {"proxies", "proxy-groups"}) {
    if (separators) break;
    const YamlNode* want = in.docs[0].get(key);
    const YamlNode* got = root.get(key);
    if ((want == nullptr) != (got == nullptr) || (want != nullptr && !(*want == *got))) fail(key);
  }

  const YamlNode* rules = root.get("rules");
  if (rules == nullptr || rules->kind != YamlNode::Kind::kSequence || rules->items.empty()) {
    fail("rules");
  }
  int catch_alls = 0;
  for (const YamlNode& r : rules->items) {
    if (!r.is_string() || r.value.empty()) fail("rule is not a string");
    catch_alls += r.value == "MATCH" || r.value.starts_with("MATCH,") ? 1 : 0;
  }
  const std::string& last = rules->items.back().value;
  if (catch_alls != 1 || !last.starts_with("MATCH,")) fail("catch-all");
  const std::string target = last.substr(6);
  if (target != "DIRECT") {
    bool known = false;
    if (const YamlNode* groups = root.get("proxy-groups"); groups != nullptr) {
      for (const YamlNode& g : groups->items) {
        const YamlNode* name = g.get("name");
        known = known || (name != nullptr && name->value == target);
      }
    }
    // With no append rules the subscription's own catch-all is kept as it is.
    if (!known && !s.append_rules.empty()) fail("catch-all target");
  }
  return 0;
}
