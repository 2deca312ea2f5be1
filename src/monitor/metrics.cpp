/*
 * Samples the managed core's CPU share, memory and traffic from a /proc tree and the core's
 * controller, and shapes the sample into the metrics reply. collect_system_metrics finds the
 * core's pid once, then reads CPU counters, memory and traffic. CPU share and speeds are
 * differences against the previous readings kept in MonitorState, each guarded by its own mutex,
 * so the first request for a new pid or a new traffic source reports 0. The controller is reached
 * only through the ControllerGet callback, whose streamed chunks read_memory_inuse consumes line
 * by line and read_connection_totals feeds to a SAX parser. system_metrics_json and the format
 * helpers turn the result into JSON and display text.
 */
#include "monitor/metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "monitor/proc_scan.hpp"
#include "sys/files.hpp"
#include "text/utf8.hpp"

namespace zarn::monitor {

namespace {

using Clock = std::chrono::steady_clock;

// Time allowed for the streamed /memory reply; only kMemoryReadBytes of it are kept, enough for
// its first lines.
constexpr std::chrono::milliseconds kMemoryReadLimit{3000};
constexpr std::size_t kMemoryReadBytes = 4096;
constexpr std::chrono::milliseconds kControllerLimit{2000};
// Bytes kept from /connections before the read is cut; a cut reply is parsed only up to its
// settled part.
constexpr std::size_t kControllerReplyCap = 8u << 20;
// Totals come first in the controller's reply; the early look only needs
// the reply's beginning.
constexpr std::size_t kEarlyLookBytes = 64 * 1024;

// Cap handed to every read_small call on /proc files; a failed read gives nullopt.
constexpr std::size_t kProcReadCap = 1u << 20;

std::optional<std::string> read_small(const std::string& path) {
  auto r = sys::read_file(path, kProcReadCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Splits on spaces and tabs and drops empty runs: "  a\tb " gives {"a", "b"}. The views point into
// `line`, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts only a whole run of digits: an empty string, a trailing character such as "12kB", a sign
// or a value past 2^64-1 gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The same rule for 32-bit pids, so "4294967296" is out of range and gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Rounds to one decimal: 12.34 gives 12.3, and 99.96 gives 100.0.
float round_one_decimal(float v) { return std::round(v * 10.0f) / 10.0f; }

// The shortest decimal that reads back as the same float, as a double, so
// the JSON writer prints "12.3" rather than 12.300000190734863.
double shortest_float(float v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// The system-wide tick sum from /proc/stat's first line and the number of per-CPU lines.
struct CpuCounters {
  std::uint32_t cores = 0;
  std::uint64_t total_ticks = 0;
};

// Fallback when /proc/stat lists no cpuN lines; a failing sysconf (-1) still yields 1, so the
// share is never multiplied by 0.
std::uint32_t available_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

CpuCounters read_cpu_counters(const std::string& proc_root) {
  CpuCounters c;
  const auto stat = read_small(proc_root + "/stat");
  if (stat) {
    const auto ls = text::lines(*stat);
    if (!ls.empty()) {
      // The first line is the aggregate "cpu" line. Every number after its label is summed, idle
      // included, so total_ticks covers all CPUs; an unparsable field counts as 0.
      const auto f = fields(ls.front());
      for (std::size_t i = 1; i < f.size(); ++i) c.total_ticks += parse_u64(f[i]).value_or(0);
    }
    for (std::string_view l : ls) {
      // Per-CPU lines are "cpu0", "cpu1" and so on; the aggregate line is excluded by the blank
      // after "cpu".
      if (l.substr(0, 3) == "cpu" && l.substr(0, 4) != "cpu ") ++c.cores;
    }
  }
  if (c.cores == 0) c.cores = available_cpus();
  return c;
}

std::optional<std::uint64_t> read_process_ticks(const std::string& proc_root, std::uint32_t pid) {
  const auto stat = read_small(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may itself hold ')' or blanks, so fields are taken only after
  // the last ')'.
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(paren + 1);
  std::vector<std::string_view> f;
  for (std::string_view l : text::lines(rest)) {
    for (auto x : fields(l)) f.push_back(x);
  }
  // After the ')' the first field is the state, which is field 3 of the line, so utime and stime
  // (fields 14 and 15) sit at indexes 11 and 12.
  if (f.size() < 13) return std::nullopt;
  const auto utime = parse_u64(f[11]);
  const auto stime = parse_u64(f[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

// The kB value of the first line starting with `key` that has two fields.
std::optional<std::uint64_t> kb_line(std::string_view text, std::string_view key, bool exact_first_field) {
  for (std::string_view l : text::lines(text)) {
    const auto f = fields(l);
    // exact_first_field demands the key as a whole first field ("MemTotal:"); otherwise a line
    // prefix is enough, as for "VmRSS:". A matching line whose value won't parse gives 0, not
    // nullopt.
    if (exact_first_field) {
      if (f.size() < 2 || f[0] != key) continue;
    } else {
      if (l.substr(0, key.size()) != key || f.size() < 2) continue;
    }
    return parse_u64(f[1]).value_or(0);
  }
  return std::nullopt;
}

// Tries in order: the managed core by its pid file, then by a /proc listing, then the other pid
// files with the looser Mihomo test, then any listed Mihomo. The listing is made at most once and
// reused across these steps.
std::optional<std::uint32_t> core_pid(const MetricsSources& src) {
  // The managed core first: its pid file alone is enough when it checks out.
  const std::string managed_file = src.pid_dir + "/zarn-helper-core.pid";
  std::vector<ProcessEntry> listing;
  bool listed = false;
  // An empty listing limits this first check to the pid file's own pid, which spares a full /proc
  // scan when that pid passes.
  std::vector<std::string> managed = find_core_pid(src.proc_root, managed_file, {});
  if (managed.empty()) {
    listing = list_processes(src.proc_root);
    listed = true;
    managed = find_core_pid(src.proc_root, managed_file, listing);
  }
  if (!managed.empty()) {
    if (auto p = parse_u32(managed.front())) return p;
  }
  // A pid from these files counts only when its command line names Mihomo and the process is no
  // zombie.
  for (const char* name : {"zarn-helper-core.pid", "mihomo.pid", "openclash.pid"}) {
    const auto raw = sys::read_file(src.pid_dir + "/" + name, 4096);
    if (!raw) continue;
    const auto p = parse_u32(text::trim(*raw));
    if (p && is_core_process(src.proc_root, std::to_string(*p))) return p;
  }
  if (!listed) listing = list_processes(src.proc_root);
  for (const auto& entry : listing) {
    const auto p = parse_u32(entry.pid);
    if (p && is_core_process(src.proc_root, entry)) return p;
  }
  return std::nullopt;
}

// Percent of a single core, capped at 100. dp/dt is the core's part of all system ticks, and
// multiplying by cores rescales it to one core. Example: 4 cores, dt 400, dp 50 gives 50/400*100*4
// = 50.0.
float cpu_share(MonitorState& state, std::optional<std::uint32_t> pid, const std::string& proc_root,
                const CpuCounters& counters) {
  // The ticks are read before the lock is taken, so the mutex covers only the comparison and the
  // store.
  const std::optional<std::uint64_t> ticks = pid ? read_process_ticks(proc_root, *pid) : std::nullopt;
  std::lock_guard lock(state.cpu_mu);
  // With no pid or an unreadable stat the baseline is dropped, so the next reading starts afresh
  // and reports 0.
  if (!ticks) {
    state.cpu_sample.reset();
    return 0.0f;
  }
  float cpu = 0.0f;
  const auto& prev = state.cpu_sample;
  // A share needs a baseline of the same pid and a system tick sum that grew; otherwise 0 is
  // returned and only the new baseline is kept. Process ticks that went backwards count as 0 used.
  if (prev && prev->pid == *pid && prev->total_ticks < counters.total_ticks) {
    const std::uint64_t dp = *ticks > prev->process_ticks ? *ticks - prev->process_ticks : 0;
    const std::uint64_t dt = counters.total_ticks - prev->total_ticks;
    cpu = static_cast<float>(dp) / static_cast<float>(dt) * 100.0f * static_cast<float>(counters.cores);
    if (cpu > 100.0f) cpu = 100.0f;
    cpu = round_one_decimal(cpu);
  }
  state.cpu_sample = CpuSample{*pid, *ticks, counters.total_ticks};
  return cpu;
}

struct Traffic {
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  TrafficSource source = TrafficSource::kController;
};

// The counters of the core's TUN interface; nothing when it has none.
std::optional<Traffic> interface_traffic(const std::string& proc_root) {
  Traffic t;
  t.source = TrafficSource::kInterface;
  const auto dev = read_small(proc_root + "/net/dev");
  if (!dev) return std::nullopt;
  for (std::string_view l : text::lines(*dev)) {
    const std::string_view trimmed = text::trim(l);
    // Only the utun and tun0 lines count, and the first one found wins.
    if (trimmed.substr(0, 5) != "utun:" && trimmed.substr(0, 5) != "tun0:") continue;
    // "tun0:123" has no blank after the colon when the counter is wide.
    std::string spaced(trimmed);
    spaced.insert(spaced.find(':') + 1, " ");
    // Once the blank is inserted, f[0] is the interface label, f[1] the received bytes and f[9]
    // the sent bytes, following /proc/net/dev's column order.
    const auto f = fields(spaced);
    if (f.size() < 10) continue;
    t.rx = parse_u64(f[1]).value_or(0);
    t.tx = parse_u64(f[9]).value_or(0);
    return t;
  }
  return std::nullopt;
}

// Collects "uploadTotal" and "downloadTotal" at the top level and stops as
// soon as both are known.
struct TotalsSax : nlohmann::json_sax<json::Json> {
  // Depth 1 means inside the top-level object; keys deeper down are ignored.
  int depth = 0;
  int pending = 0;  // 1: next value is uploadTotal, 2: downloadTotal
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  bool seen_up = false;
  bool seen_down = false;
  bool error = false;

  // Called for every scalar. It fills the awaited total, or nullopt when the value isn't a
  // non-negative integer, which marks the key seen but empty, and it clears `pending`. Returning
  // false stops the parser once both keys have appeared.
  bool value(std::optional<std::uint64_t> v) {
    if (depth == 1 && pending == 1) {
      upload = v;
      seen_up = true;
    } else if (depth == 1 && pending == 2) {
      download = v;
      seen_down = true;
    }
    pending = 0;
    return !(seen_up && seen_down);
  }
  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override {
    return value(v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  // An object or array given as the value of a wanted key clears `pending`, so that key stays
  // unseen.
  bool start_object(std::size_t) override {
    if (depth == 1) pending = 0;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) pending = k == "uploadTotal" ? 1 : k == "downloadTotal" ? 2 : 0;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1) pending = 0;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // A syntax error, including a reply cut inside a text, stops the parse; totals found before it
  // stay in the fields.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    error = true;
    return false;
  }
  bool complete() const { return seen_up && seen_down; }
};

}  // namespace

// Keeps at most kMemoryReadBytes of the stream and parses each complete line as it arrives; the
// first non-zero inuse ends the read. A last line with no newline is parsed after the read. Gives
// 0 with no controller or when no line had an unsigned inuse.
std::uint64_t read_memory_inuse(const ControllerGet& controller) {
  if (!controller) return 0;
  std::string buf;
  std::uint64_t inuse = 0;
  std::size_t scanned = 0;
  const auto take_line = [&](std::string_view line) {
    static constexpr std::string_view kInuse[] = {"/inuse"};
    const auto doc = json::parse_reply(line, json::Keep{kInuse, 2});
    if (!doc.ok() || !doc->value.is_object()) return;
    const json::Json& v = doc->value;
    const auto it = v.find("inuse");
    if (it != v.end() && it->is_number_unsigned()) inuse = it->get<std::uint64_t>();
  };
  const auto sink = [&](std::string_view chunk) {
    // Bytes past the cap are dropped; returning false once the buffer is full stops the stream.
    const std::size_t room = kMemoryReadBytes - buf.size();
    buf.append(chunk.substr(0, room));
    std::size_t nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      take_line(std::string_view(buf).substr(scanned, nl - scanned));
      // `scanned` marks where the first unparsed line begins, so a line split across chunks is
      // parsed once, when it is complete.
      scanned = nl + 1;
      if (inuse > 0) return false;
    }
    return buf.size() < kMemoryReadBytes;
  };
  (void)controller("/memory", kMemoryReadLimit, sink);
  if (inuse == 0 && scanned < buf.size()) take_line(std::string_view(buf).substr(scanned));
  return inuse;
}

// The reply read so far without a number it may end inside: a chunk that
// stops at "12" of 12345 must not give 12, so a number counts only once a
// character follows it. (Cutting a run of such characters inside a text or
// a key is harmless: it only ends the look there.)
std::string_view settled(std::string_view read) {
  // Example: a buffer ending in "uploadTotal":12 loses the 12, so the total stays unseen until
  // more of the reply arrives.
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  while (!read.empty() && in_number(read.back())) read.remove_suffix(1);
  return read;
}

// While the reply is still within kEarlyLookBytes, each chunk re-parses the whole settled prefix
// and stops the transfer once both totals are in. Past that size, the body is parsed once after
// the read.
std::optional<ConnectionTotals> read_connection_totals(const ControllerGet& controller) {
  if (!controller) return std::nullopt;
  std::string buf;
  bool done = false;
  bool cut = false;  // the reply was cut at the cap
  TotalsSax found;
  const auto sink = [&](std::string_view chunk) {
    // A chunk that would pass the cap is trimmed to fit and ends the read; the kept prefix is then
    // parsed only up to its settled part.
    if (chunk.size() > kControllerReplyCap - buf.size()) {
      buf.append(chunk.substr(0, kControllerReplyCap - buf.size()));
      cut = true;
      return false;
    }
    buf.append(chunk);
    if (buf.size() <= kEarlyLookBytes) {
      TotalsSax look;
      json::Json::sax_parse(settled(buf), &look);
      if (look.complete()) {
        found = look;
        done = true;
        return false;
      }
    }
    return true;
  };
  const auto got = controller("/connections", kControllerLimit, sink);
  // A finished early look is returned whatever the transport reported.
  if (!done) {
    if (!got) return std::nullopt;
    json::Json::sax_parse(cut ? settled(buf) : std::string_view(buf), &found);
    // A parse error is fatal only while a total is still unseen, so a reply cut after both totals
    // still yields them. A total seen with a non-integer value reads as 0.
    if (found.error && !found.complete()) return std::nullopt;
  }
  return ConnectionTotals{found.upload.value_or(0), found.download.value_or(0)};
}

SystemMetrics collect_system_metrics(MonitorState& state, const MetricsSources& src) {
  SystemMetrics m;
  const std::optional<std::uint32_t> pid = core_pid(src);
  const CpuCounters counters = read_cpu_counters(src.proc_root);
  m.cpu_cores = counters.cores;
  m.cpu_percent = cpu_share(state, pid, src.proc_root, counters);

  if (const auto meminfo = read_small(src.proc_root + "/meminfo")) {
    // kB to MiB, truncated: 2,048,000 kB gives 2000.
    m.mem_total_mb = kb_line(*meminfo, "MemTotal:", true).value_or(0) / 1024;
  }
  if (pid) {
    if (const auto status = read_small(src.proc_root + "/" + std::to_string(*pid) + "/status")) {
      const std::uint64_t kb = kb_line(*status, "VmRSS:", false).value_or(0);
      // VmRSS kB rounded to the nearest MiB: 1536 kB gives (1536 + 512) / 1024 = 2. The guard only
      // keeps the addition from wrapping near 2^64.
      m.mem_used_mb = kb > std::numeric_limits<std::uint64_t>::max() - 512 ? kb / 1024 : (kb + 512) / 1024;
    }
    // A zero RSS, from an unreadable status or a 0 kB line, falls back to the controller's inuse
    // bytes, truncated to MiB by >> 20.
    if (m.mem_used_mb == 0) m.mem_used_mb = read_memory_inuse(src.controller) >> 20;
  }
  if (m.mem_total_mb > 0) {
    // Example: 50 MiB of 200 MiB gives 25.0.
    m.mem_percent = round_one_decimal(static_cast<float>(m.mem_used_mb) /
                                      static_cast<float>(m.mem_total_mb) * 100.0f);
  }

  // Without a core the traffic baseline is dropped and every traffic field stays 0.
  if (!pid) {
    std::lock_guard lock(state.net_mu);
    state.net_sample.reset();
  } else {
    // The controller's totals; when they are missing or both 0, the TUN
    // interface's counters; a controller that answered 0 with no TUN
    // interface around is still the source (a core that moved nothing yet).
    std::optional<Traffic> t;
    const auto totals = read_connection_totals(src.controller);
    if (totals && (totals->upload != 0 || totals->download != 0)) {
      t = Traffic{totals->upload, totals->download, TrafficSource::kController};
    } else if (auto tun = interface_traffic(src.proc_root)) {
      t = tun;
    } else if (totals) {
      t = Traffic{0, 0, TrafficSource::kController};
    }
    if (t) {
      m.net_total_tx = t->tx;
      m.net_total_rx = t->rx;
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(state.net_mu);
    const auto& prev = state.net_sample;
    if (!t) {
      state.net_sample.reset();  // no reading at all: the next one starts afresh
    } else if (prev && prev->source == t->source) {
      const double elapsed = std::chrono::duration<double>(now - prev->taken_at).count();
      // Readings under 50 ms apart, or a total that went down, leave the speeds at 0 while the
      // baseline is still replaced. Example: tx going from 1,000,000 to 1,500,000 over 2.0 s gives
      // 250,000 B/s.
      if (elapsed > 0.05 && t->tx >= prev->tx_total && t->rx >= prev->rx_total) {
        const auto speed = [&](std::uint64_t now_total, std::uint64_t prev_total) {
          const double v = static_cast<double>(now_total - prev_total) / elapsed;
          // This also catches NaN.
          if (!(v > 0)) return std::uint64_t{0};
          // The literal rounds to 2^64 as a double; any value at or above it would overflow the
          // cast, so it maps to the uint64 maximum.
          if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
          return static_cast<std::uint64_t>(v);
        };
        m.net_up_speed = speed(t->tx, prev->tx_total);
        m.net_down_speed = speed(t->rx, prev->rx_total);
      }
    }
    if (t) state.net_sample = NetSample{now, t->source, t->tx, t->rx};
  }

  m.net_up_speed_fmt = format_speed(m.net_up_speed);
  m.net_down_speed_fmt = format_speed(m.net_down_speed);
  m.net_total_tx_fmt = format_bytes(m.net_total_tx);
  m.net_total_rx_fmt = format_bytes(m.net_total_rx);
  return m;
}

json::OrderedJson system_metrics_json(const SystemMetrics& m) {
  json::OrderedJson o = json::OrderedJson::object();
  o["cpu_percent"] = shortest_float(m.cpu_percent);
  o["cpu_cores"] = m.cpu_cores;
  o["mem_used_mb"] = m.mem_used_mb;
  o["mem_total_mb"] = m.mem_total_mb;
  o["mem_percent"] = shortest_float(m.mem_percent);
  o["net_up_speed"] = m.net_up_speed;
  o["net_down_speed"] = m.net_down_speed;
  o["net_up_speed_fmt"] = m.net_up_speed_fmt;
  o["net_down_speed_fmt"] = m.net_down_speed_fmt;
  o["net_total_tx"] = m.net_total_tx;
  o["net_total_rx"] = m.net_total_rx;
  o["net_total_tx_fmt"] = m.net_total_tx_fmt;
  o["net_total_rx_fmt"] = m.net_total_rx_fmt;
  return o;
}

std::string format_bytes(std::uint64_t n) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  constexpr double kTiB = kGiB * 1024.0;
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < (1ull << 20)) return fmt::format("{:.1f} KB", d / kKiB);
  if (n < (1ull << 30)) return fmt::format("{:.1f} MB", d / kMiB);
  if (n < (1ull << 40)) return fmt::format("{:.2f} GB", d / kGiB);
  return fmt::format("{:.2f} TB", d / kTiB);
}

std::string format_speed(std::uint64_t n) { return format_bytes(n) + "/s"; }

}  // namespace zarn::monitor
