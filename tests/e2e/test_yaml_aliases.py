"""Subscriptions whose YAML anchors and aliases would expand far past their
own size: refused with the cause named wherever such a text would enter
the store, while the daemon stays up; subscriptions that share anchors the
ordinary way still work, as far as the same nodes written out plainly
would. (Memory is measured in bench/yaml_alias_memory.py.)"""
import json
import os
import resource

import pytest

from core_helpers import CONFIG as CORE_CONFIG, DHCP, TOKEN as CORE_TOKEN, api
from fakes import mihomo_check
from fakes.panel import PanelControl
from test_panel_account import API, TOKEN, fetch, install_values, login, read_store, requests_to, signed_in_state

REFUSED = "YAML 别名展开超出上限（"
LINE_CAP = 8 << 20


def alias_document():
    """About 630 bytes: ten values, four levels of ten aliases each, and two
    nodes holding three aliases of the top level each: some 800,000 values
    once expanded."""
    lines = ["mixed-port: 7890", "mode: rule", "a: &a [" + ", ".join(["x"] * 10) + "]"]
    for before, name in zip("abcd", "bcde"):
        lines.append(f"{name}: &{name} [" + ", ".join([f"*{before}"] * 10) + "]")
    node = ("  - {{name: {0}, type: ss, server: {0}.example.com, port: 443, cipher: aes-128-gcm, "
            "password: p, udp: true, plugin-opts: {{a: *e, b: *e, c: *e}}}}")
    lines += ["proxies:", node.format("n1"), node.format("n2"),
              "proxy-groups:", "  - {name: Proxy, type: select, proxies: [n1, n2]}",
              "rules:", "  - MATCH,Proxy"]
    return "\n".join(lines) + "\n"


def shared_anchors(nodes=200, groups=30):
    """How people write configurations by hand: one template merged into
    every node, one node list shared by every group."""
    lines = ["mixed-port: 7890",
             "x-base: &base {type: ss, port: 443, cipher: aes-128-gcm, password: p, udp: true}",
             "x-all: &all [" + ", ".join(f"n{i}" for i in range(nodes)) + "]", "proxies:"]
    lines += [f"  - {{<<: *base, name: n{i}, server: s{i}.example}}" for i in range(nodes)]
    lines += ["proxy-groups:"]
    lines += [f"  - {{name: G{g}, type: select, proxies: *all}}" for g in range(groups)]
    lines += ["rules:", "  - MATCH,G0"]
    return "\n".join(lines) + "\n"


VMESS = "type: vmess, alterId: 0, cipher: auto, udp: true, tls: true, network: ws"


def vmess_subscription(nodes=20000, anchored=True):
    """NODES vmess nodes of some 340 bytes each, every one written
    {<<: *vm, …} over one six-key template (about 6.5 MiB for 20,000), or
    the same nodes written out plainly (about 7.7 MiB)."""
    lines = ["mixed-port: 7890", "mode: rule", "x-vmess: " + ("&vm " if anchored else "") + "{" + VMESS + "}",
             "proxies:"]
    for i in range(nodes):
        host = f"hk{i:05d}.edge-cdn.example.net"
        own = (f"name: '香港 IPLC {i:05d} | 1x', server: {host}, port: 443, "
               f"uuid: 6f1c3e2a-{i % 65536:04x}-4b1d-9c7e-0123456789ab, servername: {host}, "
               f"client-fingerprint: chrome, skip-cert-verify: false, "
               f"ws-opts: {{path: /v2ray/ws/{i:05d}/a1b2c3d4e5f6a7b8c9d0e1f2a, headers: {{Host: {host}}}}}")
        lines.append("  - {<<: *vm, " + own + "}" if anchored else "  - {" + own + ", " + VMESS + "}")
    lines += ["proxy-groups:", "  - {name: Proxy, type: select, proxies: [Auto, DIRECT]}",
              "  - {name: Auto, type: url-test, include-all: true, url: 'https://www.gstatic.com/generate_204', "
              "interval: 300}",
              "rules:", "  - DOMAIN-SUFFIX,google.com,Proxy", "  - MATCH,Proxy"]
    return "\n".join(lines) + "\n"


