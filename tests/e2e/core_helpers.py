"""Shared pieces of the core lifecycle tests: a subscription, API calls,
and what the box shows about the core and the takeover."""
import json
import time

from test_fakes import CORE_CONFIG

CONFIG = "/etc/mihomo"
TOKEN = "core-token"
INCLUDE = "/var/etc/zarn-helper.include"

# The fake core's own test configuration without its header: nodes,
# groups and rules, as a panel would send them.
SUBSCRIPTION = CORE_CONFIG[CORE_CONFIG.index("proxies:"):]


def api(box, method, path, body=None, timeout=120.0):
    return box.http(9090, method, path, headers={"X-API-Token": TOKEN}, body=body,
                    timeout=timeout)


def settings(**changes):
    """The default settings record with CHANGES."""
    record = {"proxy_enabled": False, "autostart": False, "tun_mode": "enhanced",
              "tun_stack": "mips", "routing_mode": "rule", "lan_port": 7893,
              "enable_ipv6": False, "dns_takeover_53": True, "dnsmasq_upstream_port": 54,
              "fake_ip_bypass_china": True, "block_quic": True, "block_dot": True}
    record.update(changes)
    return record


def post_settings(box, **changes):
    return api(box, "POST", "/api/settings", settings(**changes))


def saved_settings(box):
    return json.loads(box.read_text(f"{CONFIG}/helper_settings.json"))


CORE_PIDS_PY = r"""
import os
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        state = [l for l in open(f"/proc/{pid}/status") if l.startswith("State:")]
    except OSError:
        continue
    pairs = list(zip(argv, argv[1:]))
    if (b"-d", b"/tmp/mihomo") in pairs and not any("Z" in l for l in state):
        print(pid)
"""


def core_pids(box):
    """Pids (inside the box) of live processes whose argv holds -d /tmp/mihomo."""
    r = box.run(["python3", "-c", CORE_PIDS_PY])
    return sorted(int(p) for p in r.stdout.split())


def takeover_present(box):
    rules = box.run(["ip", "rule", "show"]).stdout
    return box.exists(INCLUDE) or "1890" in rules


def takeover_left(box):
    """Every part of a takeover the box still holds: the include file,
    policy rules of the takeover's table, tagged nftables chains (fw4's and
    iptables-nft's) and dnsmasq pointed at the core."""
    left = []
    if box.exists(INCLUDE):
        left.append("include")
    rules = box.run(["sh", "-c", "ip rule show; ip -6 rule show"]).stdout
    left += [line.strip() for line in rules.splitlines() if "lookup 419" in line]
    ruleset = box.run(["nft", "list", "ruleset"]).stdout
    left += [line.strip() for line in ruleset.splitlines()
             if line.strip().startswith("chain ") and "zozidu_doriza" in line.lower()]
    if dns_to_core(box):
        left.append("dnsmasq")
    return left


def dns_to_core(box):
    return "127.0.0.1#1053" in box.run(["uci", "-q", "get", "dhcp.@dnsmasq[0].server"]).stdout


def wait_until(predicate, timeout=30.0, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


DHCP = """\
config dnsmasq
\toption domainneeded '1'
\tlist server '8.8.8.8'

config dhcp 'lan'
\toption interface 'lan'
"""


def wait_listening(box, port=9090):
    """The listening line comes just before the bind: wait for the bind."""
    def accepts():
        try:
            box.connect(port, timeout=1.0).close()
            return True
        except OSError:
            return False
    assert wait_until(accepts, timeout=60.0), f"nothing listens on {port}"


def install_subscription(box):
    """A router with a firewall and dnsmasq configuration and a stored
    (legacy) subscription."""
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CONFIG}/subscription.yaml", SUBSCRIPTION)
