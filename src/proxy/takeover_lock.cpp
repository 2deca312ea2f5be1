#include "proxy/takeover_lock.hpp"

#include <unistd.h>

#include <atomic>

#include "sys/file_lock.hpp"
#include "sys/log.hpp"

namespace zarn::proxy {

namespace {

// This thread's hold: nested guards count up on the outer one's fd.
thread_local int t_fd = -1;
thread_local int t_depth = 0;

std::atomic<bool> g_open_failure_logged{false};

void log_wait(const std::string& path) {
  log::info("网络接管正在被另一操作修改（{} 已被锁定），等待其完成", path);
}

}  // namespace

TakeoverLock::TakeoverLock(const std::string& path, std::chrono::milliseconds wait) {
  if (t_depth++ > 0) return;
  auto r = sys::lock_file_within(path, wait, log_wait);
  if (!r.ok()) {
    if (!g_open_failure_logged.exchange(true)) {
      log::warn("无法锁定 {}: {}，网络接管的修改不与其他进程排队", path, r.error());
    }
    return;
  }
  if (r->timed_out) {
    log::warn("等待 {} 超过 {} 秒，不再等待，继续修改网络接管", path,
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return;
  }
  t_fd = r->fd;
}

TakeoverLock::~TakeoverLock() {
  if (--t_depth > 0) return;
  if (t_fd >= 0) ::close(t_fd);  // a child still running keeps its copy
  t_fd = -1;
}

int TakeoverLock::held_fd() { return t_fd; }

}  // namespace zarn::proxy
