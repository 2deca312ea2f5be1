"""The owner's latest word stands: a proxy turned off stays off whatever
restart was waiting for the core, a later node choice is the one the
settings name, a later geo download is the file that stays, a clean-up
stopped half-way leaves a newer takeover alone, and a second daemon
started by hand changes nothing on the router."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from core_helpers import (CONFIG, TOKEN, api, core_pids, dns_to_core, install_subscription,
                          post_settings, saved_settings, settings, takeover_left,
                          takeover_present, wait_until)
from fakes.geodata import GeoSource, of_kind
from test_core_watch import RESTART_DROPPED, STARTED, start  # noqa: F401

GATE = "core-start-gate"
IMPORTED = "节点配置已保存成功！"
STORE = f"{CONFIG}/subscribe.enc"
NODE = {"name": "added-1", "type": "ss", "server": "192.0.2.9", "port": 8388,
        "cipher": "aes-128-gcm", "password": "x"}


class Calls:
    """Requests sent side by side; each reply (or its exception) by name."""

    def __init__(self):
        self.replies, self.threads = {}, []

    def send(self, name, fn):
        def run():
            try:
                self.replies[name] = fn()
            except Exception as e:  # shown by the assertions
                self.replies[name] = e
        t = threading.Thread(target=run)
        t.start()
        self.threads.append(t)

    def join(self):
        for t in self.threads:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in self.threads), "a request never ended"
        return self.replies


def restart(box):
    return api(box, "POST", "/api/service/restart")


def import_one(box):
    return api(box, "POST", "/api/nodes", json.dumps([NODE]).encode())


# ---- the proxy switch, read again once the core lock is held ---------------

def held_by_restart_route(box, daemon, calls):
    calls.send("held", lambda: restart(box))


def held_by_watchdog(box, daemon, calls):
    box.run(["kill", "-9", *map(str, core_pids(box))])
    daemon.wait_for("检测到 Mihomo 核心意外退出，先恢复局域网网络再尝试重启", timeout=90)


# (what holds the core lock with a start under way, what comes after the
# proxy-off, its replies that are right)
AFTER_OFF = {
    "import behind a restart": (held_by_restart_route, "import", {200}),
    "restart behind a restart": (held_by_restart_route, "restart", {200, 409}),
    "import behind the watchdog": (held_by_watchdog, "import", {200}),
}


@pytest.mark.parametrize("case", AFTER_OFF)
def test_a_proxy_turned_off_stays_off_whatever_waited_for_the_core(box, fake_core, start, case):
    hold, follower, statuses = AFTER_OFF[case]
    d = start()
    assert post_settings(box, proxy_enabled=True).status == 200
    starts = len(fake_core.runs("start"))
    # The next start stays under way (core lock held) until the test ends it.
    fake_core.control(start_gate=GATE)
    calls = Calls()
    hold(box, d, calls)
    assert wait_until(lambda: len(fake_core.runs("start")) > starts, timeout=120)
    calls.send("off", lambda: post_settings(box, proxy_enabled=False))
    store = box.read_text(STORE)
    if follower == "import":
        calls.send("follower", lambda: import_one(box))
        # The import has stored its node and now waits for the core lock.
        assert wait_until(lambda: box.read_text(STORE) != store, timeout=120)
    else:
        calls.send("follower", lambda: restart(box))
    open(box.share(GATE), "w").close()
    replies = calls.join()
    assert not [r for r in replies.values() if isinstance(r, Exception)], replies
    assert replies["off"].status == 200 and replies["off"].json()["message"].startswith("配置已保存。")
    assert replies["follower"].status in statuses, replies["follower"].text
    if follower == "import":
        assert replies["follower"].json()["message"] == IMPORTED
        assert "added-1" in [n["name"] for n in api(box, "GET", "/api/nodes").json()]
    elif replies["follower"].status == 409:
        assert replies["follower"].text == RESTART_DROPPED
    # Off, and nothing left running or pointing the LAN at the core.
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is False
    assert saved_settings(box)["proxy_enabled"] is False
    assert core_pids(box) == []
    assert not takeover_present(box) and not dns_to_core(box)


def test_a_restart_asked_for_with_the_proxy_off_still_restarts(box, fake_core, start):
    start()
    r = restart(box)
    assert r.status == 200 and r.json()["success"] is True, r.text
    assert len(core_pids(box)) == 1
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is False


# ---- the settings name the latest choice ------------------------------------

GROUPS = ("proxies:\n"
          "  - {name: n1, type: ss, server: s1.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
          "  - {name: n2, type: ss, server: s2.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
          "proxy-groups:\n"
          "  - {name: A, type: select, proxies: [n1, n2]}\n"
          "rules:\n  - MATCH,A\n")


def test_the_settings_name_the_later_of_two_overlapping_choices(box, world, fake_core, zarn):
    install_subscription(box)
    box.write_text(f"{CONFIG}/subscription.yaml", GROUPS)
    zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    # The first choice's read of the core's groups, after its own switch,
    # is held until the test lets it go: the second choice overtakes it.
    fake_core.control(holds=[{"match": {"method": "GET", "path": "/proxies"},
                              "until": {"file": "first-choice"}, "times": 1, "max": 120}])
    since = len(fake_core.api_log())
    calls = Calls()
    calls.send("first", lambda: api(box, "POST", "/api/proxy-groups/select",
                                    {"group": "A", "name": "n1"}))
    assert wait_until(lambda: any((c["method"], c["path"]) == ("GET", "/proxies")
                                  for c in fake_core.api_log()[since:]), timeout=60)
    second = api(box, "POST", "/api/proxy-groups/select", {"group": "A", "name": "n2"})
    assert second.status == 200 and second.json()["selected"] == "n2", second.text
    assert api(box, "GET", "/api/settings").json()["selected_node"] == "n2"
    open(box.share("first-choice"), "w").close()
    replies = calls.join()
    assert replies["first"].status == 200, replies["first"]
    # The later choice everywhere: the settings (live and saved), the
    # choices file and the core.
    assert api(box, "GET", "/api/settings").json()["selected_node"] == "n2"
    assert saved_settings(box)["selected_node"] == "n2"
    assert wait_until(lambda: json.loads(box.read_text(f"{CONFIG}/group_selections.json")
                                         or "{}").get("A") == "n2", timeout=60)
    now = {g["name"]: g["now"] for g in api(box, "GET", "/api/proxy-groups").json()}
    assert now["A"] == "n2"


# ---- one download of a geo file at a time -----------------------------------

GEO_DIR = "/etc/zarn-helper"
GEO_AUTH = {"X-API-Token": TOKEN}


def test_overlapping_updates_of_a_geo_file_end_with_the_later_download(box, world, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    d = zarn(token=TOKEN)
    geo = GeoSource(box)
    # The first download gets its first chunk, then waits for the test.
    geo.control({"geoip.dat": {"size": 256 * 1024, "hold": "first"}})

    def update():
        return box.http(9090, "POST", "/api/geo/update", headers=GEO_AUTH,
                        body={"files": ["geoip.dat"]}, timeout=300)

    def asked():
        return [r for r in world.requests() if r["path"].endswith("/geoip.dat")]
    calls = Calls()
    calls.send("first", update)
    assert wait_until(lambda: len(asked()) == 1, timeout=60)
    # The source now has a newer file; a second update asks for it.
    geo.publish("geoip.dat", of_kind("geoip.dat", b"newer geoip\n"))
    geo.control({})
    calls.send("second", update)
    # The second either waits its turn or has fetched the newer file.
    assert wait_until(lambda: len(asked()) == 2 or
                      "geoip.dat 正由另一次更新下载，待其结束后再下载" in d.stdout, timeout=60)
    geo.release("first")
    replies = calls.join()
    for name in ("first", "second"):
        assert replies[name].json() == {"success": True,
                                        "message": "成功更新 1 个指定的 GEO 规则与 IP 库"}, name
    assert len(asked()) == 2
    with open(box.path(f"{GEO_DIR}/geoip.dat"), "rb") as f:
        assert f.read() == of_kind("geoip.dat", b"newer geoip\n")


# ---- a clean-up stopped half-way ----------------------------------------------

# An nft that holds the first look at fw4's table (the firewall clean-up's
# first command) until the test writes to the FIFO "go".
HOLDING_NFT = """#!/bin/sh
case "$*" in
"list table inet fw4")
	if mkdir /run/zarn-box/held 2>/dev/null; then
		read -r _ < /run/zarn-box/go
	fi
	;;
