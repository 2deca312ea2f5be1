"""What POST /api/settings refuses before anything is saved or stopped, and
what it lets through: only a record that would start the core is checked
(after the core-missing check), for a LAN port the core can't open and for
every rule of the record (saved ones too) that the core would not load; a
record with the proxy off is saved whatever its port or rules, and a LAN
port of 0 starts the core with no mixed listener."""
import json

import pytest

from core_helpers import (CONFIG, INCLUDE, TOKEN, api, core_pids, install_subscription,
                          post_settings, saved_settings, settings, takeover_left, wait_until)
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


HOLDERS = {
    "udp": "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n",
    # Bound, never listening: the kernel's tables show no server of the port.
    "bound": "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n",
}


def port_holder(box, port, kind):
    """A process in the box holding PORT with a socket of KIND (HOLDERS)."""
    proc = box.spawn(["python3", "-c",
                      "import socket, time\n" + HOLDERS[kind] +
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
    ({"lan_port": 7002}, "bound", REFUSED + "局域网代理端口 7002 已被其他程序占用，核心无法在此端口启动"),
    ({"prepend_rules": ["DOMAIN,a.example,DIRECT", "DOMAIN-SUFFIX,x.example,Nowhere"]}, None,
     REFUSED + "前置规则第 2 条 \"DOMAIN-SUFFIX,x.example,Nowhere\" 核心无法加载：目标 Nowhere"
     + UNKNOWN_TARGET),
    ({"append_rules": ["GEOIP,CN,DIRECT", "MATCH,Nowhere"]}, None,
     REFUSED + "后置规则第 2 条 \"MATCH,Nowhere\" 核心无法加载：目标 Nowhere" + UNKNOWN_TARGET),
], ids=["the console's port", "the fake internet's http", "the fake internet's https",
        "another program's tcp", "another program's udp", "another program's bound tcp",
        "new unknown target",
        "new catch-all to an unknown target"])
def test_a_start_that_would_fail_is_refused_and_the_core_keeps_running(
        box, fake_core, daemon, changes, served_by, message):
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, starts, saved = core_pids(box), len(fake_core.runs("start")), saved_settings(box)
    if served_by == "tcp":
        held = box.listen(changes["lan_port"], host="0.0.0.0")
    elif served_by:
        held = port_holder(box, changes["lan_port"], served_by)
    r = post_settings(box, proxy_enabled=True, **changes)
    assert (r.status, r.json()) == (422, {"message": message, "success": False})
    assert saved_settings(box) == saved
    assert api(box, "GET", "/api/settings").json() == saved
    assert core_pids(box) == pids and all(alive(box, pid) for pid in pids)
    assert len(fake_core.runs("start")) == starts
    if served_by == "tcp":
        held.close()
    elif served_by:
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


def core_log_since_start(box):
    """The fake core's log from its last start on."""
    log = box.read_text("/var/log/mihomo.log")
    return log[log.rindex("Start initial configuration"):]


def test_lan_port_0_starts_the_core_without_a_mixed_listener(box, world, fake_core, daemon):
    r = post_settings(box, proxy_enabled=True, lan_port=0)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert load_yaml(running_config(box))["mixed-port"] == 0
    assert api(box, "GET", "/api/settings").json()["lan_port"] == 0
    assert saved_settings(box)["lan_port"] == 0
    pids = core_pids(box)
    assert len(pids) == 1
    # As the core reads it: no mixed listener, and nothing to complain of.
    log = core_log_since_start(box)
    assert "Mixed" not in log and "level=error" not in log, log
    # The takeover is in place; its WAN guard has no port of the mixed
    # listener to reject.
    assert takeover_left(box)
    include = box.read_text(INCLUDE)
    assert "for p in 1053 7890 7891 7892 7895 19090; do" in include
    assert "th dport { 1053, 7890, 7891, 7892, 7895, 19090 }" in include
    # The core's other listeners serve as before.
    out = box.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                   "-x", "http://127.0.0.1:7890", "https://www.gstatic.com/generate_204"])
    assert out.stdout == "204", out.stderr

    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True, r.text
    assert core_pids(box) != pids and len(core_pids(box)) == 1
    assert "Mixed" not in core_log_since_start(box)
    assert takeover_left(box)


def test_a_port_left_in_time_wait_is_free(box, fake_core, daemon):
    """Connections that closed from the server's side leave the port in
    TIME_WAIT for a minute; the core's bind (SO_REUSEADDR) goes through."""
    r = box.run(["python3", "-c", TIME_WAIT_PY, "7003"])
    assert r.stdout == "time-wait\n", r.stdout + r.stderr
    r = post_settings(box, proxy_enabled=True, lan_port=7003)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert "Mixed proxy listening at: 0.0.0.0:7003" in core_log_since_start(box)


