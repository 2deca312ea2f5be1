"""Transparent-proxy takeover on a real kernel, inside a box.

The box gets a LAN (a network namespace behind the veth "br-lan"), a WAN
and a TUN device (the tun links "wan" and "utun", with no reader) and either a fw4-style
`inet fw4` table or an fw3-style iptables ruleset, each with rules of its own
that carry no tag. takeover_driver runs the daemon's install and removal
with the router's real paths; probe.py sends LAN traffic and reports where
each packet ended up. The dnsmasq switch and --net-restore are in
test_takeover_dns.py.
"""
import json
import os
import re

import pytest

from box.daemon import _REPO

SHARE = "/run/zarn-box"
DRIVER = SHARE + "/takeover_driver"
PROBE = SHARE + "/probe.py"
INCLUDE = "/var/etc/zarn-helper.include"


def driver_binary():
    """Host path of the test driver: $ZARN_TAKEOVER_DRIVER or build/takeover_driver."""
    return os.environ.get("ZARN_TAKEOVER_DRIVER") or os.path.join(_REPO, "build", "takeover_driver")


NETWORK = """\
set -e
sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip tuntap add wan mode tun
ip addr add 203.0.113.2/24 dev wan
ip link set wan up
ip route add default dev wan
ip tuntap add utun mode tun
ip link set utun up
ip netns add lan
ip link add br-lan type veth peer name eth0 netns lan
ip addr add 192.168.1.1/24 dev br-lan
ip link set br-lan up
ip -n lan link set lo up
ip -n lan addr add 192.168.1.2/24 dev eth0
ip -n lan link set eth0 up
ip -n lan route add default via 192.168.1.1
sysctl -qw net.ipv4.ip_forward=1
touch /etc/config/firewall
"""

# What fw4 leaves in a router's ruleset, trimmed to the chains the takeover uses.
FW4 = """\
nft -f - <<'EOF'
table inet fw4 {
    chain input {
        type filter hook input priority filter; policy accept;
        tcp dport 22 counter accept comment "ssh"
        iifname "wan" jump input_wan
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "br-lan" counter accept
    }
    chain input_wan {
        udp dport 68 counter accept comment "dhcp"
    }
    chain dstnat {
        type nat hook prerouting priority dstnat; policy accept;
        tcp dport 2222 counter redirect to :22
    }
    chain srcnat {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" counter masquerade
    }
    chain mangle_prerouting {
        type filter hook prerouting priority mangle; policy accept;
        udp dport 9 counter return
    }
    chain mangle_output {
        type route hook output priority mangle; policy accept;
        udp dport 9 counter return
    }
}
EOF
"""

# The same for fw3: every chain the takeover touches already holds a rule.
FW3 = """\
for ipt in iptables ip6tables; do
    $ipt -N zone_wan_input
    $ipt -A INPUT -i wan -j zone_wan_input
    $ipt -A INPUT -p tcp --dport 22 -m comment --comment ssh -j ACCEPT
    $ipt -A FORWARD -i br-lan -j ACCEPT
    $ipt -A zone_wan_input -p udp --dport 68 -j ACCEPT
    $ipt -t nat -A PREROUTING -p tcp --dport 2222 -j REDIRECT --to-ports 22
    $ipt -t nat -A OUTPUT -p tcp --dport 2223 -j REDIRECT --to-ports 22
    $ipt -t mangle -A PREROUTING -p udp --dport 9 -j RETURN
    $ipt -t mangle -A OUTPUT -p udp --dport 9 -j RETURN
done
iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
"""

