"""Node imports with the proxy on, whatever the nodes are called and
wherever the names come from (an import, or the subscription itself at a
start, at boot restore or from a subscription fetch): every configuration
the core is started with passes the checks the core makes, the core keeps
running, a probe through a chosen node gets through, and the groups that
held the nodes hold the nodes of every later import."""
import json
from dataclasses import dataclass, field

import pytest

from core_helpers import CONFIG, DHCP, TOKEN, api, core_pids, post_settings, wait_until
from fakes import mihomo_check
from fakes.mihomo_check import load_yaml
from fakes.panel import PanelControl
from test_panel_account import install_values, signed_in_state

PROBE = "__helper_probe__"
HOLDING = f"x name: {PROBE}"

NODE = {"type": "ss", "server": "192.0.2.9", "port": 8388, "cipher": "aes-128-gcm", "password": "x"}

# A panel's subscription: its nodes named in groups, a rule and a sub-rule.
BASE = """\
proxies:
  - {name: HK, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: JP, type: ss, server: 192.0.2.2, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - name: Proxy
    type: select
    proxies: [Auto, HK, JP, DIRECT]
  - {name: Auto, type: url-test, proxies: [HK, JP], url: 'https://www.gstatic.com/generate_204', interval: 300}
sub-rules:
  via-hk:
    - DOMAIN,x.example,HK
    - MATCH,DIRECT
rules:
  - SUB-RULE,(NETWORK,tcp),via-hk
  - DOMAIN,jp.example,JP
  - MATCH,Proxy
"""


def with_node(name):
    """BASE with one more node NAME, listed in both groups."""
    entry = json.dumps({"name": name, **NODE}, ensure_ascii=False)
    return (BASE.replace("proxy-groups:", f"  - {entry}\nproxy-groups:")
            .replace("[Auto, HK, JP, DIRECT]", f"[Auto, HK, JP, {json.dumps(name)}, DIRECT]")
            .replace("proxies: [HK, JP]", f"proxies: [HK, JP, {json.dumps(name)}]"))


def nodes(*names):
    return [{"name": n, **NODE} for n in names]


@dataclass
class Case:
    id: str
    subscription: str
    source: str                 # how the subscription reaches the core: start, boot or fetch
    imports: list               # the node lists posted after that, in order
    probe_first: str = None     # a node to probe through before the imports
    probe_last: str = None      # a node to probe through after them
    members: dict = field(default_factory=dict)  # group -> members after the last import
    sub_rules: dict = field(default_factory=dict)  # sub-rule -> items after the last import


CASES = [
    Case("sub-rule naming a node the import drops", BASE, "start", [nodes("US")],
         members={"Proxy": ["Auto", "US", "DIRECT"], "Auto": ["US"]},
         sub_rules={"via-hk": ["DOMAIN,x.example,Proxy", "MATCH,DIRECT"]}),
    Case("node named like the probe group, imported", BASE, "start", [nodes(PROBE)],
         probe_last=f"{PROBE} 2", members={"Auto": [f"{PROBE} 2"]}),
    Case("node name holding the probe group's, imported", BASE, "start", [nodes(HOLDING)],
         probe_last=HOLDING, members={"Auto": [HOLDING]}),
] + [
    Case(f"node named like the probe group, from {source}", with_node(PROBE), source,
         [nodes("US")], members={"Auto": ["US"]})
    for source in ("start", "boot", "fetch")
] + [
    Case(f"node name holding the probe group's, from {source}", with_node(HOLDING), source,
         [nodes("US", HOLDING)], probe_first=HOLDING, probe_last=HOLDING,
         members={"Auto": ["US", HOLDING]})
    for source in ("start", "boot", "fetch")
] + [
    Case("an empty list, then one node", BASE, "start", [[], nodes("X")],
         members={"Proxy": ["Auto", "X", "DIRECT"], "Auto": ["X"]}),
    Case("an empty list twice, then two nodes", BASE, "start", [[], [], nodes("X", "Y")],
         members={"Proxy": ["Auto", "X", "Y", "DIRECT"], "Auto": ["X", "Y"]}),
]


def running_config(box):
    return box.read_text(box.read_text("/run/zarn-helper-config.path"))


def loads(box):
    """The running configuration, after checking the core loads it."""
    text = running_config(box)
    assert mihomo_check.check_text(text) is None, text
    return load_yaml(text)


def core_still_runs(box, fake_core):
    """The core the last start launched is the one running: the start
    that answered was not followed by a failure or a restart."""
    starts = fake_core.runs("start")
    assert starts and core_pids(box) == [starts[-1]["pid"]], (starts, core_pids(box))


def probe_through(box, node):
    r = api(box, "POST", "/api/service-probe", {"proxy-name": node, "names": ["google"]})
    assert r.status == 200, r.text
    assert [(row["status"], row["chains"]) for row in r.json()] == [("available", [node])]


def come_up(box, zarn, panel, case):
    """The daemon running with CASE's subscription and the proxy on."""
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    if case.source == "fetch":
        box.write_text(f"{CONFIG}/subscription.yaml", BASE)
    else:
        box.write_text(f"{CONFIG}/subscription.yaml", case.subscription)
    if case.source == "boot":
        box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True}))
        d = zarn(config_dir=CONFIG, token=TOKEN)
        d.wait_for("开机恢复：代理已自动拉起。代理核心已成功启动并就绪（", timeout=180)
        return
    zarn(config_dir=CONFIG, token=TOKEN)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200, r.text
    if case.source == "fetch":
        install_values(box)
        panel.set(**signed_in_state(), lines={"panel-a.test": case.subscription,
                                              "sub.test": case.subscription})
        r = api(box, "POST", "/api/auth/login",
                {"email": "me@x.test", "password": "p", "api_url": "panel-a.test"})
        assert r.status == 200, r.text
        r = api(box, "POST", "/api/subscribe/fetch")
        assert r.status == 200, r.text


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_imports_keep_the_core_loading(box, world, fake_core, zarn, case):
    come_up(box, zarn, PanelControl(box), case)
    first = loads(box)
    core_still_runs(box, fake_core)
    # The probe group is added unless a node already bears its name.
    named = PROBE in [p["name"] for p in first["proxies"]]
    assert [g["name"] for g in first["proxy-groups"]].count(PROBE) == (0 if named else 1)
    if case.probe_first:
        probe_through(box, case.probe_first)

    for posted in case.imports:
        r = api(box, "POST", "/api/nodes", json.dumps(posted).encode())
        assert (r.status, r.json()) == (200, {"success": True, "message": "节点配置已保存成功！"})
        cfg = loads(box)
        core_still_runs(box, fake_core)

    groups = {g["name"]: g["proxies"] for g in cfg["proxy-groups"]}
    assert {name: groups[name] for name in case.members} == case.members
    assert [g["name"] for g in cfg["proxy-groups"]].count(PROBE) == 1
    for name, items in case.sub_rules.items():
        assert cfg["sub-rules"][name] == items
    if case.probe_last:
        probe_through(box, case.probe_last)
    # Every imported node can be chosen in the groups that hold the nodes.
    listed = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
    last = [n["name"] for n in case.imports[-1]]
    for name in last:
        written = f"{PROBE} 2" if name == PROBE else name
        assert written in listed["Auto"]["all"], listed
        r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": written})
        assert r.status == 200, r.text
    if last:
        want = f"{PROBE} 2" if last[-1] == PROBE else last[-1]
        assert wait_until(lambda: {g["name"]: g["now"] for g in api(
            box, "GET", "/api/proxy-groups").json()}["Proxy"] == want, timeout=60)
    core_still_runs(box, fake_core)
