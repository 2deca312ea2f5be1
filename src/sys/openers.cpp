#include "sys/openers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zarn::sys {

namespace {

bool is_number(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Calls `f` with each numeric entry of `dir`; false when it can't be read.
template <class F>
bool for_each_number(const std::string& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    if (is_number(e->d_name)) f(std::string(e->d_name));
  }
  ::closedir(d);
  return true;
}

// The state letter of a /proc stat line (after the command's last ')').
char state_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return '?';
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// Every thread of the process stopped ("T" by a signal, "t" by a tracer);
// false when its threads can't be read.
bool all_stopped(const std::string& proc_dir) {
  bool any = false, stopped = true;
  const bool read = for_each_number(proc_dir + "/task", [&](const std::string& tid) {
    const char s = state_of(proc_dir + "/task/" + tid + "/stat");
    any = true;
    stopped = stopped && (s == 'T' || s == 't');
  });
  return read && any && stopped;
}

}  // namespace

std::vector<Opener> other_openers(int fd, const std::string& proc_root) {
  std::vector<Opener> out;
  struct stat target {};
  if (::fstat(fd, &target) != 0) return out;
  const std::string self = std::to_string(::getpid());
  (void)for_each_number(proc_root, [&](const std::string& pid) {
    if (pid == self) return;
    const std::string proc_dir = proc_root + "/" + pid;
    bool opens = false;
    const bool readable = for_each_number(proc_dir + "/fd", [&](const std::string& n) {
      struct stat st {};
      opens = opens || (::stat((proc_dir + "/fd/" + n).c_str(), &st) == 0 &&
                        st.st_dev == target.st_dev && st.st_ino == target.st_ino);
    });
    if (!readable) {
      // Gone meanwhile, or a zombie: it holds nothing. Otherwise it might.
      struct stat st {};
      if (::stat(proc_dir.c_str(), &st) != 0 || state_of(proc_dir + "/stat") == 'Z') return;
      out.push_back({std::stoi(pid), false});
      return;
    }
    if (opens) out.push_back({std::stoi(pid), all_stopped(proc_dir)});
  });
  return out;
}

}  // namespace zarn::sys