# Runs in the box: sends each probe from the LAN and reports where it went.
PROBE_PY = r'''
import json, re, select, socket, struct, subprocess, sys

SOL_IP, SO_ORIGINAL_DST, IP_TRANSPARENT = 0, 80, 19
CASES = [("tcp", "1.2.3.4", 80), ("tcp", "10.9.9.9", 80), ("tcp", "192.168.7.7", 80),
         ("udp", "1.2.3.4", 5000), ("udp", "10.9.9.9", 5000), ("udp", "8.8.8.8", 53)]
TABLE = """table ip zarn_probe {
    chain post {
        type filter hook postrouting priority 300; policy accept;
        oifname "utun" counter comment "utun"
        oifname "wan" counter comment "wan"
    }
}"""

def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=True, **kw)

def counters():
    out = sh("nft", "list", "table", "ip", "zarn_probe").stdout
    return {name: int(n) for n, name in re.findall(r'packets (\d+) bytes \d+ comment "(\w+)"', out)}

def listener(kind, port, host="0.0.0.0", transparent=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if transparent:
        s.setsockopt(SOL_IP, IP_TRANSPARENT, 1)
    s.bind((host, port))
    if kind == "tcp":
        s.listen(8)
    return s

def probe(proto, dst, port):
    redirect = listener("tcp", 7892)
    tproxy = listener("udp", 7895, "127.0.0.1", transparent=True)
    dns = listener("udp", 53)
    before = counters()
    if proto == "tcp":
        client = (f"import socket; s = socket.socket(); s.settimeout(0.5); "
                  f"s.connect_ex(({dst!r}, {port}))")
    else:
        client = (f"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                  f".sendto(b'probe', ({dst!r}, {port}))")
    sh("ip", "netns", "exec", "lan", "python3", "-c", client, timeout=20)
    # Forwarding may finish after the client is gone: wait until the packet
    # shows up somewhere, for at most a second.
    for _ in range(50):
        ready, _, _ = select.select([redirect, tproxy, dns], [], [], 0.02)
        after = counters()
        if ready or after != before:
            break
    seen = []
    if redirect in ready:
        conn, _ = redirect.accept()
        raw = conn.getsockopt(SOL_IP, SO_ORIGINAL_DST, 16)
        orig_port, orig_ip = struct.unpack("!2xH4s8x", raw)
        seen.append(f"redirect {socket.inet_ntoa(orig_ip)}:{orig_port}")
        conn.close()
    if tproxy in ready:
        tproxy.recvfrom(64)
        seen.append("tproxy")
    if dns in ready:
        dns.recvfrom(64)
        seen.append("dns")
    seen += [dev for dev in ("utun", "wan") if after[dev] > before[dev]]
    for s in (redirect, tproxy, dns):
        s.close()
    return " + ".join(seen) or "nowhere"

sh("nft", "-f", "-", input=TABLE)
try:
    print(json.dumps({f"{p} {d}:{n}": probe(p, d, n) for p, d, n in CASES}))
finally:
    sh("nft", "delete", "table", "ip", "zarn_probe")
'''

UNTOUCHED = {"tcp 1.2.3.4:80": "wan", "tcp 10.9.9.9:80": "wan", "tcp 192.168.7.7:80": "wan",
             "udp 1.2.3.4:5000": "wan", "udp 10.9.9.9:5000": "wan", "udp 8.8.8.8:53": "wan"}


def expected_paths(mode, dns):
    """Where each probe goes while the takeover is on."""
    want = dict(UNTOUCHED)  # private destinations keep their normal route
    if mode == "enhanced":
        want["tcp 1.2.3.4:80"] = "redirect 1.2.3.4:80"
        want["udp 1.2.3.4:5000"] = want["udp 8.8.8.8:53"] = "tproxy"
    else:
        want["tcp 1.2.3.4:80"] = "utun" if mode == "tun" else "redirect 1.2.3.4:80"
        want["udp 1.2.3.4:5000"] = "utun"
        want["udp 8.8.8.8:53"] = "dns" if dns else "utun"
    return want


