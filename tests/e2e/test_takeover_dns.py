"""dnsmasq takeover against the stateful uci stand-in, and zarn-helper
--net-restore undoing a whole takeover left behind (see test_takeover.py
for the router box)."""
import json
import os
import re
import subprocess

import pytest

from core_helpers import wait_until

from test_takeover import DRIVER, INCLUDE, make_router  # noqa: F401 (fixture)

BACKUP = "/etc/mihomo/.dnsmasq_backup.json"

DHCP = """\
config dnsmasq
\toption domainneeded '1'
\tlist server '8.8.8.8'
\tlist server '/lan.example/192.168.1.53'
\toption resolvfile '/tmp/resolv.conf.d/resolv.conf.auto'
\toption cachesize '150'
\toption localuse '0'

config dhcp 'lan'
\toption interface 'lan'
"""

OPTIONS = ("server", "noresolv", "resolvfile", "cachesize", "localuse", "domainneeded")


def dnsmasq_options(r):
    out = {}
    for name in OPTIONS:
        res = r.box.run(["uci", "-q", "get", f"dhcp.@dnsmasq[0].{name}"])
        out[name] = res.stdout.strip() if res.returncode == 0 else None
    assert r.sh("uci changes dhcp") == "", "every change is committed"
    return out


USER_OPTIONS = {"server": "8.8.8.8 /lan.example/192.168.1.53", "noresolv": None,
                "resolvfile": "/tmp/resolv.conf.d/resolv.conf.auto", "cachesize": "150",
                "localuse": "0", "domainneeded": "1"}


def test_dns_takeover_keeps_the_first_backup_and_restores_it(make_router):
    r = make_router("nft")
    r.box.write_text("/etc/config/dhcp", DHCP)
    assert dnsmasq_options(r) == USER_OPTIONS

    r.driver("dns", "on")
    assert dnsmasq_options(r) == {"server": "127.0.0.1#1053", "noresolv": "1", "resolvfile": None,
                                  "cachesize": "0", "localuse": "1", "domainneeded": "1"}
    backup = r.box.read_text(BACKUP)
    assert json.loads(backup) == {"server": ["8.8.8.8", "/lan.example/192.168.1.53"],
                                  "noresolv": None,
                                  "resolvfile": "/tmp/resolv.conf.d/resolv.conf.auto",
                                  "cachesize": "150", "localuse": "0"}
    assert r.box.calls() == ["dnsmasq restart"]

    r.driver("dns", "on")
    assert r.box.read_text(BACKUP) == backup
    assert r.box.calls() == ["dnsmasq restart"] * 2

    r.driver("dns", "off")
    assert dnsmasq_options(r) == USER_OPTIONS
    assert not r.box.exists(BACKUP)
    assert r.box.calls() == ["dnsmasq restart"] * 3

    r.driver("dns", "off")
    assert dnsmasq_options(r) == USER_OPTIONS
    assert r.box.calls() == ["dnsmasq restart"] * 3, "nothing to undo: no restart"


def test_corrupt_backup_restores_nothing_and_is_kept_aside(make_router):
    r = make_router("iptables")
    r.box.write_text("/etc/config/dhcp", DHCP)
    r.driver("dns", "on")
    r.box.write_text(BACKUP, '{"server": ["8.8.8.8",')
    res = r.box.run([DRIVER, "dns", "off"], env={"NO_COLOR": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    out = res.stdout
    assert dnsmasq_options(r) == dict.fromkeys(OPTIONS[:5]) | {"domainneeded": "1"}
    assert not r.box.exists(BACKUP)
    assert r.box.read_text(BACKUP + ".bad") == '{"server": ["8.8.8.8",'
    assert re.search(r" WARN dnsmasq 备份无法解析 .*/etc/mihomo/\.dnsmasq_backup\.json\.bad", out), out
    assert r.box.calls() == ["dnsmasq restart"] * 2


@pytest.mark.parametrize("stack", ["nft", "iptables"])
def test_net_restore_undoes_a_takeover_left_behind(make_router, stack):
    r = make_router(stack)
    if r.box.daemon_path is None:
        pytest.fail("daemon not built (set ZARN_HELPER_BIN)")
    r.box.write_text("/etc/config/dhcp", DHCP)
    before = r.state()
    r.driver("install", "enhanced", "7893", "1", "1")
    r.driver("dns", "on")
    if stack == "iptables":  # a takeover by an older version, too
        r.sh("iptables -t nat -N zozidu_doriza_lan\n"
             "iptables -t nat -A PREROUTING -j zozidu_doriza_lan\n")

    res = r.box.run([r.box.daemon_path, "--net-restore"], env={"NO_COLOR": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    assert not re.search(r"Z +(WARN|ERROR) ", res.stdout), res.stdout
    assert r.tagged() == []
    assert r.state() == before, "untagged rules stay, tagged ones and the policy routing go"
    assert not r.box.exists(INCLUDE)
    assert r.sh("uci -q get firewall.zozidu_doriza || echo absent") == "absent\n"
    assert dnsmasq_options(r) == USER_OPTIONS
    assert not r.box.exists(BACKUP)


# A uci that holds the first call setting a dnsmasq server until the test
# lets go: the caller is then half-way through its restore.
HOLDING_UCI = """#!/bin/sh
case "$*" in
*"add_list dhcp.@dnsmasq[0].server="*)
	if mkdir /run/zarn-box/held 2>/dev/null; then
		while [ ! -e /run/zarn-box/go ]; do sleep 0.05; done
	fi
	;;
esac
exec /usr/sbin/uci.real "$@"
"""


def test_two_clean_ups_at_once_restore_the_owners_dns_once(make_router):
    r = make_router("nft")
    r.box.write_text("/etc/config/dhcp", DHCP)
    before = r.state()
    r.driver("install", "enhanced", "7893", "0", "1")
    r.driver("dns", "on")
    r.sh("mv /usr/sbin/uci /usr/sbin/uci.real")
    r.box.write_text("/usr/sbin/uci", HOLDING_UCI, 0o755)

    def clean_up(name):
        return r.box.spawn(["sh", "-c", f"exec {r.box.daemon_path} --net-restore > /run/zarn-box/{name}.log 2>&1"],
                           env={"NO_COLOR": "1"}, stdout=subprocess.DEVNULL)

    def log(name):
        try:
            with open(r.box.share(f"{name}.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:  # not started yet
            return ""

    first = clean_up("first")
    assert wait_until(lambda: os.path.isdir(r.box.share("held")), timeout=120), log("first")
    second = clean_up("second")
    # The second one waits its turn (and says so), or runs through beside the first.
    assert wait_until(lambda: second.poll() is not None or "等待其完成" in log("second"), timeout=120)
    open(r.box.share("go"), "w").close()
    assert first.wait(timeout=300) == 0 and second.wait(timeout=300) == 0
    for name in ("first", "second"):
        assert not re.search(r"Z +(WARN|ERROR) ", log(name)), log(name)

    assert dnsmasq_options(r) == USER_OPTIONS
    assert not r.box.exists(BACKUP)
    assert r.box.calls() == ["dnsmasq restart"] * 2, "the second found nothing to restore"
    assert r.tagged() == [] and r.state() == before
    assert not r.box.exists(INCLUDE)
