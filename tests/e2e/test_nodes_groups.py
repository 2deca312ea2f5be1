"""Nodes and groups through the API: the node list without server data,
node import into the stored subscription, group selections with their
cascade and files, node metadata and delay tests, also against a hostile
controller."""
import hashlib
import json
import os
import shutil
import threading
import time

import pytest

from core_helpers import (CONFIG, DHCP, SUBSCRIPTION, TOKEN, api, core_pids, install_subscription,
                          post_settings, saved_settings, wait_until)
from fakes import mihomo_check
from fakes.mihomo_check import check_config, load_yaml
from test_takeover import driver_binary

PLANTED = """\
proxies:
  - {name: A, type: vmess, server: planted-server-1.example, port: 443, uuid: planted-uuid-1}
  - name: B
    type: trojan
    server: planted-server-2.example
    password: planted-password-2
  - {name: C, server: planted-server-3.example, password: planted-password-3}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, B, C]}
rules:
  - MATCH,Proxy
"""

HOSTILE_NAMES = ["a\nexternal-controller: 0.0.0.0:1", "yes", "0123", "::1", "<<",
                 "a\x7fb", "\u2028", "🇭🇰 香港 01"]


def node_id(name):
    return hashlib.sha256(name.encode()).digest()[:16].hex().lstrip("0") or "0"


def store_text(box):
    """The subscription store's text, as the daemon reads it."""
    shutil.copy(driver_binary(), box.share("takeover_driver"))
    os.chmod(box.share("takeover_driver"), 0o755)
    r = box.run(["/run/zarn-box/takeover_driver", "show-subscription", CONFIG],
                env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    return r.stdout


def strict_yaml(text):
    return load_yaml(text)


def outside_blocks(text, keys=("proxies:", "proxy-groups:")):
    """The lines of TEXT outside its root blocks KEYS."""
    out, inside = [], False
    for line in text.split("\n"):
        if line and line[0] not in " \t-#":
            inside = line.startswith(keys)
        if not inside:
            out.append(line)
    return out


def post_nodes(box, body):
    return api(box, "POST", "/api/nodes", body.encode() if isinstance(body, str) else body)


def controller_names(box):
    meta = api(box, "GET", "/api/nodes/meta").json()
    return {n for n, m in meta.items() if m["type"] not in ("Direct", "Reject", "RejectDrop",
                                                          "Pass", "Compatible")}


def ping(box, body=b"", timeout=60.0):
    r = api(box, "POST", "/api/nodes/ping", body, timeout=timeout)
    assert r.status == 200, r.text
    return r.json()


@pytest.fixture
def planted(box, world, fake_core, zarn):
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CONFIG}/subscription.yaml", PLANTED)
    return zarn(config_dir=CONFIG, token=TOKEN)


@pytest.fixture
def daemon(box, world, fake_core, zarn):
    install_subscription(box)
    return zarn(config_dir=CONFIG, token=TOKEN)


def test_node_list_shows_no_server_data(box, planted):
    r = api(box, "GET", "/api/nodes")
    assert r.status == 200
    assert r.json() == [{"id": node_id(n), "key": f"node_{i}", "name": n, "type": t}
                        for i, (n, t) in enumerate([("A", "vmess"), ("B", "trojan"), ("C", "ss")], 1)]
    assert "planted" not in r.text

    box.write_text(f"{CONFIG}/nodes.json", "  []\n")
    assert [n["name"] for n in api(box, "GET", "/api/nodes").json()] == ["A", "B", "C"]
    box.write_text(f"{CONFIG}/nodes.json", '[{"title": "F", "server": "planted"}, 7]')
    r = api(box, "GET", "/api/nodes")
    assert [(n["key"], n["name"]) for n in r.json()] == [("node_1", "F"), ("node_2", "未命名节点")]
    assert "planted" not in r.text