def anchored_nodes(nodes=20000, own_anchors=True, list_anchor=False):
    """vmess_subscription's nodes written out plainly, each node with an
    anchor of its own ("- &nN {…}") and, with LIST_ANCHOR, the list too
    ("proxies: &all"); no alias anywhere. Without either anchor: the plain
    twin."""
    out = []
    node = 0
    for line in vmess_subscription(nodes, anchored=False).split("\n"):
        if line == "proxies:" and list_anchor:
            line = "proxies: &all"
        elif line.startswith("  - {name: '香港") and own_anchors:
            line = f"  - &n{node} " + line[len("  - "):]
            node += 1
        out.append(line)
    return "\n".join(out)


SMALL = ("mixed-port: 7890\nmode: rule\n"
         "proxies:\n  - {name: h1, type: ss, server: h.example, port: 443, cipher: aes-128-gcm, password: p}\n"
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [h1]}\nrules:\n  - MATCH,Proxy\n")


def anchored_scalars(count=700000, anchored=True):
    """A small subscription with a list of COUNT scalars, each written
    "&aN v" (8.29 MB for 700,000), no alias; or its plain twin ("v")."""
    items = (f"&a{i} v" for i in range(count)) if anchored else ("v" for _ in range(count))
    return SMALL + "x-list: [" + ", ".join(items) + "]\n"


