/*
 * Lays and removes the LAN transparent-proxy takeover by building shell scripts and running them
 * through one runner. install_transparent_proxy checks the parameters and the TUN device, takes
 * the takeover lock, removes whatever an earlier takeover left, marks the new one laid, then runs
 * the policy-routing script and the firewall script. It also writes that firewall script as an
 * include file and registers it with uci, so a firewall reload applies it again. The clean-up
 * script deletes tagged nft and iptables rules and own chains, and takeover_present looks for any
 * trace of these. Script results only reach logs; install still succeeds when a script fails.
 */
#include "proxy/takeover.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "proxy/dnsmasq.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "sys/net_state.hpp"
#include "sys/process.hpp"
#include "text/utf8.hpp"

namespace zarn::proxy {

namespace {

using config::TunMode;

// IPv4 ranges kept out of the policy table, in route order.
constexpr std::array<std::string_view, 7> kThrowCidrs = {
    "0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16"};

// IPv6 range of the TUN device.
constexpr std::string_view kTunRangeV6 = "fdfe:dcba:9876::/64";

// The chains of fw4's table that the clean-up script deletes (its list).
constexpr std::array<std::string_view, 6> kFw4OwnChains = {
    "zozidu_doriza_mangle", "zozidu_doriza_mangle6", "zozidu_doriza_nat",
    "zozidu_doriza_nat6",   "zozidu_doriza_nat_out", "zozidu_doriza_post"};

// The iptables tables the clean-up reads without iptables-save, and the two
// spellings of the tag in the names of the chains it deletes there.
constexpr std::array<std::string_view, 4> kIptablesTables = {"filter", "nat", "mangle", "raw"};
// The upper-case spelling of the chain tag; takeover_present accepts a chain name holding either
// this or kTag.
constexpr std::string_view kIptablesChainTag = "ZOZIDU_DORIZA";

// Written as the include file's second line, right after the shebang.
constexpr std::string_view kIncludeNote = "# 由插件生成：firewall reload 后重新应用透明代理规则";

// Rule text is only ever read as data. nft rules are found in the JSON
// listing (a comment may hold quotes or line breaks) and deleted by handle;
// iptables rules are split into words the way iptables-save quotes them,
// each word passed on as octal escapes that printf turns back into one
// argument of "iptables -D". Nothing from the ruleset reaches eval or an
// unquoted expansion.
constexpr std::string_view kCleanupScript = R"SH(
if command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1; then
    # JSON 列表里注释中的引号和换行都已转义，按对象找出带标记规则的 handle
    nft_json=0
    nft -j list table inet fw4 >/dev/null 2>&1 && nft_json=1
    nft_tagged_handles() {
        if [ "$nft_json" = 1 ]; then
            nft -j -a list chain inet fw4 "$1" 2>/dev/null | LC_ALL=C awk '
                { buf = buf $0 "\n" }
                END {
                    n = length(buf); depth = 0; instr = 0; esc = 0
                    for (i = 1; i <= n; i++) {
                        c = substr(buf, i, 1)
                        if (instr) {
                            if (esc) { esc = 0; s = s "\\" c }
                            else if (c == "\\") esc = 1
                            else if (c == "\"") {
                                instr = 0
                                if (depth >= 4 && index(s, "zozidu_doriza")) tagged = 1
                                last = s
                            } else s = s c
                            continue
                        }
                        if (c == "\"") { instr = 1; s = ""; continue }
                        if (c == ":") {
                            if (depth == 3) kind = last
                            key = (depth == 4) ? last : ""
                            continue
                        }
                        if (c == "{" || c == "[") {
                            depth++
                            if (depth == 3) { kind = ""; tagged = 0; handle = "" }
                            continue
                        }
                        if (c == "}" || c == "]") {
                            if (depth == 3 && kind == "rule" && tagged && handle != "") print handle
                            depth--; key = ""
                            continue
                        }
                        if (c == ",") { key = ""; continue }
                        if (depth == 4 && key == "handle" && c ~ /[0-9]/) handle = handle c
                    }
                }'
        else
            # 无 JSON 支持：只认整行完整的规则
            nft -a list chain inet fw4 "$1" 2>/dev/null |
                awk '/zozidu_doriza/ && $(NF-1) == "handle" && $NF ~ /^[0-9]+$/ { print $NF }'
        fi
    }
    for chain in input forward dstnat srcnat mangle_prerouting mangle_output input_wan; do
        for h in $(nft_tagged_handles "$chain"); do
            nft delete rule inet fw4 "$chain" handle "$h" 2>/dev/null
        done
    done
    # 链内仍有规则时 nft 拒绝删除，必须先清空；挂在 hook 上的自有链不删会继续生效
    # 与 kFw4OwnChains 一致
    for chain in zozidu_doriza_mangle zozidu_doriza_mangle6 zozidu_doriza_nat zozidu_doriza_nat6 zozidu_doriza_nat_out zozidu_doriza_post; do
        nft flush chain inet fw4 "$chain" 2>/dev/null
        nft delete chain inet fw4 "$chain" 2>/dev/null
    done
fi

if command -v iptables >/dev/null 2>&1; then
    # 规则集：有 iptables-save 用它，否则逐表读 iptables -S（同样的引号规则）
    ipt_dump() {
        if command -v "$1-save" >/dev/null 2>&1; then
            "$1-save" 2>/dev/null
        else
            for table in filter nat mangle raw; do
                echo "*$table"
                "$1" -t "$table" -S 2>/dev/null
            done
        fi
    }
    # 按 iptables-save 的引号规则切词（双引号内 \ 转义，可跨行），每个词编码成八进制转义
    # 输出 "R 表 链 参数…"（要删的规则）和 "C 表 链"（自有链）
    # legacy=1 时一并删除旧版本留下的无标记 nat 规则（DNS 转 1053、fake-IP 重定向）
    ipt_tagged() {
        ipt_dump "$1" | LC_ALL=C awk -v legacy="$2" '
            BEGIN { for (k = 1; k < 256; k++) ord[sprintf("%c", k)] = k }
            function enc(w,   out, k, c) {
                out = "x"
                for (k = 1; k <= length(w); k++) {
                    c = substr(w, k, 1)
                    if (c ~ /[A-Za-z0-9_.\/:=,+-]/) out = out c
                    else out = out sprintf("\\0%03o", ord[c])
                }
                return out
            }
            function own(name) { return name ~ /zozidu_doriza|ZOZIDU_DORIZA/ }
            function rule(   line, k, tagged) {
                if (nw < 2 || own(w[2])) return
                line = w[1]
                tagged = 0
                for (k = 2; k <= nw; k++) { line = line " " w[k]; if (own(w[k])) tagged = 1 }
                if (!tagged && legacy && table == "nat" &&
                    ((w[2] == "PREROUTING" && index(line, "--to-ports 1053")) ||
                     ((w[2] == "PREROUTING" || w[2] == "OUTPUT") &&
                      index(line, "-d 198.18.0.0/16 -p tcp -j REDIRECT --to-ports 7892"))))
                    tagged = 1
                if (!tagged) return
                line = "R " enc(table)
                for (k = 2; k <= nw; k++) line = line " " enc(w[k])
                print line
            }
            {
                if (!inq) {
                    if (/^\*/) { table = substr($0, 2); next }
                    if (/^:/) { name = substr($1, 2); if (own(name)) print "C " enc(table) " " enc(name); next }
                    if (/^-N /) { if (own($2)) print "C " enc(table) " " enc($2); next }
                    if (!/^-A /) next
                    nw = 0; cur = ""; have = 0; esc = 0
                } else {
                    cur = cur "\n"
                }
                n = length($0)
                for (i = 1; i <= n; i++) {
                    c = substr($0, i, 1)
                    if (inq) {
                        if (esc) { cur = cur c; esc = 0 }
                        else if (c == "\\") esc = 1
                        else if (c == "\"") inq = 0
                        else cur = cur c
                    } else if (c == " " || c == "\t") {
                        if (have) { w[++nw] = cur; cur = ""; have = 0 }
                    } else if (c == "\"") { inq = 1; have = 1 }
                    else { cur = cur c; have = 1 }
                }
                if (inq) next
                if (have) w[++nw] = cur
                rule()
            }'
    }
    # 只把解码后的词当作参数传给 iptables，绝不交给 shell 求值（注释里可能有 $(...)）
    ipt_apply() {
        ipt="$1"; kind="$2"; op="$3"
        printf '%s\n' "$4" | while read -r k words; do
            [ "$k" = "$kind" ] || continue
            set -f
            set --
            for w in $words; do
                w=$(printf '%b.' "$w"); w=${w%.}
                set -- "$@" "${w#x}"
            done
            set +f
            table="$1"; shift
            "$ipt" -t "$table" "$op" "$@" 2>/dev/null
        done
    }
    for ipt in iptables ip6tables; do
        command -v "$ipt" >/dev/null 2>&1 || continue
        legacy=0; [ "$ipt" = iptables ] && legacy=1
        found=$(ipt_tagged "$ipt" "$legacy")
        ipt_apply "$ipt" R -D "$found"
        ipt_apply "$ipt" C -F "$found"
        ipt_apply "$ipt" C -X "$found"
    done

