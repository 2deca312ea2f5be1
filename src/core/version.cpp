/*
 * Runs the core with "-v" and reads its answer. probe_core_version starts the binary with a time
 * limit and an output cap, turns a time-out, a signal or a non-zero exit into a reason, and keeps
 * the first line; read_core_version drops the reason. has_version_number decides whether a line
 * names a version, and normalize_version pulls out the dotted number.
 */
#include "core/version.hpp"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"

namespace zarn::core {
namespace {

// Only the first line is used; a core that prints more is cut here.
constexpr std::size_t kMaxVersionOutput = 64u * 1024u;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_v(char c) { return c == 'v' || c == 'V'; }

// At least two dots and at least three non-empty parts between them.
bool is_dotted_version(std::string_view run) {
  // Dots between empty parts count as dots but not as parts: "1..2.3" has three parts and passes,
  // "1..2" has two and fails.
  if (std::ranges::count(run, '.') < 2) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = run.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? run.size() : dot;
    if (end > start) ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 3;
}

// Names common fatal signals; any other is shown by number.
std::string signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return fmt::format("信号 {}", sig);
  }
}

}  // namespace

Result<std::string> probe_core_version(const std::string& core_path,
                                       std::chrono::milliseconds timeout) {
  // Checked first so a missing file gets its own message, not a start failure.
  if (!sys::path_exists(core_path)) return fail("核心文件不存在");
  // A bare file name is the file in the working folder, not a PATH search.
  const std::string program =
      core_path.find('/') == std::string::npos ? "./" + core_path : core_path;
  sys::RunOptions options;
  options.timeout = timeout;
  options.max_output = kMaxVersionOutput;
  auto run = sys::run_argv({program, "-v"}, options);
  if (!run) return Error{run.error()};
  // Shown in whole seconds: the default 3000 ms prints 3, and 2500 ms prints 2.
  if (run->timed_out) return fail(fmt::format("{} 秒内未输出版本信息", timeout.count() / 1000));
  if (run->term_signal != 0) return fail("运行时被 " + signal_text(run->term_signal) + " 终止");
  if (run->exit_code != 0) return fail(fmt::format("运行后以状态 {} 退出", run->exit_code));
  // The line ending is LF or CR LF; a CR with no LF after it is text.
  std::string out = text::lossy_utf8(run->out);
  if (const auto lf = out.find('\n'); lf != std::string::npos) {
    // "v1.0\r\nmore" becomes "v1.0"; output with no LF is kept whole, CRs included.
    out.resize(lf > 0 && out[lf - 1] == '\r' ? lf - 1 : lf);
  }
  return out;
}

std::optional<std::string> read_core_version(const std::string& core_path,
                                             std::chrono::milliseconds timeout) {
  auto line = probe_core_version(core_path, timeout);
  if (!line.ok()) return std::nullopt;
  return std::move(*line);
}

bool has_version_number(std::string_view line) {
  // A digit, a dot and a digit anywhere: "go1.22" matches, "v1." and ".5" do not.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '.' && is_digit(line[i - 1]) && is_digit(line[i + 1])) return true;
  }
  // Otherwise a word starting "alpha-" or "beta-" in any letter case with more after it:
  // "Alpha-e0f4" counts, a bare "alpha-" does not.
  for (const std::string_view word : text::split_white_space(line)) {
    const std::string lower = text::to_lower_ascii(word);
    for (const std::string_view stage : {"alpha-", "beta-"}) {
      if (lower.starts_with(stage) && lower.size() > stage.size()) return true;
    }
  }
  return false;
}

std::string normalize_version(std::string_view text) {
  const std::string_view s = text::trim(text);
  // Each index is tried as a start, so in "1.2 v3.4.5" the run "1.2" is rejected and "3.4.5" is
  // returned later.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t p = is_v(s[i]) ? i + 1 : i;
    if (p >= s.size() || !is_digit(s[p])) continue;
    std::size_t end = p;
    while (end < s.size() && (is_digit(s[end]) || s[end] == '.')) ++end;
    const std::string_view run = s.substr(p, end - p);
    if (is_dotted_version(run)) return std::string(run);
  }
  // Without a dotted run, leading v/V letters are dropped and the first word is kept: "v2 beta"
  // gives "2", "vv" gives "".
  std::string_view rest = s;
  while (!rest.empty() && is_v(rest.front())) rest.remove_prefix(1);
  const auto words = text::split_white_space(rest);
  return words.empty() ? std::string() : std::string(words.front());
}

}  // namespace zarn::core