def test_import_keeps_hostile_texts_as_texts(box, fake_core, planted):
    posted = [{"name": n, "type": "ss", "server": "192.0.2.1", "port": "+8443",
               "password": "123456", "external-controller": "0.0.0.0:1", "<<": {"x": 1}}
              for n in HOSTILE_NAMES]
    r = post_nodes(box, json.dumps(posted))
    assert (r.status, r.json()) == (200, {"message": "节点配置已保存成功！", "success": True})
    assert list(r.json()) == ["message", "success"]

    doc = strict_yaml(store_text(box))
    assert doc["external-controller"] == "127.0.0.1:9097"
    assert [p["name"] for p in doc["proxies"]] == HOSTILE_NAMES
    for p in doc["proxies"]:
        assert (p["password"], p["port"], p["external-controller"], p["<<"]) == \
            ("123456", 8443, "0.0.0.0:1", {"x": 1})
    # The group named the old nodes: it now names the new ones.
    assert doc["proxy-groups"][0]["proxies"] == HOSTILE_NAMES
    assert check_config(doc) is None

    assert post_settings(box, proxy_enabled=True).status == 200
    assert controller_names(box) == set(HOSTILE_NAMES)


def test_imports_leave_everything_outside_the_nodes(box, planted):
    texts = []
    imports = ([{"name": "one"}], [{"name": n} for n in HOSTILE_NAMES], [{"name": "three"}])
    for nodes in imports:
        assert post_nodes(box, json.dumps(nodes)).status == 200
        texts.append(store_text(box))
    rest = [outside_blocks(t) for t in texts]
    assert rest[0] == rest[1] == rest[2]
    assert [strict_yaml(t)["proxy-groups"] for t in texts] == \
        [[{"name": "Proxy", "type": "select", "proxies": [n["name"] for n in nodes]}]
         for nodes in imports]
    rules = [strict_yaml(t)["rules"] for t in texts]
    assert rules[0] == rules[1] == rules[2] and len(rules[0]) == len(set(rules[0]))
    assert [p["name"] for p in strict_yaml(texts[2])["proxies"]] == ["three"]


# A panel's subscription whose groups and one rule name its nodes.
JAPAN = """\
proxies:
  - {name: 🇯🇵 日本 01, type: ss, server: jp1.example, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: 🇯🇵 日本 02, type: ss, server: jp2.example, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - name: 🚀 节点选择
    type: select
    proxies:
      - ♻️ 自动选择
      - 🇯🇵 日本 01
      - 🇯🇵 日本 02
      - DIRECT
  - {name: ♻️ 自动选择, type: url-test, proxies: [🇯🇵 日本 01, 🇯🇵 日本 02], url: 'https://www.gstatic.com/generate_204', interval: 300}
rules:
  - DOMAIN-SUFFIX,jp.example,🇯🇵 日本 02
  - MATCH,🚀 节点选择
"""


def running_config(box):
    """The configuration the running core was started with."""
    return box.read_text(box.read_text("/run/zarn-helper-config.path"))


@pytest.fixture
def japan(box, world, fake_core, zarn):
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CONFIG}/subscription.yaml", JAPAN)
    return zarn(config_dir=CONFIG, token=TOKEN)


@pytest.mark.parametrize("nodes, members", [
    ([{"name": "🇺🇸 美国 01", "type": "trojan", "server": "us.example", "password": "p"},
      {"name": "🇭🇰 香港 01", "type": "ss", "server": "hk.example", "cipher": "aes-128-gcm",
       "password": "p"}],
     {"🚀 节点选择": ["♻️ 自动选择", "🇺🇸 美国 01", "🇭🇰 香港 01", "DIRECT"],
      "♻️ 自动选择": ["🇺🇸 美国 01", "🇭🇰 香港 01"]}),
    ([], {"🚀 节点选择": ["♻️ 自动选择", "DIRECT"], "♻️ 自动选择": ["DIRECT"]}),
], ids=["new nodes", "empty list"])
def test_import_with_the_proxy_on_keeps_the_core_running(box, fake_core, japan, nodes, members):
    assert post_settings(box, proxy_enabled=True).status == 200
    r = post_nodes(box, json.dumps(nodes))
    assert (r.status, r.json()) == (200, {"message": "节点配置已保存成功！", "success": True})
    running = running_config(box)
    assert mihomo_check.check_text(running) is None, running
    cfg = load_yaml(running)
    assert {g["name"]: g["proxies"] for g in cfg["proxy-groups"] if g["name"] in members} == members
    assert "DOMAIN-SUFFIX,jp.example,🚀 节点选择" in cfg["rules"]
    # The console's group list, from the running core (built-ins left out).
    groups = {g["name"]: g["all"] for g in api(box, "GET", "/api/proxy-groups").json()}
    assert {name: groups[name] for name in members} == \
        {name: [m for m in listed if m != "DIRECT"] for name, listed in members.items()}
    assert core_pids(box) and saved_settings(box)["proxy_enabled"] is True
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is True