    # 旧版本残留：放行 utun/Meta 网卡和 7890/7893 端口的无标记规则
    for dev in utun Meta; do
        while iptables -D INPUT -i "$dev" -j ACCEPT 2>/dev/null; do :; done
        while iptables -D FORWARD -i "$dev" -j ACCEPT 2>/dev/null; do :; done
        while iptables -D FORWARD -o "$dev" -j ACCEPT 2>/dev/null; do :; done
    done
    for port in 7890 7893; do
        while iptables -D INPUT -p tcp --dport "$port" -j ACCEPT 2>/dev/null; do :; done
        while iptables -D INPUT -p udp --dport "$port" -j ACCEPT 2>/dev/null; do :; done
    done
fi
)SH";

// Every command may find nothing to delete; that is not a failure.
constexpr std::string_view kRoutingRemovalScript = R"SH(
for ipf in "" "-6"; do
    while ip $ipf rule del fwmark 0x1a3 table 0x1a3 2>/dev/null; do :; done
    while ip $ipf rule del table 0x1a3 2>/dev/null; do :; done
    ip $ipf route flush table 0x1a3 2>/dev/null || :
done
ip route del 198.18.0.0/16 dev utun 2>/dev/null || :
)SH";

}  // namespace

// Returns true only when the script exits 0 without a signal or time-out. Every failure is logged
// (error, or warning for a non-zero exit) except a guard stop. Callers in this file discard the
// result.
bool run_shell_script(std::string_view script, const std::string& shell) {
  sys::RunOptions options;
  options.timeout = kScriptTimeout;
  options.keep_fd = TakeoverLock::held_fd();
  // A clean-up's script stops before any command once a newer takeover is
  // laid; the clean-up says so itself.
  TakeoverCleanup* cleanup = TakeoverCleanup::current();
  // With no current clean-up the guard is empty and the script runs unchanged; otherwise its
  // checks come first and can end the script with kStoppedExit.
  const std::string guard = cleanup != nullptr ? cleanup->script_guard() : std::string();
  auto r = sys::run_argv({shell, "-c", guard + std::string(script)}, options);
  // kStoppedExit counts as the guard's stop only if the clean-up confirms it may not go on; then
  // false is returned with no log line. A script that exits with that code while may_go_on() is
  // still true falls through to the non-zero warning below.
  if (r && cleanup != nullptr && r->exit_code == TakeoverCleanup::kStoppedExit &&
      !r->timed_out && !cleanup->may_go_on()) {
    return false;
  }
  if (!r) {
    log::error("执行网络接管脚本失败: {}", r.error());
    return false;
  }
  if (r->timed_out) {
    log::error("执行网络接管脚本失败: 超过 {} 秒未结束，已终止", kScriptTimeout.count());
    return false;
  }
  if (r->term_signal != 0) {
    log::error("执行网络接管脚本失败: 被信号 {} 终止", r->term_signal);
    return false;
  }
  // The core of the script's stderr, decoded lossily as UTF-8 and trimmed, is the whole message
  // here; stdout is not looked at.
  if (r->exit_code != 0) {
    log::warn("网络接管脚本返回非零: {}", text::trim(text::lossy_utf8(r->err)));
    return false;
  }
  return true;
}