class Router:
    """A box set up as a router with either firewall stack."""

    def __init__(self, box, stack):
        self.box, self.stack = box, stack
        self.sh(NETWORK + (FW4 if stack == "nft" else FW3))
        with open(box.share("probe.py"), "w") as f:
            f.write(PROBE_PY)
        if not os.access(driver_binary(), os.X_OK):
            pytest.fail(f"takeover driver not built: {driver_binary()} (set ZARN_TAKEOVER_DRIVER)")
        with open(driver_binary(), "rb") as src, open(box.share("takeover_driver"), "wb") as dst:
            dst.write(src.read())
        os.chmod(box.share("takeover_driver"), 0o755)

    def sh(self, script):
        r = self.box.run(["sh", "-c", script])
        assert r.returncode == 0, f"{script}\n{r.stdout}{r.stderr}"
        return r.stdout

    def driver(self, *args, status=0):
        """Runs the driver; its log must hold no WARN or ERROR line."""
        r = self.box.run([DRIVER, *args], env={"NO_COLOR": "1"})
        assert r.returncode == status, r.stdout + r.stderr
        bad = [line for line in r.stdout.splitlines() if re.search(r"Z +(WARN|ERROR) ", line)]
        assert not bad, r.stdout
        return r

    def state(self):
        """Firewall and routing, without counters or handles."""
        return self.sh("nft -s list ruleset; echo; ip rule; ip -6 rule; "
                       "ip route show table all; ip -6 route show table all")

    def tagged(self):
        """Every line of the ruleset that carries the tag, in any case."""
        return [line for line in self.sh("nft list ruleset").splitlines()
                if "zozidu_doriza" in line.lower()]

    def probe(self):
        return json.loads(self.sh(f"python3 {PROBE}"))


@pytest.fixture
def make_router(make_box):
    def make(stack):
        return Router(make_box(fw4=stack == "nft"), stack)
    return make


VARIANTS = [(stack, mode, ipv6, dns) for stack in ("nft", "iptables")
            for mode in ("enhanced", "tun", "mixed") for ipv6 in (False, True) for dns in (False, True)]


@pytest.mark.parametrize("stack, mode, ipv6, dns", VARIANTS,
                         ids=[f"{s}-{m}{'-ipv6' if v6 else ''}{'-dns' if d else ''}"
                              for s, m, v6, d in VARIANTS])
def test_install_steers_lan_traffic_and_removal_restores_everything(make_router, stack, mode, ipv6, dns):
    r = make_router(stack)
    before = r.state()

    args = ("install", mode, "7893", "1" if ipv6 else "0", "1" if dns else "0")
    r.driver(*args)
    installed = r.state()
    assert r.probe() == expected_paths(mode, dns)

    ruleset = r.sh("nft list ruleset")
    if stack == "nft":
        own = {"zozidu_doriza_mangle"} | ({"zozidu_doriza_nat"} if mode != "tun" else set())
        if ipv6:
            own |= {c + "6" for c in own}
        if mode == "enhanced":
            own.add("zozidu_doriza_nat_out")
    else:
        own = {"ZOZIDU_DORIZA"} | ({"ZOZIDU_DORIZA_NAT"} if mode != "tun" else set())
        own |= {"ZOZIDU_DORIZA_OUT"} if mode == "enhanced" else set()
        own |= {"ZOZIDU_DORIZA_DNS"} if dns else set()
    chains = set(re.findall(r"chain ((?i:zozidu_doriza)\w*) \{", ruleset))
    assert chains == own
    assert bool(re.search(r"dport 53 .*redirect to :53", ruleset)) == dns

    rules = r.sh("ip rule; ip -6 rule")
    assert "1890:\tfrom all fwmark 0x1a3 lookup 419" in rules
    assert ("1891:\tfrom all to 198.18.0.0/16 lookup 419" in rules) == (mode != "enhanced")
    assert rules.count("fwmark 0x1a3") == (2 if ipv6 else 1)
    assert r.box.read_text(INCLUDE).startswith("#!/bin/sh\n")
    uci = r.sh("uci show firewall.zozidu_doriza")
    assert "firewall.zozidu_doriza.path='/var/etc/zarn-helper.include'" in uci
    assert ("fw4_compatible='1'" in uci) == (stack == "nft")
    assert ("reload='1'" in uci) == (stack == "iptables")

    # Installing again replaces the first set instead of adding a second.
    r.driver(*args)
    assert r.state() == installed
    # So does the include, which the firewall re-runs after every reload.
    r.sh(f"sh {INCLUDE}")
    assert r.state() == installed

    r.driver("remove")
    assert r.state() == before
    assert r.tagged() == []
    assert not r.box.exists(INCLUDE)
    assert r.sh("uci -q get firewall.zozidu_doriza || echo absent") == "absent\n"


