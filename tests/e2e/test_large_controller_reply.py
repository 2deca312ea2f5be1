"""The core's table of nodes is read as it arrives: 20,000 imported nodes
with full delay histories make a /proxies reply far past any cap on a whole
reply, and the node metadata, the groups and a selection still come from
the core. (The daemon's memory for it is measured in
bench/controller_reply_memory.py.)"""
import json
import zlib

from core_helpers import CONFIG, TOKEN, api, install_subscription, post_settings, wait_until

NODES = 20000


def node_list(count):
    """COUNT trojan nodes as a panel exports them."""
    return json.dumps([{"name": f"HK {i:05d}", "type": "trojan", "server": f"t{i}.example.com",
                        "port": 443, "password": f"pw{i:05d}"} for i in range(count)],
                      separators=(",", ":")).encode()


def core_delay(name):
    """The delay the fake core has recorded for NAME (fakes/mihomo_state.py)."""
    return 50 + zlib.crc32(name.encode()) % 250


def test_twenty_thousand_nodes_with_full_histories(box, world, fake_core, zarn):
    install_subscription(box)
    fake_core.control(history=10)
    zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    r = api(box, "POST", "/api/nodes", node_list(NODES), timeout=600)
    assert r.status == 200, r.text

    secret = box.read_text(f"{CONFIG}/.controller_secret").strip()
    reply = box.http(9097, "GET", "/proxies", headers={"Authorization": f"Bearer {secret}"}, timeout=120)
    assert reply.status == 200 and len(reply.body) > 24 << 20, len(reply.body)
    sample = json.loads(reply.body)["proxies"]["HK 00007"]
    assert len(sample["history"]) == 10 and len(sample["extra"]) == 1

    meta = api(box, "GET", "/api/nodes/meta").json()
    nodes = {name: m for name, m in meta.items() if name.startswith("HK ")}
    assert len(nodes) == NODES
    wrong = [(name, m) for name, m in nodes.items()
             if m != {"type": "Trojan", "udp": True, "delay": core_delay(name)}]
    assert wrong == [], wrong[:3]

    # The groups are the core's (its type words), with every member.
    groups = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
    assert groups["Proxy"]["type"] == "Selector" and groups["Auto"]["type"] == "URLTest"
    assert len(groups["Proxy"]["all"]) == NODES and groups["Proxy"]["all"][-1] == "HK 19999"
    assert len(groups["GLOBAL"]["all"]) >= NODES

    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "HK 19999"})
    assert r.status == 200, r.text

    def chosen():
        rows = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
        return rows["Proxy"]["now"] == "HK 19999" and rows["Proxy"]["type"] == "Selector"
    assert wait_until(chosen, timeout=60)
    puts = [e for e in fake_core.api_log() if e["method"] == "PUT" and e["path"] == "/proxies/Proxy"]
    assert puts and json.loads(puts[-1]["body"]) == {"name": "HK 19999"}