// The same text is also embedded in every include file, ahead of the firewall rules.
std::string firewall_cleanup_script() { return std::string(kCleanupScript); }

// The uci section named kTag is deleted and committed only when it exists, so a missing section
// costs no commit; the include path is shell-quoted, and a missing file is no error for rm -f.
std::string include_removal_script(const std::string& include_file) {
  return fmt::format(
      "if uci -q get firewall.{0} >/dev/null; then uci -q delete firewall.{0}; uci -q commit "
      "firewall; fi\nrm -f {1}",
      kTag, sys::shell_quote(include_file));
}

// Every removal command may find nothing to delete; ip rules are deleted in a loop until none is
// left.
std::string routing_removal_script() { return std::string(kRoutingRemovalScript); }

// Any mode other than kEnhanced routes the mark table through the TUN device; kEnhanced instead
// delivers marked traffic locally via lo. Example: TUN mode with IPv6 yields 14 lines (default
// route, 7 throws, fwmark rule, fake-IP rule, rp_filter, 2 IPv6 lines, IPv6 fwmark rule);
// kEnhanced with IPv6 yields 11.
std::string routing_script(const TakeoverParams& p) {
  const bool tun = p.tun_mode != TunMode::kEnhanced;
  std::string out;
  auto add = [&out](const std::string& l) { out.append(l).push_back('\n'); };

  if (tun) {
    add(fmt::format("ip route replace default dev {} table {}", kTunDevice, kMark));
  } else {
    add(fmt::format("ip route replace local 0.0.0.0/0 dev lo table {}", kMark));
  }
  // Throw routes make lookups in the mark table fail for these ranges, so that traffic falls
  // through to the later policy rules.
  for (auto cidr : kThrowCidrs) add(fmt::format("ip route replace throw {} table {}", cidr, kMark));
  // Rules are added, not replaced, so running this twice stacks duplicates; install therefore runs
  // the full removal first.
  add(fmt::format("ip rule add fwmark {0} table {0} pref 1890", kMark));
  if (tun) {
    add(fmt::format("ip rule add to {} table {} pref 1891", kFakeIpRange, kMark));
    // Reverse-path filtering is turned off on the TUN device, and the sysctl's output and errors
    // are discarded.
    add(fmt::format("sysctl -w net.ipv4.conf.{}.rp_filter=0 >/dev/null 2>&1", kTunDevice));
    if (p.enable_ipv6) {
      add(fmt::format("ip -6 route replace default dev {} table {}", kTunDevice, kMark));
      add(fmt::format("ip -6 rule add to {} table {} pref 1891", kTunRangeV6, kMark));
    }
  } else if (p.enable_ipv6) {
    add(fmt::format("ip -6 route replace local ::/0 dev lo table {}", kMark));
  }
  // Added in both modes whenever IPv6 is enabled, after the mode-specific IPv6 route.
  if (p.enable_ipv6) add(fmt::format("ip -6 rule add fwmark {0} table {0} pref 1890", kMark));
  return out;
}

