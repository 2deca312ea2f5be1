"""What POST /api/settings refuses before anything is saved or stopped, and
what it lets through: only a record that would start the core is checked
(after the core-missing check), for a LAN port the core can't open and for
rules new in the record that the core would not load; a record with the
proxy off is saved whatever its port or rules."""
import json

import pytest

from core_helpers import (CONFIG, TOKEN, api, core_pids, install_subscription, post_settings,
                          saved_settings, settings, wait_until)
from fakes.mihomo_check import load_yaml

REFUSED = "设置未保存："
STARTED = "代理服务已成功启动！"
UNKNOWN_TARGET = " 不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标"


@pytest.fixture
def daemon(box, world, fake_core, zarn):
    install_subscription(box)
    return zarn(config_dir=CONFIG, token=TOKEN)


def running_config(box):
    return box.read_text(box.read_text("/run/zarn-helper-config.path"))


def running_rules(box):
    return load_yaml(running_config(box))["rules"]


def alive(box, pid):
    return box.run(["kill", "-0", str(pid)]).returncode == 0


@pytest.mark.parametrize("changes", [
    {"lan_port": 0},
    {"lan_port": 9090},
    {"lan_port": 7892},
    {"prepend_rules": ["DOMAIN-SUFFIX,x.example,Nowhere"]},
    {"append_rules": ["GEOIP,CN,DIRECT", "MATCH,Nowhere"]},
], ids=["port 0", "the console's port", "the core's redirect port", "unknown target",
        "catch-all to an unknown target"])
def test_the_proxy_can_always_be_switched_off(box, fake_core, daemon, changes):
    assert post_settings(box, proxy_enabled=True).status == 200
    assert core_pids(box)
    r = post_settings(box, proxy_enabled=False, **changes)
    assert (r.status, r.json()) == (200, {"message": "配置已保存。代理服务已安全关闭",
                                          "success": True})
    assert core_pids(box) == []
    saved = saved_settings(box)
    assert {key: saved[key] for key in settings(**changes)} == settings(**changes)
    assert api(box, "GET", "/api/settings").json() == saved


def udp_server(box, port):
    """A process in the box with a UDP socket bound to PORT."""
    proc = box.spawn(["python3", "-c",
                      "import socket, time\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      f"s.bind(('0.0.0.0', {port}))\n"
                      "print('bound', flush=True)\n"
                      "time.sleep(600)\n"])
    assert proc.stdout.readline() == b"bound\n", proc.stderr.read()
    return proc


@pytest.mark.parametrize("changes, served_by, message", [
    ({"lan_port": 9090}, None, REFUSED + "局域网代理端口 9090 是本助手控制台自己的监听端口"),
    ({"lan_port": 80}, None, REFUSED + "局域网代理端口 80 已被其他程序监听，核心无法在此端口启动"),
    ({"lan_port": 443}, None, REFUSED + "局域网代理端口 443 已被其他程序监听，核心无法在此端口启动"),
    ({"lan_port": 7000}, "tcp", REFUSED + "局域网代理端口 7000 已被其他程序监听，核心无法在此端口启动"),
    ({"lan_port": 7001}, "udp", REFUSED + "局域网代理端口 7001 已被其他程序监听，核心无法在此端口启动"),
    ({"prepend_rules": ["DOMAIN,a.example,DIRECT", "DOMAIN-SUFFIX,x.example,Nowhere"]}, None,
     REFUSED + "前置规则第 2 条 \"DOMAIN-SUFFIX,x.example,Nowhere\" 核心无法加载：目标 Nowhere"
     + UNKNOWN_TARGET),
    ({"append_rules": ["GEOIP,CN,DIRECT", "MATCH,Nowhere"]}, None,
     REFUSED + "后置规则第 2 条 \"MATCH,Nowhere\" 核心无法加载：目标 Nowhere" + UNKNOWN_TARGET),
], ids=["the console's port", "the fake internet's http", "the fake internet's https",
        "another program's tcp", "another program's udp", "new unknown target",
        "new catch-all to an unknown target"])
def test_a_start_that_would_fail_is_refused_and_the_core_keeps_running(
        box, fake_core, daemon, changes, served_by, message):
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, starts, saved = core_pids(box), len(fake_core.runs("start")), saved_settings(box)
    if served_by == "tcp":
        held = box.listen(changes["lan_port"], host="0.0.0.0")
    elif served_by == "udp":
        held = udp_server(box, changes["lan_port"])
    r = post_settings(box, proxy_enabled=True, **changes)
    assert (r.status, r.json()) == (422, {"message": message, "success": False})
    assert saved_settings(box) == saved
    assert api(box, "GET", "/api/settings").json() == saved
    assert core_pids(box) == pids and all(alive(box, pid) for pid in pids)
    assert len(fake_core.runs("start")) == starts
    if served_by == "tcp":
        held.close()
    elif served_by == "udp":
        held.kill()


