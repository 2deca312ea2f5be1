// Test-only stand-in core: a real ELF executable (what the installer
// checks and deploys) that runs the box's fake Mihomo core with its own
// arguments. The black-box tests publish it on the fake code host.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fake core's switches (fakes/mihomo_state.py `control`), as JSON text.
std::string control_text() {
  std::ifstream in("/run/zarn-box/fake-mihomo.json");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the value of KEY starts in the one-level JSON object TEXT, or npos.
std::size_t value_of(const std::string& text, const std::string& key) {
  const std::size_t at = text.find('"' + key + '"');
  if (at == std::string::npos) return at;
  std::size_t i = at + key.size() + 2;
  while (i < text.size() && (text[i] == ' ' || text[i] == ':')) ++i;
  return i;
}

// `-v` alone, answered as the Python core answers it, without a Python
// start: the real core answers at once, and a Python start on a loaded
// machine can outlast the daemon's 3 s version read.
int print_version() {
  const std::string text = control_text();
  const std::size_t hang = value_of(text, "version_hang");
  if (hang != std::string::npos && text.compare(hang, 4, "true") == 0) {
    for (;;) ::pause();
  }
  std::string version = "v1.19.0";
  const std::size_t at = value_of(text, "version");
  if (at != std::string::npos && at < text.size() && text[at] == '"') {
    const std::size_t end = text.find('"', at + 1);
    if (end != std::string::npos) version = text.substr(at + 1, end - at - 1);
  }
  if (const char* env = std::getenv("FAKE_MIHOMO_VERSION"); env != nullptr && *env != '\0') version = env;
  // A whole first line in place of the core's own ("hello world").
  const std::size_t line = value_of(text, "version_line");
  if (line != std::string::npos && line < text.size() && text[line] == '"') {
    const std::size_t end = text.find('"', line + 1);
    if (end != std::string::npos) {
      std::printf("%s\n", text.substr(line + 1, end - line - 1).c_str());
      return 0;
    }
  }
  std::printf("Mihomo Meta %s linux mipsle with go1.22\nUse tags: with_gvisor\n", version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) return print_version();
  static const char kScript[] =
      "import sys\n"
      "sys.dont_write_bytecode, sys.pycache_prefix = False, '/run/zarn-box/pycache'\n"
      "sys.path.insert(0, '/run/zarn-box/e2e')\n"
      "from fakes.mihomo import main\n"
      "sys.exit(main(sys.argv[1:]))\n";
  std::vector<char*> args = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                             const_cast<char*>(kScript)};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/usr/bin/python3", args.data());
  std::perror("core_launcher: /usr/bin/python3");
  return 127;
}