# A server on the port (SO_REUSEADDR, as servers bind) that closes one
# connection first, so the port stays in TIME_WAIT; then it goes.
TIME_WAIT_PY = r"""
import socket, sys, time
port = int(sys.argv[1])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", port))
server.listen(1)
client = socket.create_connection(("127.0.0.1", port))
conn, _ = server.accept()
conn.close()
client.recv(1)
client.close()
server.close()
row = f"0100007F:{port:04X} "
for _ in range(3000):
    table = open("/proc/net/tcp").read().splitlines()
    if any(line.split()[1:2] == [row.strip()] and line.split()[3] == "06" for line in table[1:]):
        print("time-wait")
        break
    time.sleep(0.01)
"""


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


STALE = "DOMAIN-SUFFIX,typo.example,HongKong"
STALE_REFUSED = (REFUSED + f"前置规则第 2 条 \"{STALE}\" 核心无法加载：目标 HongKong"
                 + UNKNOWN_TARGET)
RULES = ["DOMAIN,a.example,DIRECT", STALE]


def test_a_saved_rule_naming_a_missing_target_is_checked_when_the_proxy_goes_on(
        box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    r = post_settings(box, proxy_enabled=False, prepend_rules=RULES)
    assert (r.status, r.json()) == (200, {"message": "配置已保存。代理服务已安全关闭",
                                          "success": True})
    saved, starts = saved_settings(box), len(fake_core.runs("start"))
    assert saved["prepend_rules"] == RULES

    r = post_settings(box, proxy_enabled=True, prepend_rules=RULES)
    assert (r.status, r.json()) == (422, {"message": STALE_REFUSED, "success": False})
    assert saved_settings(box) == saved and saved["proxy_enabled"] is False
    assert api(box, "GET", "/api/settings").json() == saved
    assert core_pids(box) == [] and len(fake_core.runs("start")) == starts

    r = post_settings(box, proxy_enabled=True, prepend_rules=RULES[:1])
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert running_rules(box)[2] == RULES[0]


def test_a_running_core_is_kept_when_a_saved_rule_names_a_missing_target(
        box, world, fake_core, zarn):
    """The boot restore starts the core without the rule (one WARN); a
    record that would start it again with the rule is refused, the core
    runs on; a change of the routing mode alone needs no start."""
    install_subscription(box)
    record = settings(proxy_enabled=True, autostart=True, prepend_rules=RULES)
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps(record))
    d = zarn(config_dir=CONFIG, token=TOKEN)
    d.wait_for("开机恢复：代理已自动拉起。", timeout=180)

    def left_out():
        return [line for line in d.lines if "未写入核心配置" in line]

    assert RULES[0] in running_rules(box) and STALE not in running_rules(box)
    warned = left_out()
    assert len(warned) == 1 and "WARN" in warned[0] and f'"{STALE}"' in warned[0], warned
    assert "目标 HongKong" in warned[0]

    pids, starts, saved = core_pids(box), len(fake_core.runs("start")), saved_settings(box)
    live = api(box, "GET", "/api/settings").json()
    r = api(box, "POST", "/api/settings", record)
    assert (r.status, r.json()) == (422, {"message": STALE_REFUSED, "success": False})
    assert saved_settings(box) == saved
    assert api(box, "GET", "/api/settings").json() == live
    assert core_pids(box) == pids and all(alive(box, pid) for pid in pids)
    assert len(fake_core.runs("start")) == starts

    # Moved to the other list it is refused the same way.
    r = post_settings(box, proxy_enabled=True, append_rules=[STALE, "MATCH,Proxy"])
    assert r.status == 422
    assert r.json()["message"] == (REFUSED + f"后置规则第 1 条 \"{STALE}\" 核心无法加载："
                                   "目标 HongKong" + UNKNOWN_TARGET)

    # The routing mode alone switches through the controller: no start.
    r = api(box, "POST", "/api/settings", dict(record, routing_mode="global"))
    assert (r.status, r.json()) == (200, {"message": "分流模式已动态切换为: 全局代理",
                                          "success": True})
    assert core_pids(box) == pids and len(fake_core.runs("start")) == starts
    assert saved_settings(box)["routing_mode"] == "global"

    # The restart route starts from the saved record, leaving the rule out
    # again with its WARN.
    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True, r.text
    assert STALE not in running_rules(box) and len(left_out()) == 2

    # Without the rule the record starts the core.
    r = post_settings(box, proxy_enabled=True, prepend_rules=RULES[:1])
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert len(left_out()) == 2
