"""Custom rules that name a node an import or a subscription fetch removes:
the configuration the core is started with leaves them out (one WARN line
each), the core keeps running, the settings keep them, and they are back in
force when the node is. Only a settings record that would start the core
with such a rule is refused."""
import json
import os

import pytest

from core_helpers import (CONFIG, DHCP, TOKEN, api, core_pids, post_settings, saved_settings,
                          wait_until)
from fakes import mihomo_check
from fakes.mihomo_check import load_yaml
from fakes.panel import PanelControl
from test_panel_account import install_values, signed_in_state

NODES = {name: {"name": name, "type": "ss", "server": f"{name.lower()}.example", "port": 8388,
                "cipher": "aes-128-gcm", "password": "x"}
         for name in ("HK", "JP")}


def subscription(names):
    """A panel's subscription with the nodes NAMES in one group."""
    nodes = "".join(f"  - {json.dumps(NODES[n])}\n" for n in names)
    return (f"proxies:\n{nodes}proxy-groups:\n"
            f"  - {{name: Proxy, type: select, proxies: [{', '.join(names)}, DIRECT]}}\n"
            "rules:\n  - DOMAIN-SUFFIX,jp.example,JP\n  - MATCH,Proxy\n")


class ByImport:
    """The node list changes through POST /api/nodes."""

    def __init__(self, box, world, zarn):
        box.write_text(f"{CONFIG}/subscription.yaml", subscription(["HK", "JP"]))
        self.box, self.daemon = box, zarn(config_dir=CONFIG, token=TOKEN)

    def offer(self, names):
        r = api(self.box, "POST", "/api/nodes", json.dumps([NODES[n] for n in names]).encode())
        assert (r.status, r.json()) == (200, {"message": "节点配置已保存成功！", "success": True})


class ByFetch:
    """The node list changes through the panel's subscription, fetched by
    POST /api/subscribe/fetch."""

    def __init__(self, box, world, zarn):
        install_values(box)
        self.panel = PanelControl(box).set(**signed_in_state())
        self.box, self.daemon = box, zarn(config_dir=CONFIG, token=TOKEN)
        r = api(box, "POST", "/api/auth/login",
                {"email": "me@x.test", "password": "p", "api_url": "panel-a.test"})
        assert r.status == 200, r.text
        self.offer(["HK", "JP"])

    def offer(self, names):
        text = subscription(names)
        self.panel.set(lines={"panel-a.test": text, "sub.test": text})
        r = api(self.box, "POST", "/api/subscribe/fetch", b"")
        assert r.status == 200, r.text


def running_rules(box):
    running = box.read_text(box.read_text("/run/zarn-helper-config.path"))
    assert mihomo_check.check_text(running) is None, running
    return load_yaml(running)["rules"]


def left_out_lines(daemon, rule):
    return [line for line in daemon.lines if "未写入核心配置" in line and f'"{rule}"' in line]


def watchdog_checks(box, count=3):
    """Waits for COUNT checks of the daemon's core watchdog. Each check cuts
    the core's log back once it passed 1 MiB: the log is padded past that
    and the cut awaited, COUNT times."""
    log = box.path("/var/log/mihomo.log")
    for _ in range(count):
        with open(log, "a") as f:
            f.write("# padding\n" * (120 << 10))
        assert wait_until(lambda: os.path.getsize(log) < (1 << 20), timeout=90.0), \
            "no watchdog check within 90 s"


@pytest.mark.parametrize("how", [ByImport, ByFetch], ids=["import", "fetch"])
@pytest.mark.parametrize("lists, rule", [
    ({"prepend_rules": ["DOMAIN-SUFFIX,hk.example,HK"]}, "DOMAIN-SUFFIX,hk.example,HK"),
    ({"append_rules": ["GEOIP,CN,DIRECT", "MATCH,HK"]}, "MATCH,HK"),
], ids=["prepend rule", "append catch-all"])
def test_a_node_that_goes_takes_its_rules_out_of_the_core_config_only(
        box, world, fake_core, zarn, how, lists, rule):
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    source = how(box, world, zarn)
    r = post_settings(box, proxy_enabled=True, **lists)
    assert r.status == 200, r.text
    assert rule in running_rules(box)

    source.offer(["JP"])
    rules = running_rules(box)
    assert rule not in rules
    assert rules[-1] == "MATCH,Proxy", "the subscription's catch-all closes the rules"
    warned = left_out_lines(source.daemon, rule)
    assert len(warned) == 1 and "WARN" in warned[0], warned
    pids = core_pids(box)
    assert len(pids) == 1
    watchdog_checks(box)
    assert core_pids(box) == pids, "the core ran on through three watchdog checks"
    assert "核心意外退出" not in source.daemon.stdout
    for key, value in lists.items():
        assert saved_settings(box)[key] == value
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is True

    source.offer(["HK", "JP"])
    rules = running_rules(box)
    assert rule in rules
    if rule.startswith("MATCH,"):
        assert rules[-1] == rule
    assert len(left_out_lines(source.daemon, rule)) == 1, "nothing was left out this time"


def test_a_start_with_a_rule_whose_node_went_is_refused_and_the_core_runs_on(
        box, world, fake_core, zarn):
    """The saved record asked for again with the proxy on, after an import
    took the rule's node: refused before anything is saved or stopped."""
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    source = ByImport(box, world, zarn)
    rules = {"prepend_rules": ["DOMAIN,a.example,DIRECT", "DOMAIN-SUFFIX,hk.example,HK"]}
    assert post_settings(box, proxy_enabled=True, **rules).status == 200

    source.offer(["JP"])
    pids, saved = core_pids(box), saved_settings(box)
    r = post_settings(box, proxy_enabled=True, **rules)
    assert (r.status, r.json()) == (422, {
        "message": "设置未保存：前置规则第 2 条 \"DOMAIN-SUFFIX,hk.example,HK\" 核心无法加载：目标 HK "
                   "不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标",
        "success": False})
    assert saved_settings(box) == saved
    assert core_pids(box) == pids
    assert "DOMAIN-SUFFIX,hk.example,HK" not in running_rules(box)

    # With the node back the same record starts the core with the rule.
    source.offer(["HK", "JP"])
    r = post_settings(box, proxy_enabled=True, **rules)
    assert r.status == 200 and r.json()["message"].startswith("代理服务已成功启动！"), r.text
    assert "DOMAIN-SUFFIX,hk.example,HK" in running_rules(box)