def test_import_with_the_proxy_off_leaves_a_store_the_next_start_loads(box, fake_core, japan):
    assert post_nodes(box, json.dumps([{"name": "🇺🇸 美国 01", "type": "ss"}])).status == 200
    assert core_pids(box) == []
    stored = store_text(box)
    assert mihomo_check.check_text(stored) is None, stored
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200, r.text
    assert mihomo_check.check_text(running_config(box)) is None


def test_import_of_too_many_nodes_is_refused(box, planted):
    before = store_text(box)
    r = post_nodes(box, "[" + ",".join(['{"name":"n"}'] * 20001) + "]")
    assert (r.status, r.text) == (400, "节点数量超过上限: 一次最多导入 20000 个节点")
    assert store_text(box) == before
    assert post_nodes(box, "[" + ",".join([f'{{"name":"n{i}"}}' for i in range(20000)]) + "]"
                      ).status == 200
    assert len(strict_yaml(store_text(box))["proxies"]) == 20000


def test_import_refusals_leave_the_store_alone(box, zarn):
    zarn(config_dir=CONFIG, token=TOKEN)
    r = post_nodes(box, "[]")
    assert (r.status, r.text) == (400, "未找到有效的订阅配置")
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"

    box.write_text(f"{CONFIG}/subscription.yaml", PLANTED)
    assert post_nodes(box, '{"name": "kept"}').status == 200
    with open(box.path(f"{CONFIG}/subscribe.enc"), "rb") as f:
        stored = f.read()
    for body, text in [("5", "节点 JSON 必须是对象或数组"), ('"x"', "节点 JSON 必须是对象或数组"),
                       ("{", "节点 JSON 格式解析失败: ")]:
        r = post_nodes(box, body)
        assert r.status == 400 and r.text.startswith(text), (body, r.text)
        with open(box.path(f"{CONFIG}/subscribe.enc"), "rb") as f:
            assert f.read() == stored


def selections(box, path):
    try:
        return box.read_text(path)
    except OSError:
        return ""


def test_select_cascades_and_remembers(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    before = len(fake_core.api_log())
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "jp-1"})
    assert r.status == 200
    assert r.text == ('{"group":"Proxy","message":"已成功切换 Proxy 为 jp-1",'
                      '"selected":"jp-1","status":"success"}')

    # The choice is stored before the reply; the cascade's pairs follow it.
    def files_hold():
        return all('"Proxy":"jp-1"' in selections(box, p) and '"GLOBAL":"jp-1"' in selections(box, p)
                   for p in (f"{CONFIG}/group_selections.json", "/tmp/mihomo/group_selections.json"))
    assert wait_until(files_hold, timeout=15)
    primary = json.loads(box.read_text(f"{CONFIG}/group_selections.json"))
    assert primary["Proxy"] == "jp-1" and primary["GLOBAL"] == "jp-1"
    assert " " not in box.read_text(f"{CONFIG}/group_selections.json")
    s = saved_settings(box)
    assert (s["node_select_mode"], s["selected_node"]) == ("manual", "jp-1")
    live = api(box, "GET", "/api/settings").json()
    assert (live["node_select_mode"], live["selected_node"]) == ("manual", "jp-1")

    assert wait_until(lambda: any(c["method"] == "DELETE" for c in fake_core.api_log()[before:]))
    calls = [(c["method"], c["path"]) for c in fake_core.api_log()[before:]]
    # The choice is sent first, so the group list read for the cascade
    # already shows it.
    assert calls[:2] == [("PUT", "/proxies/Proxy"), ("GET", "/proxies")]
    assert ("PUT", "/proxies/GLOBAL") in calls and ("PUT", "/proxies/Auto") in calls
    assert calls.index(("DELETE", "/connections")) > calls.index(("PUT", "/proxies/GLOBAL"))

    groups = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
    assert groups["Proxy"]["now"] == "jp-1"
    assert list(groups["Proxy"]) == ["name", "type", "now", "all"]

    # The owner's scenario: a restart brings the choice back.
    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True
    groups = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
    assert groups["Proxy"]["now"] == "jp-1"

    # New nodes: the core serves them after the import's restart.
    r = post_nodes(box, json.dumps([{"name": "new-1"}, {"name": "new-2", "type": "vmess"}]))
    assert r.status == 200, r.text
    assert controller_names(box) == {"new-1", "new-2"}


