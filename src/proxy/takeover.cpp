#include "proxy/takeover.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "sys/log.hpp"
#include "sys/files.hpp"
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

constexpr std::string_view kIncludeNote = "# 由插件生成：firewall reload 后重新应用透明代理规则";

// `word` as one sh word: unchanged when it holds only safe characters,
// otherwise single-quoted.
std::string shell_quote(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:=@%+,-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// The parent folder of `path` ("/var/etc" for the include file).
std::string parent_dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The nft half is the firewall's own; the iptables half never evaluates
// ruleset text: each tagged rule goes back to iptables-restore as data.
constexpr std::string_view kCleanupScript = R"SH(
if command -v nft >/dev/null 2>&1 && nft list table inet fw4 >/dev/null 2>&1; then
    for chain in input forward dstnat srcnat mangle_prerouting mangle_output input_wan; do
        for h in $(nft -a list chain inet fw4 "$chain" 2>/dev/null | grep 'zozidu_doriza' | awk '{print $NF}'); do
            nft delete rule inet fw4 "$chain" handle "$h" 2>/dev/null
        done
    done
    # 链内仍有规则时 nft 拒绝删除，必须先清空；挂在 hook 上的自有链不删会继续生效
    for chain in zozidu_doriza_mangle zozidu_doriza_mangle6 zozidu_doriza_nat zozidu_doriza_nat6 zozidu_doriza_nat_out zozidu_doriza_post; do
        nft flush chain inet fw4 "$chain" 2>/dev/null
        nft delete chain inet fw4 "$chain" 2>/dev/null
    done
fi

if command -v iptables >/dev/null 2>&1; then
    # 规则原文只作为 iptables-restore 的输入逐条删除，绝不交给 shell 求值（注释里可能有 $(...)）
    # legacy=1 时一并删除旧版本留下的无标记 nat 规则（DNS 转 1053、fake-IP 重定向）
    del_tagged() {
        ipt="$1"; legacy="$2"
        if ! command -v "$ipt-save" >/dev/null 2>&1 || ! command -v "$ipt-restore" >/dev/null 2>&1; then
            # 无法逐条删除时至少清空自有链，让残留的跳转不再生效
            $ipt -t mangle -F ZOZIDU_DORIZA 2>/dev/null
            for chain in ZOZIDU_DORIZA_DNS ZOZIDU_DORIZA_NAT ZOZIDU_DORIZA_OUT; do
                $ipt -t nat -F "$chain" 2>/dev/null
            done
            return 0
        fi
        "$ipt-save" 2>/dev/null | awk -v legacy="$legacy" '
            /^\*/ { table = substr($0, 2); next }
            !/^-A / || $2 ~ /zozidu_doriza|ZOZIDU_DORIZA/ { next }
            /zozidu_doriza|ZOZIDU_DORIZA/ ||
            (legacy && table == "nat" && $2 == "PREROUTING" && index($0, "--to-ports 1053")) ||
            (legacy && table == "nat" && ($2 == "PREROUTING" || $2 == "OUTPUT") &&
             index($0, "-d 198.18.0.0/16 -p tcp -j REDIRECT --to-ports 7892")) {
                sub(/^-A /, "-D "); print table " " $0
            }' | while read -r table rule; do
            printf '*%s\n%s\nCOMMIT\n' "$table" "$rule" | "$ipt-restore" --noflush 2>/dev/null
        done
        for op in -F -X; do
            "$ipt-save" 2>/dev/null | awk '
                /^\*/ { table = substr($0, 2) }
                /^:/ && substr($1, 2) ~ /zozidu_doriza|ZOZIDU_DORIZA/ { print table " " substr($1, 2) }' |
            while read -r table chain; do
                "$ipt" -t "$table" "$op" "$chain" 2>/dev/null
            done
        done
    }
    del_tagged iptables 1
    if command -v ip6tables >/dev/null 2>&1; then
        del_tagged ip6tables 0
    fi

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

bool run_shell_script(std::string_view script, const std::string& shell) {
  sys::RunOptions options;
  options.timeout = kScriptTimeout;
  auto r = sys::run_argv({shell, "-c", std::string(script)}, options);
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
  if (r->exit_code != 0) {
    log::warn("网络接管脚本返回非零: {}", text::trim(text::lossy_utf8(r->err)));
    return false;
  }
  return true;
}

std::string firewall_cleanup_script() { return std::string(kCleanupScript); }

std::string include_removal_script(const std::string& include_file) {
  return fmt::format(
      "if uci -q get firewall.{0} >/dev/null; then uci -q delete firewall.{0}; uci -q commit "
      "firewall; fi\nrm -f {1}",
      kTag, shell_quote(include_file));
}

std::string routing_removal_script() { return std::string(kRoutingRemovalScript); }

std::string routing_script(const TakeoverParams& p) {
  const bool tun = p.tun_mode != TunMode::kEnhanced;
  std::string out;
  auto add = [&out](const std::string& l) { out.append(l).push_back('\n'); };

  if (tun) {
    add(fmt::format("ip route replace default dev {} table {}", kTunDevice, kMark));
  } else {
    add(fmt::format("ip route replace local 0.0.0.0/0 dev lo table {}", kMark));
  }
  for (auto cidr : kThrowCidrs) add(fmt::format("ip route replace throw {} table {}", cidr, kMark));
  add(fmt::format("ip rule add fwmark {0} table {0} pref 1890", kMark));
  if (tun) {
    add(fmt::format("ip rule add to {} table {} pref 1891", kFakeIpRange, kMark));
    add(fmt::format("sysctl -w net.ipv4.conf.{}.rp_filter=0 >/dev/null 2>&1", kTunDevice));
    if (p.enable_ipv6) {
      add(fmt::format("ip -6 route replace default dev {} table {}", kTunDevice, kMark));
      add(fmt::format("ip -6 rule add to {} table {} pref 1891", kTunRangeV6, kMark));
    }
  } else if (p.enable_ipv6) {
    add(fmt::format("ip -6 route replace local ::/0 dev lo table {}", kMark));
  }
  if (p.enable_ipv6) add(fmt::format("ip -6 rule add fwmark {0} table {0} pref 1890", kMark));
  return out;
}

std::string include_file_text(const TakeoverParams& p) {
  return fmt::format("#!/bin/sh\n{}\n{}{}", kIncludeNote, kCleanupScript,
                     build_firewall_script(p));
}

std::string include_registration_script(const std::string& include_file, bool fw4) {
  std::string out;
  auto add = [&out](const std::string& l) { out.append(l).push_back('\n'); };
  add(fmt::format("uci -q delete firewall.{}", kTag));
  add(fmt::format("uci -q set firewall.{}=include", kTag));
  add(fmt::format("uci -q set firewall.{}.type=script", kTag));
  add(fmt::format("uci -q set firewall.{}.path={}", kTag, shell_quote(include_file)));
  add(fw4 ? fmt::format("uci -q set firewall.{}.fw4_compatible=1", kTag)
          : fmt::format("uci -q set firewall.{}.reload=1", kTag));
  add("uci -q commit firewall");
  return out;
}

void remove_transparent_proxy(const TakeoverPaths& paths) {
  (void)run_shell_script(include_removal_script(paths.include_file), paths.shell);
  (void)run_shell_script(kCleanupScript, paths.shell);
  (void)run_shell_script(kRoutingRemovalScript, paths.shell);
}

Result<void> install_transparent_proxy(const TakeoverParams& p, const TakeoverPaths& paths) {
  if (auto ok = check_takeover_params(p); !ok) return ok;
  if (p.tun_mode != TunMode::kEnhanced &&
      !sys::path_exists(paths.net_class_dir + "/" + std::string(kTunDevice))) {
    return fail(fmt::format("TUN 网卡 {} 不存在", kTunDevice));
  }

  remove_transparent_proxy(paths);
  const std::string include = include_file_text(p);
  (void)run_shell_script(routing_script(p), paths.shell);
  (void)run_shell_script(include, paths.shell);

  (void)sys::create_dirs(parent_dir(paths.include_file));
  if (auto w = sys::write_file_atomic(paths.include_file, include, 0755); !w) {
    log::warn("写入防火墙 include 失败: {}", w.error());
  } else {
    (void)run_shell_script(
        include_registration_script(paths.include_file, sys::path_exists(paths.fw4_program)),
        paths.shell);
  }

  log::info("已接管局域网流量 (模式={}, dns_hijack={}, ipv6={})",
            config::tun_mode_display(p.tun_mode), p.dns_takeover_53, p.enable_ipv6);
  return {};
}

}  // namespace zarn::proxy
