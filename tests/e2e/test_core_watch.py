"""The core left to itself: status, restart route, watchdog, start-up
clean-up, boot restore, and many requests at once."""
import json
import os
import signal
import threading

import pytest

from core_helpers import (CONFIG, DHCP, INCLUDE, TOKEN, api, core_pids, dns_to_core,
                          install_subscription, post_settings, saved_settings, takeover_left,
                          takeover_present, wait_until)

STARTED = "代理服务已成功启动！代理核心已成功启动并就绪（"
DNSMASQ_BACKUP = "/etc/mihomo/.dnsmasq_backup.json"
RESTART_DROPPED = "代理已在等待重启期间被关闭，核心未重启"
CURL_PROXY = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
              "-x", "http://127.0.0.1:7890", "https://www.gstatic.com/generate_204"]


@pytest.fixture
def start(box, world, fake_core, zarn):
    def run(**options):
        return zarn(config_dir=CONFIG, token=TOKEN, **options)
    install_subscription(box)
    return run


def kill9(box, pids):
    for pid in pids:
        box.run(["kill", "-9", str(pid)])


# ---- status ----------------------------------------------------------------

def test_status_without_a_core(box, fake_core, start):
    box.run(["rm", fake_core.path], check=True)
    start()
    status = api(box, "GET", "/api/status").json()
    assert list(status) == ["app_name", "arch", "arch_display", "arch_pattern", "core",
                            "openclash", "auth"]
    assert status["app_name"] == "zarn云"
    core = status["core"]
    assert (core["installed"], core["version"], core["version_normalized"]) == \
        (False, "未安装", "")
    assert core["path"] == f"{CONFIG}/core/mihomo" and core["last_checked_remote"] is None
    assert core["arch"] == status["arch"] and core["arch_pattern"] == status["arch_pattern"]
    assert status["openclash"] == {"detected": True, "config_path": f"{CONFIG}/subscribe.enc",
                                   "core_path": f"{CONFIG}/core/mihomo", "running": False,
                                   "last_restart_output": None, "starting": False}
    assert list(status["openclash"])[-1] == "starting"
    auth = status["auth"]
    assert list(auth)[0] == "logged_in" and list(auth)[-1] == "notice" and len(auth) == 16
    assert (auth["token"], auth["api_url"], auth["user_uuid"]) == ("", "", "")


@pytest.mark.parametrize("control, version, normalized", [
    ({}, "Mihomo Meta v1.19.0 linux mipsle with go1.22", "1.19.0"),
    ({"version_hang": True}, "未知版本", "未知版本"),
])
def test_status_reads_the_core_version(box, fake_core, start, control, version, normalized):
    fake_core.control(**control)
    start()

    def shown():
        core = api(box, "GET", "/api/status", timeout=30).json()["core"]
        return core["installed"], core["version"], core["version_normalized"]
    # Each status read runs the core's -v under the daemon's 3 s limit, and a
    # loaded machine can take longer to start it ("未知版本" for that read):
    # read again until it shows what the core says.
    assert wait_until(lambda: shown() == (True, version, normalized), timeout=120), shown()


# ---- restart route ---------------------------------------------------------

def test_restart_route_reports_start_errors_as_text(box, fake_core, start):
    box.run(["rm", fake_core.path], check=True)
    start()
    r = api(box, "POST", "/api/service/restart")
    assert r.status == 500 and r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.text == "核心未安装：请先在本插件内下载 Mihomo 核心（不使用 OpenClash 自带核心）"


def test_restart_route_restarts_and_leaves_settings_alone(box, fake_core, start):
    start()
    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200, r.text
    body = r.json()
    assert list(body) == ["message", "success"]
    assert body["message"].startswith("代理核心已成功启动并就绪（") and body["success"] is True
    assert len(core_pids(box)) == 1 and takeover_present(box)
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is False


# ---- watchdog --------------------------------------------------------------

def test_watchdog_brings_a_killed_core_back(box, fake_core, start):
    d = start()
    assert post_settings(box, proxy_enabled=True).status == 200
    old = core_pids(box)
    fake_core.control(start_hold=60)  # the restart's core comes up once let go
    kill9(box, old)
    d.wait_for("检测到 Mihomo 核心意外退出，先恢复局域网网络再尝试重启", timeout=90)
    # the status says a start is under way until the restart has ended
    assert wait_until(lambda: fake_core.runs("start")[-1]["pid"] not in old)
    assert api(box, "GET", "/api/status").json()["openclash"]["starting"] is True
    fake_core.control()
    d.wait_for("核心已自动恢复：代理核心已成功启动并就绪（", timeout=180)
    assert wait_until(lambda: api(box, "GET", "/api/status").json()["openclash"]["starting"] is False)
    new = core_pids(box)
    assert len(new) == 1 and new != old
    assert takeover_present(box) and dns_to_core(box)