REFUSED_CHOICES = [
    ({"group": "G" * (1 << 20), "name": "hk-1"}, "代理组名称过长：超过 1024 字节"),
    ({"group": "Proxy", "name": "n" * 1025}, "节点名称过长：超过 1024 字节"),
]

# Names the core doesn't know (or not in that group): taken and recorded.
UNKNOWN_CHOICES = [
    {"group": "Nope", "name": "hk-1"},
    {"group": "Proxy", "name": "nope"},
    {"group": "hk-1", "name": "hk-1"},
]


def test_select_refuses_only_over_long_names(box, fake_core, daemon):
    # The stored subscription's groups while the core is stopped, then the
    # running core's own.
    for running in (False, True):
        if running:
            assert post_settings(box, proxy_enabled=True).status == 200
        before = len(fake_core.api_log())
        for body, message in REFUSED_CHOICES:
            r = api(box, "POST", "/api/proxy-groups/select", body)
            assert (r.status, r.json()) == (400, {"message": message, "success": False}), running
        assert not box.exists(f"{CONFIG}/group_selections.json")
        live = api(box, "GET", "/api/settings").json()
        assert (live["node_select_mode"], live["selected_node"]) == ("auto", "")
        assert not [c for c in fake_core.api_log()[before:] if c["method"] == "PUT"]


def test_select_of_names_the_core_lacks_is_recorded(box, fake_core, daemon):
    for running in (False, True):
        if running:
            assert post_settings(box, proxy_enabled=True).status == 200
        for body in UNKNOWN_CHOICES:
            r = api(box, "POST", "/api/proxy-groups/select", body)
            group, name = body["group"], body["name"]
            assert (r.status, r.json()) == (200, {
                "group": group, "message": f"已成功切换 {group} 为 {name}",
                "selected": name, "status": "success"}), (running, body)
            live = api(box, "GET", "/api/settings").json()
            assert (live["node_select_mode"], live["selected_node"]) == ("manual", name)
            pair = json.dumps({group: name}, ensure_ascii=False, separators=(",", ":"))[1:-1]
            assert wait_until(lambda: pair in selections(box, f"{CONFIG}/group_selections.json")), body
    saved = json.loads(box.read_text(f"{CONFIG}/helper_settings.json"))
    assert (saved["node_select_mode"], saved["selected_node"]) == ("manual", "hk-1")
    # Choices the core can't apply never keep it from starting.
    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True, r.text
    # A member the group has is switched at the core.
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "DIRECT"})
    assert r.status == 200, r.text
    assert wait_until(lambda: '"Proxy":"DIRECT"' in selections(box, f"{CONFIG}/group_selections.json"))
    groups = {g["name"]: g for g in api(box, "GET", "/api/proxy-groups").json()}
    assert groups["Proxy"]["now"] == "DIRECT"


def test_saved_choices_that_cannot_be_read_are_kept_aside(box, daemon):
    # Valid JSON, but past the 1 MiB that is read back: before, the next
    # choice replaced every saved one.
    saved = {f"G{i}": "hk-1" for i in range(12)} | {"GLOBAL": "jp-1", "Pad": "x" * (1 << 20)}
    text = json.dumps(saved)
    box.write_text(f"{CONFIG}/group_selections.json", text)
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "jp-1"})
    assert r.status == 200, r.text
    body = r.json()
    assert body["status"] == "success" and body["message"] == "已成功切换 Proxy 为 jp-1"
    note = (f"节点选择文件 {CONFIG}/group_selections.json 无法读取（文件超过 1048576 字节），"
            f"已移至 {CONFIG}/group_selections.json.bad")
    assert body["warning"] == note
    daemon.wait_for(note)
    assert box.read_text(f"{CONFIG}/group_selections.json.bad") == text
    assert wait_until(lambda: selections(box, f"{CONFIG}/group_selections.json") == '{"Proxy":"jp-1"}')