def one_letter_list(size):
    """The same subscription as anchored_scalars with its list filled with
    one-letter scalars ("v, v, …") to SIZE bytes: the plain document of that
    length with the most values."""
    fixed = len(SMALL) + len("x-list: []\n")
    text = SMALL + "x-list: [" + ", ".join(["v"] * ((size - fixed + 2) // 3)) + "]\n"
    return text + ["", "\n", "#\n"][size - len(text.encode())]


def shared_list_subscription(nodes=5000, groups=24):
    """NODES vmess nodes and GROUPS groups that all list every node, written
    as common YAML dumpers write one list held in many places: the first
    group's list anchored &id001, the others *id001 (block style, sorted
    keys)."""
    names = [f"🇯🇵 日本 东京 IPLC {i:05d} | 1x" for i in range(nodes)]
    lines = ["mixed-port: 7890", "mode: rule", "proxies:"]
    for i, name in enumerate(names):
        host = f"jp{i:05d}.edge-cdn.example.net"
        lines += ["- alterId: 0", "  cipher: auto", f"  name: {name}", "  network: ws", "  port: 443",
                  f"  server: {host}", "  tls: true", "  type: vmess",
                  f"  uuid: 6f1c3e2a-{i % 65536:04x}-4b1d-9c7e-0123456789ab",
                  "  ws-opts:", "    headers:", f"      Host: {host}", f"    path: /ws/{i:05d}"]
    lines.append("proxy-groups:")
    for g in range(groups):
        lines += [f"- name: 分组 {g:02d}"]
        if g == 0:
            lines.append("  proxies: &id001")
            lines += [f"  - {name}" for name in names]
        else:
            lines.append("  proxies: *id001")
        lines.append("  type: select")
    lines += ["rules:", "- DOMAIN-SUFFIX,google.com,分组 00", "- MATCH,分组 00"]
    return "\n".join(lines) + "\n"


@pytest.fixture
def panel(box, world):
    return PanelControl(box).set(**signed_in_state())


def alive(box, token=TOKEN):
    return box.http(9090, "GET", "/api/auth/status", headers={"X-API-Token": token}).status == 200


def test_fetch_refuses_an_exploding_subscription_and_keeps_the_stored_one(box, world, panel, zarn):
    install_values(box)
    panel.set(lines={"sub.test": shared_anchors()})
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    r = fetch(box)
    assert r.status == 200, r.text
    before = read_store(box)
    assert "x-base: &base" in before and "proxies: *all" in before

    assert 600 < len(alias_document().encode()) < 660
    panel.set(lines={"sub.test": alias_document()})
    r = fetch(box)
    assert r.status == 500
    assert r.text.startswith("订阅检查失败: " + REFUSED), r.text
    assert f"文档本身 {len(alias_document().strip().encode())} 字节" in r.text  # as the line decoded it
    assert read_store(box) == before
    assert alive(box) and d.proc.poll() is None
    # The ordinary one still comes in after it.
    panel.set(lines={"sub.test": shared_anchors(nodes=201)})
    assert fetch(box).status == 200
    assert "n200" in read_store(box)


def test_every_route_that_reads_a_stored_one_answers(box, world, fake_core, zarn):
    """A legacy subscription file is the one way such a text reaches the
    daemon without a fetch: every route that reads it answers, none puts it
    into the store, and the routes that would store it name the cause."""
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CORE_CONFIG}/subscription.yaml", alias_document())
    d = zarn(config_dir=CORE_CONFIG, token=CORE_TOKEN)

    r = api(box, "POST", "/api/nodes", b'[{"name": "m1", "type": "ss", "server": "m.example"}]')
    assert r.status == 400
    assert r.text.startswith("订阅 YAML 解析失败，未保存节点: " + REFUSED), r.text

    # Readers that only look fall back or come up empty; nothing is expanded.
    r = api(box, "GET", "/api/nodes")
    assert r.status == 200 and len(r.json()) == 2, r.text
    r = api(box, "GET", "/api/proxy-groups")
    assert (r.status, r.json()) == (200, [])

    r = api(box, "POST", "/api/settings", {"proxy_enabled": True, "autostart": False})
    assert r.status != 200
    assert REFUSED in r.text, r.text
    assert not box.exists(f"{CORE_CONFIG}/subscribe.enc"), "the store took the text"
    assert fake_core.runs("start") == [], "the core was given the text"
    assert alive(box, CORE_TOKEN) and d.proc.poll() is None


def test_the_stand_in_core_reads_aliases_as_the_core_does():
    """Merge keys, a shared list, an anchor given again, and a document
    read mostly out of its aliases refused, as the core's reader does."""
    cfg = mihomo_check.load_yaml(shared_anchors(nodes=3, groups=2))
    assert cfg["proxies"][2] == {"type": "ss", "port": 443, "cipher": "aes-128-gcm", "password": "p",
                                 "udp": True, "name": "n2", "server": "s2.example"}
    assert cfg["proxy-groups"][1]["proxies"] == ["n0", "n1", "n2"]
    assert mihomo_check.load_yaml("a: &x 1\nb: &x 2\nc: *x\n") == {"a": 1, "b": 2, "c": 2}
    # The anchor written last, and never a value holding itself.
    assert mihomo_check.load_yaml("a: &d {p: &d 1}\nb: *d\n") == {"a": {"p": 1}, "b": 1}
    for text in ("a: &x [*x]\n", "a: &x 0\nb: &x {k: [*x]}\n"):
        assert mihomo_check.check_text(text) == "yaml: anchor 'x' value contains itself", text
    assert mihomo_check.check_text(alias_document()) == "yaml: document contains excessive aliasing"
    assert mihomo_check.check_text(shared_list_subscription(nodes=300, groups=24)) is None


def test_twenty_thousand_merged_nodes_sync_as_their_plain_twin(box, world, panel, fake_core, zarn):
    """20,000 vmess nodes over one template (6.5 MiB; 7.7 MiB written out)
    are fetched, stored, loaded by the stand-in core, regenerated by the
    settings and read by an import."""
    install_values(box)
    d = zarn(config_dir=CORE_CONFIG, token=TOKEN)
    assert login(box).status == 200
    document = vmess_subscription()
    assert 6 << 20 < len(document.encode()) < len(vmess_subscription(anchored=False).encode()) < LINE_CAP
    panel.set(lines={"sub.test": document})
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 200, r.text
    assert r.json()["yaml_preview_length"] == len(document.strip().encode())
    stored = read_store(box, CORE_CONFIG)
    assert stored.count("  - {<<: *vm, name: ") == 20000 and "x-vmess: &vm {" in stored
    # The stand-in core loads it (its own configuration test, without the
    # time limit of a start).
    box.write_text("/tmp/anchored.yaml", stored)
    r = box.run([fake_core.path, "-t", "-d", "/tmp", "-f", "/tmp/anchored.yaml"], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr

    # Settings with the proxy on regenerate it into the store (the core is
    # made to fail its start at once, so no start waits on 20,000 nodes).
    fake_core.control(fail="start")
    r = box.http(9090, "POST", "/api/settings", headers=API, timeout=300,
                 body={"proxy_enabled": True, "autostart": False, "lan_port": 7899})
    assert r.status == 500 and r.json()["error"] == "core_start_failed", r.text
    assert REFUSED not in r.text
    stored = read_store(box, CORE_CONFIG)
    assert "mixed-port: 7899" in stored and stored.count("{<<: *vm, ") == 20000

    # An import reads it and writes its own nodes in their place.
    r = box.http(9090, "POST", "/api/nodes", headers=API, timeout=300,
                 body=json.dumps([{"name": "m1", "type": "ss", "server": "m.example", "password": "p",
                                   "cipher": "aes-128-gcm"}]).encode())
    assert r.status == 200, r.text
    stored = read_store(box, CORE_CONFIG)
    assert "*vm" not in stored and "x-vmess: &vm {" in stored and "name: \"m1\"" in stored
    assert mihomo_check.check_text(stored) is None
    assert d.proc.poll() is None


def test_one_node_list_shared_by_every_group_syncs_and_the_core_runs_it(box, world, panel, fake_core, zarn):
    """5,000 nodes whose 24 groups share one list (&id001): fetched with the
    proxy on, the stand-in core runs it; an import then rewrites the list."""
    install_values(box)
    config_dir = os.path.dirname(os.path.dirname(fake_core.path))
    box.write_text(f"{config_dir}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    document = shared_list_subscription()
    panel.set(lines={"sub.test": document})
    d = zarn(config_dir=config_dir, token=TOKEN)
    d.wait_for("开机恢复：未找到有效订阅配置，跳过自动拉起")
    assert login(box).status == 200
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 200, r.text
    starts = fake_core.runs("start")
    assert len(starts) == 1
    running = box.read_text(starts[0]["argv"][3])
    assert "proxies: &id001" in running and running.count("proxies: *id001") == 23
    assert mihomo_check.check_text(running) is None
    groups = {g["name"]: g for g in box.http(9090, "GET", "/api/proxy-groups", headers=API, timeout=120).json()}
    assert len(groups["分组 23"]["all"]) == 5000 and groups["分组 23"]["all"][-1] == "🇯🇵 日本 东京 IPLC 04999 | 1x"

    nodes = [{"name": f"新 {i}", "type": "ss", "server": f"n{i}.example", "password": "p",
              "cipher": "aes-128-gcm"} for i in range(3)]
    r = box.http(9090, "POST", "/api/nodes", headers=API, timeout=300, body=json.dumps(nodes).encode())
    assert r.status == 200, r.text
    running = box.read_text(fake_core.runs("start")[-1]["argv"][3])
    cfg = mihomo_check.load_yaml(running)
    assert mihomo_check.check_config(cfg) is None
    lists = [g["proxies"] for g in cfg["proxy-groups"] if g["name"].startswith("分组 ")]
    assert lists == [["新 0", "新 1", "新 2"]] * 24
    assert d.proc.poll() is None


def test_a_line_takes_aliases_as_far_as_it_takes_plain_text(box, world, panel, zarn):
    """What a subscription expands to (its plain twin: every alias written
    out, the "&vm " mark gone) may be as long as a line's body may be: a
    twin of 8 MiB exactly is stored, one byte more is refused naming that
    length and the store keeps what it had, as a plain subscription one
    byte over the line's cap is."""
    install_values(box)
    zarn(token=TOKEN)
    assert login(box).status == 200
    anchored = vmess_subscription().rstrip("\n")
    plain = vmess_subscription(anchored=False).rstrip("\n")
    pad = LINE_CAP - len(plain.encode()) - len("\n#")

    def padded(text, more=0):
        return text + "\n#" + "c" * (pad + more)

    assert len(padded(plain).encode()) == LINE_CAP
    panel.set(lines={"sub.test": padded(anchored)})
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 200, r.text
    before = read_store(box)
    assert before.count("{<<: *vm, ") == 20000

    over = padded(anchored, 1)
    panel.set(lines={"sub.test": over})
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 500
    assert r.text == (f"订阅检查失败: {REFUSED}展开后约 {LINE_CAP + 1} 字节，超过 {LINE_CAP} 字节；"
                      f"文档本身 {len(over.encode())} 字节）"), r.text
    assert read_store(box) == before
    panel.set(lines={"sub.test": padded(plain, 1)})
    r = fetch(box)
    assert (r.status, r.text) == (500, "全部订阅线路拉取均超时或失败")
    assert read_store(box) == before


# What the daemon may take beyond its idle heap while it reads one of the
# documents below: about twice what the plain document of their length
# with the most values (a list of one-letter scalars) needs on any path.
HEAP_TO_SPARE = 80 << 20


def vm_data(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmData:"))


def test_anchors_without_aliases_cost_what_their_plain_text_costs(box, world, panel, fake_core, zarn):
    """Anchors no alias names keep nothing and count for nothing: 11,000
    nodes each anchored inside an anchored list (4.5 MB) sync, and the
    group list is then read from the store, not fetched again; 700,000
    anchored scalars (8.3 MB) sync, regenerate into the store and take an
    import. All of it within a heap of HEAP_TO_SPARE beyond the idle one,
    which a copy kept per anchor would pass several times over."""
    install_values(box)
    # A first subscription without groups, so every route has run (its
    # threads are part of the idle heap) and the group list had to fetch.
    nodes_only = "mixed-port: 7890\nproxies:\n  - {name: h1, type: ss, server: h.example, port: 443, " \
                 "cipher: aes-128-gcm, password: p}\n"
    panel.set(lines={"sub.test": nodes_only})
    d = zarn(config_dir=CORE_CONFIG, token=TOKEN)
    assert login(box).status == 200
    fake_core.control(fail="start")
    assert fetch(box).status == 200
    assert box.http(9090, "GET", "/api/proxy-groups", headers=API, timeout=120).json() == []
    r = box.http(9090, "POST", "/api/settings", headers=API, timeout=120,
                 body={"proxy_enabled": True, "autostart": False})
    assert r.json()["error"] == "core_start_failed", r.text
    node = json.dumps([{"name": "m1", "type": "ss", "server": "m.example", "password": "p",
                        "cipher": "aes-128-gcm"}]).encode()
    assert box.http(9090, "POST", "/api/nodes", headers=API, timeout=120, body=node).status == 200
    pid = box.inner_pid(d.proc)
    heap = vm_data(pid) + HEAP_TO_SPARE
    resource.prlimit(pid, resource.RLIMIT_DATA, (heap, heap))

    nested = anchored_nodes(11000, list_anchor=True)
    assert nested.count("&") == 11001 and "*" not in nested
    panel.set(lines={"sub.test": nested})
    lines_before = len(requests_to(world, "sub.test"))
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 200, r.text
    stored = read_store(box, CORE_CONFIG)
    assert "proxies: &all\n  - &n0 {" in stored and "\n  - &n10999 {name: '香港 IPLC 10999 | 1x'" in stored
    r = box.http(9090, "GET", "/api/proxy-groups", headers=API, timeout=300)
    assert r.status == 200
    assert [g["name"] for g in r.json()][:2] == ["Proxy", "Auto"], r.text[:300]
    assert len(requests_to(world, "sub.test")) == lines_before + 1, "the group list fetched it again"

    scalars = anchored_scalars()
    assert len(scalars.encode()) > 8_000_000 and "*" not in scalars
    panel.set(lines={"sub.test": scalars})
    r = box.http(9090, "POST", "/api/subscribe/fetch", headers=API, timeout=300)
    assert r.status == 200, r.text
    r = box.http(9090, "POST", "/api/settings", headers=API, timeout=300,
                 body={"proxy_enabled": True, "autostart": False, "lan_port": 7899})
    assert r.status == 500 and r.json()["error"] == "core_start_failed", r.text
    assert "std::bad_alloc" not in r.text
    stored = read_store(box, CORE_CONFIG)
    assert "mixed-port: 7899" in stored and "&a699999 v]" in stored
    r = box.http(9090, "POST", "/api/nodes", headers=API, timeout=300, body=node)
    assert r.status == 200, r.text
    stored = read_store(box, CORE_CONFIG)
    assert 'name: "m1"' in stored and "&a699999 v]" in stored and "h1" not in stored
    assert d.proc.poll() is None
