/*
 * Drives the router's dnsmasq through uci child processes. Enabling saves the current server list
 * and four options into a JSON backup file, then points dnsmasq only at the core's DNS upstream;
 * disabling restores from that backup or, when there is none, drops only a leftover core upstream.
 * Every uci call and the dnsmasq restart run with a shared time-out, and uci children get the held
 * takeover lock descriptor. During a clean-up, TakeoverCleanup::current lets each step stop once a
 * newer takeover has been laid, so a clean-up never writes over the newer takeover's settings.
 */
#include "proxy/dnsmasq.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "sys/log.hpp"
#include "proxy/takeover.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

// The dnsmasq section and its option keys.
constexpr std::string_view kSection = "dhcp.@dnsmasq[0]";
// Where a corrupt backup is moved: next to it, this suffix appended.
constexpr std::string_view kBadSuffix = ".bad";
// The resolv file OpenWrt's dnsmasq reads by default.
constexpr std::string_view kDefaultResolvFile = "/tmp/resolv.conf.d/resolv.conf.auto";

// Full uci path of an option in the first dnsmasq section, e.g. "noresolv" gives
// "dhcp.@dnsmasq[0].noresolv".
std::string key(std::string_view option) {
  return fmt::format("{}.{}", kSection, option);
}

// "dhcp.@dnsmasq[0].option=value".
std::string assignment(std::string_view option, std::string_view value) {
  return fmt::format("{}.{}={}", kSection, option, value);
}

// The shared time-out for every child; run_uci_argv adds keep_fd on top of these options.
sys::RunOptions child_options() {
  sys::RunOptions options;
  options.timeout = kChildTimeout;
  return options;
}

// Log text for a child killed at the time-out, with the limit in seconds.
std::string timeout_cause() {
  return fmt::format("超过 {} 秒未结束，已终止", kChildTimeout.count());
}

// Runs uci with `args`; nullopt when it could not start. A uci killed at
// the time-out is logged here, naming the command.
std::optional<sys::ProcessOutput> run_uci_argv(std::vector<std::string> args,
                                               const DnsmasqPaths& paths) {
  // A clean-up changes nothing more once a newer takeover is laid.
  if (TakeoverCleanup* cleanup = TakeoverCleanup::current(); cleanup && !cleanup->may_go_on()) {
    // Reported like a uci that could not start, so uci_get returns nullopt and the void callers
    // simply do nothing.
    return std::nullopt;
  }
  // The logged command is built before the program path is put in front, e.g. {"-q","get","x"} is
  // shown as "uci -q get x".
  std::string shown = "uci";
  for (const auto& a : args) shown += " " + a;
  args.insert(args.begin(), paths.uci);
  sys::RunOptions options = child_options();
  // Hands the held takeover lock descriptor to the run as keep_fd.
  options.keep_fd = TakeoverLock::held_fd();
  auto r = sys::run_argv(args, options);
  if (!r) return std::nullopt;
  // A timed-out uci still returns its output; callers such as uci_get then judge it by success().
  if (r->timed_out) log::warn("执行 {} 失败: {}", shown, timeout_cause());
  return std::move(*r);
}

}  // namespace