// The clean-up runs before the firewall rules, so each firewall reload first deletes the tagged
// rules and chains, then lays them again, instead of stacking them.
std::string include_file_text(const TakeoverParams& p) {
  return fmt::format("#!/bin/sh\n{}\n{}{}", kIncludeNote, kCleanupScript,
                     build_firewall_script(p));
}

// The section is deleted first, so registering again replaces it. fw4 systems get
// fw4_compatible=1, others reload=1, and one commit covers all changes.
std::string include_registration_script(const std::string& include_file, bool fw4) {
  std::string out;
  auto add = [&out](const std::string& l) { out.append(l).push_back('\n'); };
  add(fmt::format("uci -q delete firewall.{}", kTag));
  add(fmt::format("uci -q set firewall.{}=include", kTag));
  add(fmt::format("uci -q set firewall.{}.type=script", kTag));
  add(fmt::format("uci -q set firewall.{}.path={}", kTag, sys::shell_quote(include_file)));
  add(fw4 ? fmt::format("uci -q set firewall.{}.fw4_compatible=1", kTag)
          : fmt::format("uci -q set firewall.{}.reload=1", kTag));
  add("uci -q commit firewall");
  return out;
}

// Three steps in order: unregister the include, clean the firewall, remove routing. may_go_on is
// checked before each, so a newer takeover laid meanwhile skips the remaining ones; a failed step
// does not stop the next.
void remove_transparent_proxy(const TakeoverPaths& paths) {
  TakeoverCleanup cleanup(paths.lock_file);
  for (const std::string& script : {include_removal_script(paths.include_file),
                                    std::string(kCleanupScript), std::string(kRoutingRemovalScript)}) {
    if (!cleanup.may_go_on()) return;
    (void)run_shell_script(script, paths.shell);
  }
}

