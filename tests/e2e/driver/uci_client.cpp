// Test-only uci for the boxes: hands its arguments to the uci server that
// the box's first process runs (tests/e2e/box/box_init.py), which runs the
// same stand-in code (tests/e2e/standins/uci_cli.py) without starting Python
// for every call. The daemon calls uci thousands of times in a test run.
//
// `batch` (which reads standard input) and a box without a server run the
// Python program itself. A server that goes away mid-call is an error.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kSocket[] = "/run/zarn-box/uci.sock";
const char kProgram[] = "/usr/libexec/uci-standin";

[[noreturn]] void run_program(char** argv) {
  argv[0] = const_cast<char*>(kProgram);
  ::execv(kProgram, argv);
  std::fprintf(stderr, "uci: %s: %s\n", kProgram, std::strerror(errno));
  std::_Exit(127);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void lost() {
  std::fputs("uci: the box's uci server gave no whole answer\n", stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "batch") == 0) run_program(argv);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocket, sizeof kSocket);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    run_program(argv);
  }

  // The request: umask (octal), working folder, then every argument, each
  // ended by a NUL byte.
  mode_t mask = ::umask(0);
  ::umask(mask);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "/");
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mask));
  std::string request;
  request.append(octal).push_back('\0');
  request.append(cwd).push_back('\0');
  for (int i = 1; i < argc; ++i) request.append(argv[i]).push_back('\0');
  if (!write_all(fd, request.data(), request.size())) lost();
  ::shutdown(fd, SHUT_WR);

  // The answer: "STATUS OUT_BYTES ERR_BYTES\n", then both outputs.
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) lost();
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t eol = reply.find('\n');
  int status = 0;
  unsigned long out_size = 0, err_size = 0;
  if (eol == std::string::npos ||
      std::sscanf(reply.substr(0, eol).c_str(), "%d %lu %lu", &status, &out_size, &err_size) != 3 ||
      reply.size() - eol - 1 != out_size + err_size) {
    lost();
  }
  const char* body = reply.data() + eol + 1;
  if (!write_all(1, body, out_size) || !write_all(2, body + out_size, err_size)) return 1;
  return status;
}