// Absent options become JSON null rather than being left out, so decoding gives nullopt for them;
// server is always written as an array, possibly empty.
Result<std::string> encode_dnsmasq_backup(const DnsmasqBackup& b) {
  try {
    json::OrderedJson j = json::OrderedJson::object();
    j["server"] = b.server;
    auto opt = [](const std::optional<std::string>& v) {
      return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
    };
    j["noresolv"] = opt(b.noresolv);
    j["resolvfile"] = opt(b.resolvfile);
    j["cachesize"] = opt(b.cachesize);
    j["localuse"] = opt(b.localuse);
    return json::dump_pretty(j);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<DnsmasqBackup> decode_dnsmasq_backup(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Error{doc.error()};
  auto reader = json::ObjectReader::open(*doc, doc->value, "", "DnsmasqBackup");
  if (!reader) return Error{reader.error()};
  DnsmasqBackup b;
  if (auto r = reader->get_required("server", b.server); !r) return Error{r.error()};
  // Each of the four options goes through the same get call; the first read error ends the decode
  // with that error.
  for (auto [name, field] : {std::pair{"noresolv", &b.noresolv},
                             std::pair{"resolvfile", &b.resolvfile},
                             std::pair{"cachesize", &b.cachesize},
                             std::pair{"localuse", &b.localuse}}) {
    if (auto r = reader->get(name, *field); !r) return Error{r.error()};
  }
  return b;
}

std::optional<std::string> uci_get(std::string_view k, const DnsmasqPaths& paths) {
  auto r = run_uci_argv({"-q", "get", std::string(k)}, paths);
  if (!r || !r->success()) return std::nullopt;
  // Output is decoded lossily and trimmed, so uci's trailing line feed is dropped.
  return std::string(text::trim(text::lossy_utf8(r->out)));
}

std::vector<std::string> read_dnsmasq_servers(const DnsmasqPaths& paths) {
  std::vector<std::string> out;
  const auto value = uci_get(key("server"), paths);
  if (!value) return out;
  std::string_view rest = *value;
  // uci joins list items with single spaces; split on any white space.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t\r\n\f\v");
    out.emplace_back(rest.substr(0, end));
    // With no further white space the rest is consumed whole, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return out;
}

void run_uci(std::string_view a, std::string_view b, std::string_view c,
             const DnsmasqPaths& paths) {
  (void)run_uci_argv({std::string(a), std::string(b), std::string(c)}, paths);
}

void run_uci_args(std::vector<std::string> args, const DnsmasqPaths& paths) {
  (void)run_uci_argv(std::move(args), paths);
}

void uci_set_or_delete(std::string_view k, const std::optional<std::string>& value,
                       const DnsmasqPaths& paths) {
  if (value) {
    run_uci("-q", "set", fmt::format("{}={}", k, *value), paths);
  } else {
    run_uci("-q", "delete", k, paths);
  }
}

// The commit runs even when there is no init script; the restart is skipped when a clean-up must
// stop, and its failures are only logged.
void commit_and_restart_dnsmasq(const DnsmasqPaths& paths) {
  run_uci("-q", "commit", "dhcp", paths);
  if (!sys::path_exists(paths.init_script)) return;
  if (TakeoverCleanup* cleanup = TakeoverCleanup::current(); cleanup && !cleanup->may_go_on()) {
    return;
  }
  auto r = sys::run_argv({paths.init_script, "restart"}, child_options());
  if (!r) {
    log::error("执行 dnsmasq restart 失败: {}", r.error());
  } else if (r->timed_out) {
    log::error("执行 dnsmasq restart 失败: {}", timeout_cause());
  } else if (!r->success()) {
    log::error("dnsmasq 重启失败: {}", text::lossy_utf8(r->err));
  } else {
    log::info("dnsmasq 已重启");
  }
}

namespace {

// Saves the options dnsmasq has now; false (logged) when the takeover must
// not go on.
bool write_backup(const DnsmasqPaths& paths) {
  // The core's own upstream is filtered out so a leftover from an earlier takeover is never saved
  // as one of the user's servers.
  DnsmasqBackup b;
  for (auto& s : read_dnsmasq_servers(paths)) {
    if (s != kCoreDnsUpstream) b.server.push_back(std::move(s));
  }
  b.noresolv = uci_get(key("noresolv"), paths);
  b.resolvfile = uci_get(key("resolvfile"), paths);
  b.cachesize = uci_get(key("cachesize"), paths);
  b.localuse = uci_get(key("localuse"), paths);

  auto text = encode_dnsmasq_backup(b);
  if (!text) {
    log::error("序列化 dnsmasq 备份失败，放弃接管 DNS: {}", text.error());
    return false;
  }
  (void)sys::create_dirs(std::filesystem::path(paths.backup_file).parent_path().string());
  // Atomic: while the takeover is on, this file is the only copy of the
  // user's DNS servers.
  if (auto w = sys::write_file_atomic(paths.backup_file, *text, 0600); !w) {
    log::error("备份 dnsmasq 配置失败，放弃接管 DNS: {}", w.error());
    return false;
  }
  return true;
}

// No backup: only drop the core's upstream that an older version left.
void remove_legacy_upstream(const DnsmasqPaths& paths) {
  // Nothing changes unless the core's upstream is in the list.
  const auto servers = read_dnsmasq_servers(paths);
  bool found = false;
  for (const auto& s : servers) found = found || s == kCoreDnsUpstream;
  if (!found) return;
  log::info("移除旧版本遗留的 dnsmasq 上游 {}", kCoreDnsUpstream);
  run_uci("-q", "del_list", assignment("server", kCoreDnsUpstream), paths);
  // The core's upstream was the only server: noresolv is cleared and the default resolv file set
  // back so dnsmasq has upstreams again.
  if (servers.size() == 1) {
    run_uci("-q", "set", assignment("noresolv", "0"), paths);
    run_uci("-q", "set", assignment("resolvfile", kDefaultResolvFile), paths);
  }
  commit_and_restart_dnsmasq(paths);
}

void restore_backup(const std::string& text, const DnsmasqPaths& paths, TakeoverCleanup& cleanup) {
  auto decoded = decode_dnsmasq_backup(text);
  // An undecodable backup is applied as an empty DnsmasqBackup: the server list and all four
  // options are deleted.
  const DnsmasqBackup b = decoded ? *decoded : DnsmasqBackup{};

  log::info("按备份还原 dnsmasq 配置");
  // The whole list is dropped and re-added item by item, which also removes the core's upstream.
  run_uci("-q", "delete", key("server"), paths);
  for (const auto& s : b.server) run_uci("-q", "add_list", assignment("server", s), paths);
  uci_set_or_delete(key("noresolv"), b.noresolv, paths);
  uci_set_or_delete(key("resolvfile"), b.resolvfile, paths);
  uci_set_or_delete(key("cachesize"), b.cachesize, paths);
  uci_set_or_delete(key("localuse"), b.localuse, paths);
  commit_and_restart_dnsmasq(paths);
  // The backup is the newer takeover's once one was laid.
  if (!cleanup.may_go_on()) return;

  // Only a backup that decoded is removed.
  if (decoded) {
    std::remove(paths.backup_file.c_str());
    return;
  }
  // Kept aside, not deleted: the servers in it may exist nowhere else.
  const std::string bad = paths.backup_file + std::string(kBadSuffix);
  // When the rename fails the file stays where it is, so the next disable reads and restores from
  // it again.
  if (std::rename(paths.backup_file.c_str(), bad.c_str()) != 0) {
    log::warn("dnsmasq 备份无法解析 ({})，已按空备份还原；移走 {} 失败: {}", decoded.error(),
              paths.backup_file, sys::os_error(errno));
    return;
  }
  log::warn("dnsmasq 备份无法解析 ({})，已按空备份还原；原文件已移至 {}", decoded.error(), bad);
}

}  // namespace

// Disabling works under a TakeoverCleanup on the lock file and does nothing at all if a newer
// takeover is already laid.
void set_dns_takeover(bool enable, const DnsmasqPaths& paths) {
  if (!enable) {
    TakeoverCleanup cleanup(paths.lock_file);
    if (!cleanup.may_go_on()) return;
    auto text = sys::read_file(paths.backup_file);
    if (!text) {
      remove_legacy_upstream(paths);
    } else {
      restore_backup(*text, paths, cleanup);
    }
    return;
  }

  // Enabling holds the takeover lock for the whole change.
  const TakeoverLock lock(paths.lock_file);
  // An existing backup is kept, not rewritten, so repeated enables keep the options from before
  // the first takeover; if a first backup cannot be written dnsmasq is left untouched.
  if (!sys::path_exists(paths.backup_file) && !write_backup(paths)) return;
  // Marked laid before any uci change, so a clean-up checking may_go_on from here on leaves these
  // settings alone.
  mark_takeover_laid(paths.lock_file);
  log::info("dnsmasq 上游指向 Mihomo DNS {}", kCoreDnsUpstream);
  // With resolvfile deleted and noresolv=1, dnsmasq asks only the core; cachesize 0 turns
  // dnsmasq's own cache off.
  run_uci("-q", "delete", key("server"), paths);
  run_uci("-q", "add_list", assignment("server", kCoreDnsUpstream), paths);
  run_uci("-q", "delete", key("resolvfile"), paths);
  run_uci("-q", "set", assignment("noresolv", "1"), paths);
  run_uci("-q", "set", assignment("cachesize", "0"), paths);
  run_uci("-q", "set", assignment("localuse", "1"), paths);
  commit_and_restart_dnsmasq(paths);
}

}  // namespace zarn::proxy