GUARDED = [1053, 7890, 7891, 7892, 7895, 19090]


@pytest.mark.parametrize("stack", ["nft", "iptables"])
@pytest.mark.parametrize("lan_port", [0, 7893])
def test_wan_guard_rejects_the_cores_ports_and_the_mixed_port_when_there_is_one(
        make_router, stack, lan_port):
    """A LAN port of 0 is no mixed listener: the guard has no port of its
    own to reject, and both stacks take the rest."""
    r = make_router(stack)
    r.driver("install", "enhanced", str(lan_port), "1", "0")
    want = sorted(GUARDED + ([lan_port] if lan_port else []))
    if stack == "nft":
        chain = r.sh("nft list chain inet fw4 input_wan")
        guard = re.search(r"th dport \{ ([0-9, ]+) \} counter .*reject", chain)
        assert guard, chain
        assert [int(p) for p in guard.group(1).split(", ")] == want
    else:
        for ipt in ("iptables", "ip6tables"):
            rules = r.sh(f"{ipt} -S zone_wan_input")
            for proto in ("tcp", "udp"):
                ports = sorted(int(p) for p in re.findall(
                    rf"-p {proto} -m {proto} --dport (\d+) .*zozidu_doriza.* -j REJECT", rules))
                assert ports == want, (ipt, proto, rules)
    assert r.probe() == expected_paths("enhanced", False)
    r.driver("remove")
    assert r.tagged() == []


def test_probe_sees_the_normal_route_without_a_takeover(make_router):
    assert make_router("nft").probe() == UNTOUCHED


@pytest.mark.parametrize("stack", ["nft", "iptables"])
def test_removal_with_nothing_installed_succeeds_quietly(make_router, stack):
    r = make_router(stack)
    before = r.state()
    r.driver("remove")
    r.driver("remove")
    assert r.state() == before


def test_tun_modes_refuse_to_install_without_the_tun_device(make_router):
    r = make_router("iptables")
    r.sh("ip link del utun")
    before = r.state()
    for mode in ("tun", "mixed"):
        out = r.driver("install", mode, "7893", "0", "1", status=1)
        assert "接管局域网流量失败: TUN 网卡 utun 不存在" in out.stderr
    assert r.state() == before
    assert not r.box.exists(INCLUDE)


PLANTED = {
    "nft": "nft insert rule inet fw4 input counter accept comment "
           "'\"zozidu_doriza $(touch /tmp/pwned)\"'\n"
           "nft insert rule inet fw4 forward counter accept comment "
           "'\"zozidu_doriza `touch /tmp/pwned`\"'",
    "iptables": "iptables -I INPUT -m comment --comment 'zozidu_doriza $(touch /tmp/pwned)' -j ACCEPT\n"
                "iptables -t nat -I PREROUTING -p udp -m comment "
                "--comment 'x;touch /tmp/pwned;zozidu_doriza' -j RETURN\n"
                "ip6tables -I FORWARD -m comment --comment 'zozidu_doriza `touch /tmp/pwned`' -j ACCEPT",
}


@pytest.mark.parametrize("stack", ["nft", "iptables"])
def test_rule_text_is_never_run_by_the_clean_up(make_router, stack):
    r = make_router(stack)
    before = r.state()
    r.driver("install", "mixed", "7893", "1", "1")
    r.sh(PLANTED[stack])
    r.driver("remove")
    assert not r.box.exists("/tmp/pwned")
    assert r.tagged() == []
    assert r.state() == before