SELECTIONS_CAP = 1 << 20


def padded_selections(owner, names, value="n"):
    """A selection file 10 bytes short of its cap: the OWNER's choices, then
    choices (VALUE) for the 1000-byte NAMES as long as they fit, the last
    value padded. Returns the text and the names it holds."""
    body, held = json.dumps(owner, separators=(",", ":"))[1:-1], []
    for name in names:
        member = f'"{name}":"{value}"'
        if len(body) + len(member) + 3 > SELECTIONS_CAP - 10:
            break
        body += ("," if body else "") + member
        held.append(name)
    text = "{" + body[:-1] + "p" * (SELECTIONS_CAP - 10 - len(body) - 2) + '"}'
    assert len(text) == SELECTIONS_CAP - 10
    return text, held


def test_a_full_selection_file_makes_room_and_success_means_stored(box, daemon):
    # About a thousand earlier selects of 1 KB names no subscription has
    # filled the file; the owner's choices for Proxy and GLOBAL came first.
    junk = [f"U{i}".ljust(1000, "x") for i in range(1100)]
    text, kept = padded_selections({"Proxy": "jp-1", "GLOBAL": "jp-1"}, junk)
    box.write_text(f"{CONFIG}/group_selections.json", text)
    for n, group in enumerate(["N" * 1000, "Auto"], 1):
        r = api(box, "POST", "/api/proxy-groups/select", {"group": group, "name": "hk-1"})
        assert (r.status, r.json()["status"]) == (200, "success"), r.text
        # Stored by the time the reply says so, without waiting.
        stored = box.read_text(f"{CONFIG}/group_selections.json")
        assert len(stored.encode()) <= SELECTIONS_CAP
        saved = json.loads(stored)
        assert list(saved)[:2] == ["Proxy", "GLOBAL"] and list(saved)[-1] == group, group
        assert saved[group] == "hk-1"
        # The oldest choices no subscription group holds gave way.
        assert list(saved)[2:-n] == kept[n:]
    daemon.wait_for("节点选择文件将超过 1048576 字节，已让出 1 个订阅中没有的策略组的旧选择")
    groups = {g["name"]: g["now"] for g in api(box, "GET", "/api/proxy-groups").json()}
    assert (groups["Proxy"], groups["Auto"]) == ("jp-1", "hk-1")


def test_a_choice_that_cannot_be_stored_is_refused(box, world, fake_core, zarn):
    # A subscription whose own groups' choices fill the file: none of them
    # may give way, so a choice for another group can't be stored.
    names = [f"G{i}".ljust(1000, "g") for i in range(600)]
    groups = "".join(f"  - {{name: {n}, type: select, proxies: [hk-1, jp-1]}}\n" for n in names)
    box.write_text(f"{CONFIG}/subscription.yaml",
                   "proxies:\n  - {name: hk-1, type: ss, server: s, port: 1}\n"
                   "  - {name: jp-1, type: ss, server: s, port: 1}\n"
                   f"proxy-groups:\n{groups}")
    zarn(config_dir=CONFIG, token=TOKEN)
    text, kept = padded_selections({}, names, value="v" * 800)
    assert len(kept) < len(names)
    box.write_text(f"{CONFIG}/group_selections.json", text)
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Elsewhere", "name": "hk-1"})
    assert r.status == 500, r.text
    size = len(text) + len(',"Elsewhere":"hk-1"')
    assert r.json() == {"success": False, "message": (
        f"保存节点选择失败: 节点选择文件将有 {size} 字节，"
        "超过 1048576 字节上限，且余下的都是订阅中的策略组的选择")}
    # Nothing changed: the file, the recorded choice, the core.
    assert box.read_text(f"{CONFIG}/group_selections.json") == text
    live = api(box, "GET", "/api/settings").json()
    assert (live["node_select_mode"], live["selected_node"]) == ("auto", "")
    # A choice in one of those groups still takes the place of the old one.
    r = api(box, "POST", "/api/proxy-groups/select", {"group": kept[0], "name": "jp-1"})
    assert r.status == 200, r.text
    saved = json.loads(box.read_text(f"{CONFIG}/group_selections.json"))
    assert list(saved) == kept[1:] + [kept[0]] and saved[kept[0]] == "jp-1"