esac
exec /usr/sbin/nft.real "$@"
"""


def process_tree(pid):
    """PID and every process below it (host PIDs)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo += children.get(tree[-1], [])
    return tree


def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def release(fifo):
    """Writes a line to FIFO once its reader has it open."""
    def write():
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            return False
        os.write(fd, b"go\n")
        os.close(fd)
        return True
    assert wait_until(write, timeout=60)


def test_a_clean_up_stopped_half_way_leaves_a_newer_takeover_alone(box, fake_core, start):
    d = start()
    assert post_settings(box, proxy_enabled=True).status == 200
    laid = takeover_left(box)
    assert "include" in laid and "dnsmasq" in laid and any("lookup 419" in p for p in laid), laid
    box.run(["mv", "/usr/sbin/nft", "/usr/sbin/nft.real"], check=True)
    box.write_text("/usr/sbin/nft", HOLDING_NFT, 0o755)
    os.mkfifo(box.share("go"))
    restore = box.spawn(["sh", "-c", f"exec {box.daemon_path} --net-restore > /run/zarn-box/restore.log 2>&1"],
                        env={"NO_COLOR": "1"}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: os.path.isdir(box.share("held")), timeout=120)
    # Stopped inside its firewall clean-up with the lock held: the helper
    # and the commands it runs, which keep the lock too.
    tree = process_tree(box.inner_pid(restore))
    for pid in tree:
        os.kill(pid, signal.SIGSTOP)
    assert wait_until(lambda: all(map(stopped, tree)), timeout=60)

    # The owner turns the proxy on: one wait for the lock at most (here
    # none: its holder is stopped), not one per take.
    began = time.monotonic()
    r = api(box, "POST", "/api/settings", settings(proxy_enabled=True), timeout=300)
    took = time.monotonic() - began
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert took < 90, f"the start answered after {took:.0f} s"
    d.wait_for("均已暂停", timeout=10)

    # nsenter stops itself when its child stops: it goes on too.
    for pid in tree + [restore.pid]:
        os.kill(pid, signal.SIGCONT)
    release(box.share("go"))
    assert restore.wait(timeout=300) == 0
    with open(box.share("restore.log"), encoding="utf-8") as f:
        log = f.read()
    assert "已由更新的操作重新布置" in log and "保留该接管" in log, log
    # The newer takeover stands whole, and so do the switch and the core.
    left = takeover_left(box)
    assert "include" in left and "dnsmasq" in left, left
    assert any("lookup 419" in p for p in left), left
    assert any(p.startswith("chain ") for p in left), left
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is True
    assert core_pids(box) != []


