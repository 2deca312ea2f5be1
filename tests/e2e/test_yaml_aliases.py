"""Subscriptions whose YAML anchors and aliases would expand far past their
own size: refused with the cause named wherever such a text would enter
the store, while the daemon stays up; subscriptions that share anchors the
ordinary way still work. (Memory is measured in bench/yaml_alias_memory.py.)"""
import pytest

from core_helpers import CONFIG as CORE_CONFIG, DHCP, TOKEN as CORE_TOKEN, api
from fakes.panel import PanelControl
from test_panel_account import TOKEN, fetch, install_values, login, read_store, signed_in_state

REFUSED = "YAML 别名展开超出上限（"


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