LANE_FULL = "服务繁忙：后台任务已满，请稍后重试"


def test_concurrent_selects_keep_every_pair(box, world, zarn):
    groups = "".join(f"  - {{name: G{i}, type: select, proxies: [n{i}a, n{i}b]}}\n"
                     for i in range(20))
    nodes = "".join(f"  - {{name: n{i}{x}, type: ss, server: s, port: 1}}\n"
                    for i in range(20) for x in "ab")
    box.write_text(f"{CONFIG}/subscription.yaml", f"proxies:\n{nodes}proxy-groups:\n{groups}")
    zarn(config_dir=CONFIG, token=TOKEN)
    replies = [None] * 20

    def select(i):
        # Twenty at once can outnumber the local lane's places; the refused
        # ones are told to try again later, and do, as the console would.
        for _ in range(200):
            r = api(box, "POST", "/api/proxy-groups/select",
                    {"group": f"G{i}", "name": f"n{i}{'ab'[i % 2]}"})
            if not (r.status == 503 and r.text == LANE_FULL):
                break
            time.sleep(0.05)
        replies[i] = r.status
    threads = [threading.Thread(target=select, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert replies == [200] * 20
    want = {f"G{i}": f"n{i}{'ab'[i % 2]}" for i in range(20)}

    def all_kept():
        try:
            return json.loads(box.read_text(f"{CONFIG}/group_selections.json")) == want
        except (OSError, ValueError):
            return False
    assert wait_until(all_kept, timeout=20)
    groups = {g["name"]: g["now"] for g in api(box, "GET", "/api/proxy-groups").json()}
    assert all(groups[g] == n for g, n in want.items())


def test_unsafe_work_folder_link_is_not_followed(box, daemon):
    box.run(["sh", "-c", "mkdir -p /tmp/mihomo && chmod 0777 /tmp/mihomo && "
             f"printf orig > {CONFIG}/target.json && "
             f"ln -s {CONFIG}/target.json /tmp/mihomo/group_selections.json"], check=True)
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "hk-1"})
    assert r.status == 200
    assert wait_until(lambda: '"Proxy":"hk-1"' in selections(box, f"{CONFIG}/group_selections.json"))
    time.sleep(0.5)
    assert box.read_text(f"{CONFIG}/target.json") == "orig"


HOSTILE_REPLIES = {
    # 20 MiB the readers would keep: past what a reply may make them keep.
    "huge": b'{"proxies": {"x": {"type": "Selector", "all": ["' + b"a" * (20 << 20) + b'"]}}}',
    "deep": b"[" * 10000 + b"]" * 10000,
    "types": json.dumps({"proxies": {
        "Proxy": {"type": 5, "all": "x", "now": []}, "G": {"type": "Selector", "all": [1, None, {}]},
        "a": [], "b": {"history": {"delay": 1}, "extra": [1]},
        "c": {"history": [{"delay": 18446744073709551615}], "udp": "yes"}}}).encode(),
    "list": b"[1, 2]",
    "text": b"<html>not json</html>",
}