def test_watchdog_turns_the_proxy_off_when_the_restart_fails(box, fake_core, start):
    d = start()
    assert post_settings(box, proxy_enabled=True).status == 200
    fake_core.control(fail="start")
    kill9(box, core_pids(box))
    d.wait_for("核心自动重启失败，已关闭代理（网络已恢复直连）: 核心启动失败: ", timeout=180)
    # The line comes just before the switch is turned off.
    assert wait_until(lambda: api(box, "GET", "/api/settings").json()["proxy_enabled"] is False)
    assert saved_settings(box)["proxy_enabled"] is False
    assert not takeover_present(box) and not dns_to_core(box)
    starts = len(fake_core.runs("start"))
    assert not wait_until(lambda: len(fake_core.runs("start")) > starts, timeout=12), \
        "no further attempt"


def test_watchdog_gives_the_lan_back_when_a_core_dies_with_the_switch_off(box, fake_core, start):
    d = start()
    assert api(box, "POST", "/api/service/restart").status == 200
    assert takeover_present(box)
    starts = len(fake_core.runs("start"))
    kill9(box, core_pids(box))
    d.wait_for("检测到 Mihomo 核心已退出，已恢复局域网直连", timeout=90)
    assert not takeover_present(box) and not dns_to_core(box)
    assert not wait_until(lambda: len(fake_core.runs("start")) > starts, timeout=6)
    assert core_pids(box) == []


# What a takeover may leave without its include file (whose write can fail):
# the parts named stay, the others are removed by hand.
NO_INCLUDE = f"rm -f {INCLUDE}; uci -q delete firewall.zozidu_doriza; uci -q commit firewall\n"
NO_FIREWALL = "nft flush ruleset\n"
NO_RULES = "while ip rule del table 0x1a3 2>/dev/null; do :; done\n"
FW4_CHAIN = "nft add table inet fw4\nnft add chain inet fw4 zozidu_doriza_nat\n"
LEFT_BEHIND = {  # name: (script, dnsmasq stays pointed at the core)
    "rules, chains and dnsmasq": (NO_INCLUDE, True),
    "policy rule": (NO_INCLUDE + NO_FIREWALL, False),
    "iptables chains": (NO_INCLUDE + NO_RULES, False),
    "fw4 chain": (NO_INCLUDE + NO_FIREWALL + NO_RULES + FW4_CHAIN, False),
    "dnsmasq": (NO_INCLUDE + NO_FIREWALL + NO_RULES, True),
}


@pytest.mark.parametrize("left", LEFT_BEHIND)
def test_watchdog_finds_a_takeover_left_without_its_include_file(box, fake_core, start, left):
    d = start()
    assert api(box, "POST", "/api/service/restart").status == 200  # the switch stays off
    script, dns_stays = LEFT_BEHIND[left]
    box.run(["sh", "-c", script], check=True)
    if not dns_stays:
        os.remove(box.path(DNSMASQ_BACKUP))
        box.write_text("/etc/config/dhcp", DHCP)
    assert takeover_left(box), "something is left to find"
    kill9(box, core_pids(box))
    d.wait_for("检测到 Mihomo 核心已退出，已恢复局域网直连", timeout=90)
    assert takeover_left(box) == []


# ---- start-up --------------------------------------------------------------

def test_startup_removes_a_takeover_left_without_a_core(box, fake_core, start):
    box.write_text(INCLUDE, "#!/bin/sh\n")
    box.run(["ip", "rule", "add", "fwmark", "0x1a3", "lookup", "419", "pref", "1890"], check=True)
    start()
    assert not takeover_present(box)


def test_startup_keeps_the_takeover_of_a_running_core(box, fake_core, start):
    # The switch stays on (autostart); with nothing stored the boot restore
    # starts nothing, so the core found running keeps its takeover.
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True}))
    box.run(["rm", f"{CONFIG}/subscription.yaml"], check=True)
    box.write_text(f"{CONFIG}/run.yaml", "external-controller: 127.0.0.1:9097\n")
    box.spawn([fake_core.path, "-d", "/tmp/mihomo", "-f", f"{CONFIG}/run.yaml"])
    assert wait_until(lambda: core_pids(box) != [])
    box.write_text(INCLUDE, "#!/bin/sh\n")
    d = start()
    d.wait_for("开机恢复：未找到有效订阅配置，跳过自动拉起", timeout=180)
    assert box.exists(INCLUDE) and core_pids(box) != []