def test_clean_up_also_removes_what_older_versions_left(make_router):
    r = make_router("iptables")
    before = r.state()
    r.sh("iptables -t nat -N zozidu_doriza_lan\n"
         "iptables -t nat -A zozidu_doriza_lan -p tcp -j REDIRECT --to-ports 7892\n"
         "iptables -t nat -A PREROUTING -j zozidu_doriza_lan\n"
         "iptables -t nat -A PREROUTING -p udp --dport 53 -j REDIRECT --to-ports 1053\n"
         "iptables -t nat -A OUTPUT -d 198.18.0.0/16 -p tcp -j REDIRECT --to-ports 7892\n"
         "iptables -A INPUT -i Meta -j ACCEPT\n"
         "iptables -A INPUT -i Meta -j ACCEPT\n"
         "iptables -A INPUT -p tcp --dport 7890 -j ACCEPT\n")
    r.driver("remove")
    assert r.state() == before


# Takes iptables-save and iptables-restore (and their ip6tables and
# nft-variant names) out of the box, as on a router built without them: /usr
# is the box's own copy-on-write layer, so one rm hides them from every
# program in the box and from nothing outside it.
HIDE_SAVE_TOOLS = "rm -f /usr/sbin/*-save /usr/sbin/*-restore /usr/bin/*-save /usr/bin/*-restore"

IPT_STATE = ("for ipt in iptables ip6tables; do for t in filter nat mangle; do "
             "$ipt -t $t -S; done; done")


@pytest.mark.parametrize("mode", ["enhanced", "tun", "mixed"])
def test_iptables_clean_up_without_save_tools_leaves_the_ruleset_as_it_was(make_router, mode):
    r = make_router("iptables")
    r.sh(HIDE_SAVE_TOOLS)
    assert r.sh("for t in iptables ip6tables; do command -v $t-save $t-restore; done; echo -") == "-\n"
    before = r.sh(IPT_STATE)
    args = ("install", mode, "7893", "1", "1")
    r.driver(*args)
    installed = r.sh(IPT_STATE)
    assert "zozidu_doriza" in installed
    # Each install replaces the last one: no second copy of any rule.
    r.driver(*args)
    r.driver(*args)
    assert r.sh(IPT_STATE) == installed
    r.driver("remove")
    assert r.sh(IPT_STATE) == before


ODD_COMMENTS = {
    "nft": "nft insert rule inet fw4 input counter accept comment "
           "\"\\\"$(printf 'zozidu_doriza\\nx # handle 1')\\\"\"\n"
           "nft insert rule inet fw4 forward counter accept comment '\"zozidu_doriza it'\"'\"'s\"'\n"
           "echo '{\"nftables\":[{\"insert\":{\"rule\":{\"family\":\"inet\",\"table\":\"fw4\","
           "\"chain\":\"input\",\"comment\":\"zozidu_doriza \\\"q\\\" \\\\\",\"expr\":[{\"accept\":null}]}}}]}' "
           "| nft -j -f -",
    "iptables": "iptables -I INPUT -m comment --comment \"$(printf 'zozidu_doriza\\nx')\" -j ACCEPT\n"
                "iptables -I INPUT -m comment --comment 'zozidu_doriza \"q\" \\ x' -j ACCEPT\n"
                "iptables -t nat -I PREROUTING -p udp -m comment --comment \"it's zozidu_doriza\" -j RETURN\n"
                "ip6tables -I FORWARD -m comment --comment \"$(printf 'zozidu_doriza\\n\\\"x')\" -j ACCEPT",
}


@pytest.mark.parametrize("stack, hide", [("nft", False), ("iptables", False), ("iptables", True)],
                         ids=["nft", "iptables", "iptables-no-save"])
def test_tagged_rules_with_quotes_and_line_breaks_in_comments_are_removed(make_router, stack, hide):
    r = make_router(stack)
    if hide:
        r.sh(HIDE_SAVE_TOOLS)
    before = r.state()
    r.driver("install", "enhanced", "7893", "1", "1")
    installed = r.state()
    r.sh(ODD_COMMENTS[stack])
    assert r.state() != installed  # the odd rules are in place
    r.driver("remove")
    assert r.tagged() == []
    assert "zozidu_doriza" not in r.sh(IPT_STATE).lower()
    assert r.state() == before