def test_hostile_controller_replies_never_fail_a_route(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    cases = [(name, {"body_file": f"/run/zarn-box/{name}.json"}) for name in HOSTILE_REPLIES]
    cases.append(("hang", {"sleep": 10, "status": 200}))
    for name, body in HOSTILE_REPLIES.items():
        with open(box.share(f"{name}.json"), "wb") as f:
            f.write(body)
    for name, rule in cases:
        fake_core.control(routes={"GET /proxies": rule})
        for method, path, body in [("GET", "/api/proxy-groups", None),
                                   ("GET", "/api/nodes/meta", None),
                                   ("POST", "/api/nodes/ping", b"{}"),
                                   ("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "hk-1"})]:
            r = api(box, method, path, body, timeout=30)
            assert r.status == 200, (name, path, r.status, r.text[:200])
            if name == "types":
                continue  # checked below
            if path == "/api/proxy-groups":
                assert "Proxy" in [g["name"] for g in r.json()], name  # from the stored subscription
            if path in ("/api/nodes/meta", "/api/nodes/ping"):
                assert r.json() == {}, name
    # A reply is read as it arrives: 20 MiB nobody reads cost nothing.
    with open(box.share("long.json"), "wb") as f:
        f.write(b'{"proxies": {"x": {"id": "' + b"a" * (20 << 20) + b'", "type": "Trojan"}}}')
    fake_core.control(routes={"GET /proxies": {"body_file": "/run/zarn-box/long.json"}})
    assert api(box, "GET", "/api/nodes/meta").json() == {"x": {"type": "Trojan", "udp": False, "delay": 0}}
    assert ping(box, b"{}") == {"x": -1}
    # The walk skipped what had the wrong type and kept the rest.
    fake_core.control(routes={"GET /proxies": {"body_file": "/run/zarn-box/types.json"}})
    meta = api(box, "GET", "/api/nodes/meta").json()
    assert meta["c"] == {"type": "", "udp": False, "delay": 0} and "G" not in meta
    assert [g["name"] for g in api(box, "GET", "/api/proxy-groups").json()] == ["G"]


def max_overlap(entries, cut=8.05):
    """Most requests in flight at once, each ending at its answer or when
    the daemon gave up on it (CUT seconds)."""
    events = []
    for e in entries:
        end = min(e.get("end", e["start"] + cut), e["start"] + cut)
        events += [(e["start"], 1), (end, -1)]
    level = top = 0
    for _, step in sorted(events):
        level += step
        top = max(top, level)
    return top


def delay_calls(fake_core, since, prefix="/proxies/"):
    return [e for e in fake_core.api_log()[since:]
            if e["path"].startswith(prefix) and "/delay?" in e["path"]]


def test_delay_tests(box, fake_core, planted):
    names = [f"n{i:02d}" for i in range(30)]
    assert post_nodes(box, json.dumps([{"name": n} for n in names])).status == 200
    assert post_settings(box, proxy_enabled=True).status == 200
    hanging = names[:5]
    fake_core.control(delays={**{n: "hang" for n in hanging}, "n10": 0, "n11": 0},
                      hang_seconds=9, delay_sleep=0.3)

    since = len(fake_core.api_log())
    result = ping(box)
    assert sorted(result) == names
    assert all(result[n] == -1 for n in hanging + ["n10", "n11"])
    assert all(result[n] > 0 for n in names[5:] if n not in ("n10", "n11"))
    calls = delay_calls(fake_core, since)
    assert len(calls) == 30
    assert 1 < max_overlap(calls) <= 12
    assert all("timeout=5000&url=https%3A%2F%2F" in c["path"] for c in calls)

    since = len(fake_core.api_log())
    assert ping(box, json.dumps({"names": ["n20"] * 1000 + ["DIRECT", 5]}).encode()) == \
        {"n20": result["n20"]}
    assert len(delay_calls(fake_core, since)) == 1
    assert ping(box, b'{"name": "nope"}') == {"nope": -1}
    assert ping(box, b'{"names": ["DIRECT", "REJECT", 1]}') == {}

    group = ping(box, b'{"group": "GLOBAL"}')
    assert group["n11"] == -1 and group["n20"] > 0
    assert ping(box, b'{"group": "Nope"}') == {}
    fake_core.control(routes={"GET /group/GLOBAL/delay": {"status": 504}})
    assert ping(box, b'{"group": "GLOBAL"}') == {}


def test_delay_runs_leave_quick_routes_free(box, fake_core, planted):
    names = [f"h{i}" for i in range(12)]
    assert post_nodes(box, json.dumps([{"name": n} for n in names])).status == 200
    assert post_settings(box, proxy_enabled=True).status == 200
    fake_core.control(delays={n: "hang" for n in names}, hang_seconds=9)
    since = len(fake_core.api_log())
    runs = [threading.Thread(target=ping, args=(box,)) for _ in range(4)]
    for t in runs:
        t.start()
    # The runs are under way once the core has their delay tests.
    assert wait_until(lambda: len(delay_calls(fake_core, since)) >= len(names), timeout=60)
    started = time.monotonic()
    r = api(box, "GET", "/api/settings", timeout=8)
    # Queued behind the runs, it would wait for their 8 s delay time-out.
    assert r.status == 200 and time.monotonic() - started < 5.0
    for t in runs:
        t.join()