# ---- a second daemon ---------------------------------------------------------

WATCHED = [CONFIG, "/etc/config", "/etc/rc.d", "/etc/nginx", "/etc/init.d"]


def snapshot(box):
    """Every file under the watched folders: its bytes and change time."""
    files = {}
    for top in WATCHED:
        for root, dirs, names in os.walk(box.path(top)):
            for n in names:
                p = os.path.join(root, n)
                st = os.lstat(p)
                body = os.readlink(p) if os.path.islink(p) else open(p, "rb").read()
                files[p] = (body, st.st_mtime_ns, st.st_ctime_ns)
    return files


@pytest.mark.parametrize("autostart, bind", [(False, "127.0.0.1:9090"), (True, "127.0.0.1:9090"),
                                             (False, "127.0.0.1:9191")])
def test_a_second_daemon_changes_nothing(box, fake_core, start, autostart, bind):
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": autostart}))
    first = start()
    if autostart:
        first.wait_for("开机恢复：代理已自动拉起。", timeout=180)
    else:
        assert post_settings(box, proxy_enabled=True).status == 200
    pids, starts, calls = core_pids(box), len(fake_core.runs("start")), box.calls()
    assert len(pids) == 1 and takeover_present(box)
    before = snapshot(box)

    second = start(bind=bind, ready=False)
    assert second.wait_exit(timeout=60) == 1
    assert snapshot(box) == before
    assert box.calls() == calls
    assert "另一个 zarn-helper 正在运行（/var/run/zarn-helper.lock 已被锁定）" in second.stderr
    assert core_pids(box) == pids and len(fake_core.runs("start")) == starts
    assert takeover_present(box) and dns_to_core(box)
    for line in ("Restarting", "开机恢复", "保持开机代理开关为关闭状态", "内嵌 Web 控制台已启动"):
        assert line not in second.stdout
    assert saved_settings(box)["proxy_enabled"] is True
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is True
    # The init script's stop action still works beside the running daemon.
    r = box.run([box.daemon_path, "--net-restore"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert not takeover_present(box) and not dns_to_core(box)