def test_the_core_check_comes_first(box, fake_core, daemon):
    box.run(["rm", fake_core.path], check=True)
    for changes in ({"proxy_enabled": True, "lan_port": 0},
                    {"proxy_enabled": True, "lan_port": 9090},
                    {"autostart": True, "prepend_rules": ["DOMAIN,x,Nowhere"]}):
        r = post_settings(box, **changes)
        assert (r.status, r.json()["error"]) == (400, "core_missing"), changes


def test_the_cores_http_port_is_a_valid_lan_port(box, world, fake_core, daemon):
    r = post_settings(box, proxy_enabled=True, lan_port=7890)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    cfg = load_yaml(running_config(box))
    assert (cfg["port"], cfg["mixed-port"]) == (7890, 7890)
    # As the core does: the HTTP listener has the port, the mixed one logs
    # that it could not bind, and the core runs on.
    assert wait_until(lambda: "Start Mixed(http+socks) server error: listen tcp 0.0.0.0:7890: bind: "
                      "address already in use" in box.read_text("/var/log/mihomo.log"))
    assert core_pids(box)
    out = box.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                   "-x", "http://127.0.0.1:7890", "https://www.gstatic.com/generate_204"])
    assert out.stdout == "204", out.stderr
    assert saved_settings(box)["lan_port"] == 7890


def test_ports_the_start_frees_are_not_taken(box, fake_core, daemon):
    """The running core's own port, and one served by another Clash core
    (the start stops every process of that name)."""
    assert post_settings(box, proxy_enabled=True).status == 200
    pids = core_pids(box)
    r = post_settings(box, proxy_enabled=True, block_quic=False)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert core_pids(box) != pids

    assert post_settings(box, proxy_enabled=False).status == 200
    box.write_text("/tmp/openclash/clash",
                   "#!/usr/bin/python3\nimport socket, time\n"
                   "s = socket.socket()\ns.bind(('0.0.0.0', 7893))\ns.listen(1)\n"
                   "print('listening', flush=True)\ntime.sleep(600)\n", mode=0o755)
    clash = box.spawn(["/tmp/openclash/clash"])
    assert clash.stdout.readline() == b"listening\n", clash.stderr.read()
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert clash.wait(timeout=60) != 0, "the start stopped the other core"
    log = box.read_text("/var/log/mihomo.log")
    assert "Mixed proxy listening at: 0.0.0.0:7893" in log[log.rindex("Start initial configuration"):]


STALE = "DOMAIN-SUFFIX,x.example,Gone"


def test_a_stale_rule_already_saved_never_blocks_a_save(box, world, fake_core, zarn):
    install_subscription(box)
    box.write_text(f"{CONFIG}/helper_settings.json",
                   json.dumps(settings(prepend_rules=["DOMAIN,a.example,DIRECT", STALE])))
    d = zarn(config_dir=CONFIG, token=TOKEN)
    r = post_settings(box, proxy_enabled=True, prepend_rules=["DOMAIN,a.example,DIRECT", STALE])
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    rules = running_rules(box)
    assert "DOMAIN,a.example,DIRECT" in rules and STALE not in rules
    assert saved_settings(box)["prepend_rules"] == ["DOMAIN,a.example,DIRECT", STALE]
    warned = [line for line in d.lines if "未写入核心配置" in line]
    assert len(warned) == 1 and "WARN" in warned[0] and f'"{STALE}"' in warned[0], warned
    assert "目标 Gone" in warned[0]

    # Moved to the other list it is still the saved rule; a new one is checked.
    r = post_settings(box, proxy_enabled=True, append_rules=[STALE, "MATCH,Proxy"],
                      prepend_rules=["DOMAIN,b.example,Gone too"])
    assert r.status == 422
    assert r.json()["message"] == (REFUSED + "前置规则第 1 条 \"DOMAIN,b.example,Gone too\" 核心无法加载："
                                   "目标 Gone too" + UNKNOWN_TARGET)
    r = post_settings(box, proxy_enabled=True, append_rules=[STALE, "MATCH,Proxy"])
    assert r.status == 200, r.text
    assert STALE not in running_rules(box) and running_rules(box)[-1] == "MATCH,Proxy"