def test_a_restart_with_autostart_off_stops_the_core_and_its_takeover(box, fake_core, start):
    """Proxy on, autostart off, the daemon ended and started again (procd's
    respawn): the switch goes off, and so do the core and the takeover."""
    d = start()
    assert post_settings(box, proxy_enabled=True).status == 200
    assert core_pids(box) != [] and takeover_left(box) != []
    d.stop()
    assert core_pids(box) != [], "the core outlives the daemon"

    d = start()
    d.wait_for("未开启自启动，保持开机代理开关为关闭状态")
    assert saved_settings(box)["proxy_enabled"] is False
    assert core_pids(box) == [] and takeover_left(box) == []
    assert api(box, "GET", "/api/status").json()["openclash"]["running"] is False
    assert not box.exists(DNSMASQ_BACKUP)


def test_boot_restore_relaunches_the_proxy_and_enables_the_daemon_once(box, fake_core, start):
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True}))
    d = start()
    d.wait_for("开机恢复：代理已自动拉起。代理核心已成功启动并就绪（", timeout=180)
    assert len(core_pids(box)) == 1 and takeover_present(box)
    assert saved_settings(box)["proxy_enabled"] is True
    assert "proxies:" not in box.read_text(f"{CONFIG}/subscribe.enc")
    d.stop()
    start()
    assert box.calls().count("zarn-helper enable") == 1


def test_boot_restore_without_a_subscription_skips(box, fake_core, start):
    box.run(["rm", f"{CONFIG}/subscription.yaml"], check=True)
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True}))
    d = start()
    d.wait_for("开机恢复：未找到有效订阅配置，跳过自动拉起", timeout=90)
    assert core_pids(box) == []


# ---- many requests at once -------------------------------------------------

def test_concurrent_requests_keep_file_live_and_core_consistent(box, fake_core, start):
    start()
    for round_ in range(10):
        results = []

        def call(fn):
            try:
                results.append(fn())
            except Exception as e:  # shown in the assertion below
                results.append(e)
        jobs = [lambda: post_settings(box, proxy_enabled=True),
                lambda: post_settings(box, proxy_enabled=False),
                lambda: api(box, "POST", "/api/service/restart"),
                lambda: api(box, "GET", "/api/settings"),
                lambda: api(box, "GET", "/api/status")]
        threads = [threading.Thread(target=call, args=(j,)) for j in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not [r for r in results if isinstance(r, Exception)], results
        # A restart asked for while the proxy was on that finds it turned off
        # starts nothing: 409.
        assert all(r.status in (200, 500) or (r.status, r.text) == (409, RESTART_DROPPED)
                   for r in results), [(r.status, r.text) for r in results]
        live = api(box, "GET", "/api/settings").json()
        assert saved_settings(box) == live, f"round {round_}"
        pids = core_pids(box)
        assert len(pids) <= 1, f"round {round_}: {pids}"
        if takeover_present(box):
            assert pids, f"round {round_}: takeover without a core"
    assert all(run["others"] == [] for run in fake_core.runs("start"))


# ---- the owner's day -------------------------------------------------------

def test_owner_scenario(box, fake_core, start, zarn):
    d = start()
    assert post_settings(box, proxy_enabled=True, autostart=True).status == 200
    assert box.run(CURL_PROXY).stdout == "204"
    kill9(box, core_pids(box))
    died = d.wait_for("检测到 Mihomo 核心意外退出", timeout=90)
    d.wait_for("核心已自动恢复：", timeout=180)
    # The LAN went direct (DNS given back) before the new core took it over.
    after = d.lines[d.lines.index(died):]
    restored = next(i for i, line in enumerate(after) if "按备份还原 dnsmasq 配置" in line)
    retaken = next(i for i, line in enumerate(after) if "已接管局域网流量" in line)
    assert restored < retaken, "\n".join(after)
    assert box.run(CURL_PROXY).stdout == "204"

    r = post_settings(box, proxy_enabled=False, autostart=True)
    assert r.json()["message"] == "配置已保存。代理服务已安全关闭"
    assert not takeover_present(box) and core_pids(box) == []

    d.signal(signal.SIGTERM)
    d.wait_exit()
    again = start()
    again.wait_for("开机恢复：代理已自动拉起。", timeout=180)
    assert box.run(CURL_PROXY).stdout == "204" and takeover_present(box)
