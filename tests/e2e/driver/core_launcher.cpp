// Test-only stand-in core: a real ELF executable (what the installer
// checks and deploys) that runs the box's fake Mihomo core with its own
// arguments. The black-box tests publish it on the fake code host.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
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