// The TakeoverCleanup is held across both the removal and turning DNS takeover off.
void undo_lan_takeover() {
  const TakeoverCleanup cleanup;
  remove_transparent_proxy();
  set_dns_takeover(false);
}

// Any single trace suffices. A family whose policy rules cannot be listed is skipped, but a failed
// nft listing ends the search with false.
bool takeover_present(const TakeoverPaths& paths) {
  if (sys::path_exists(paths.include_file)) return true;
  for (const int family : {AF_INET, AF_INET6}) {
    if (auto rules = sys::list_policy_rules(family); rules.ok()) {
      for (const auto& r : *rules) {
        if (r.table == kMarkValue) return true;
      }
    }
  }
  auto chains = sys::list_nft_chains();
  if (!chains.ok()) return false;
  for (const auto& c : *chains) {
    if (c.family == sys::kNftInet && c.table == "fw4" &&
        std::find(kFw4OwnChains.begin(), kFw4OwnChains.end(), c.name) != kFw4OwnChains.end()) {
      return true;
    }
    // iptables chains appear in the nft listing under the IPv4 or IPv6 family and one of the four
    // classic table names; a chain counts as own if its name holds either spelling of the tag.
    const bool iptables_table =
        std::find(kIptablesTables.begin(), kIptablesTables.end(), c.table) != kIptablesTables.end();
    if ((c.family == sys::kNftIpv4 || c.family == sys::kNftIpv6) && iptables_table &&
        (c.name.find(kTag) != std::string::npos ||
         c.name.find(kIptablesChainTag) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

Result<void> install_transparent_proxy(const TakeoverParams& p, const TakeoverPaths& paths) {
  if (auto ok = check_takeover_params(p); !ok) return ok;
  // Only modes that use the TUN device need it to exist, found as a directory under net_class_dir;
  // kEnhanced skips this check.
  if (p.tun_mode != TunMode::kEnhanced &&
      !sys::path_exists(paths.net_class_dir + "/" + std::string(kTunDevice))) {
    return fail(fmt::format("TUN 网卡 {} 不存在", kTunDevice));
  }

  // The lock is held through the whole install. The removal runs before the takeover is marked
  // laid, since its own clean-up checks may_go_on before each step.
  const TakeoverLock lock(paths.lock_file);
  remove_transparent_proxy(paths);
  mark_takeover_laid(paths.lock_file);
  // The same text is run now and written as the include, so what a reload applies is exactly what
  // was just run.
  const std::string include = include_file_text(p);
  (void)run_shell_script(routing_script(p), paths.shell);
  (void)run_shell_script(include, paths.shell);

  (void)sys::create_dirs(sys::parent_dir(paths.include_file));
  // If the write fails the include is not registered, so a later firewall reload will not apply
  // the rules again; the install still reports success.
  if (auto w = sys::write_file_atomic(paths.include_file, include, 0755); !w) {
    log::warn("写入防火墙 include 失败: {}", w.error());
  } else {
    (void)run_shell_script(
        include_registration_script(paths.include_file, sys::path_exists(paths.fw4_program)),
        paths.shell);
  }

  // Logged even when the scripts above failed, since their results are not checked.
  log::info("已接管局域网流量 (模式={}, dns_hijack={}, ipv6={})",
            config::tun_mode_display(p.tun_mode), p.dns_takeover_53, p.enable_ipv6);
  return {};
}

}  // namespace zarn::proxy
