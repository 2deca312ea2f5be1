"""A select's success stays so: the owner's latest choice for a group is
the one the core and the selection file keep, whatever an earlier
choice's cascade still does, and a choice the flash refused is written
nowhere, so no later start or merge brings it back."""
import json
import threading

from core_helpers import (CONFIG, DHCP, TOKEN, api, install_subscription, post_settings,
                          wait_until)
from test_nodes_groups import selections

PRIMARY = f"{CONFIG}/group_selections.json"
COPY = "/tmp/mihomo/group_selections.json"
FILLERS = [f"F{i:02d}" for i in range(60)]

# A and Z both hold n1 and n2; the fillers hold n1 only and sort before Z,
# so choosing n1 in A cascades to every filler first, then to Z.
RACE = ("proxies:\n"
        "  - {name: n1, type: ss, server: s1.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
        "  - {name: n2, type: ss, server: s2.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
        "proxy-groups:\n"
        "  - {name: A, type: select, proxies: [n1, n2]}\n"
        "  - {name: Z, type: select, proxies: [n1, n2]}\n"
        + "".join(f"  - {{name: {f}, type: select, proxies: [n1]}}\n" for f in FILLERS)
        + "rules:\n  - MATCH,A\n")


def select(box, group, name):
    return api(box, "POST", "/api/proxy-groups/select", {"group": group, "name": name})


def core_now(box):
    return {g["name"]: g["now"] for g in api(box, "GET", "/api/proxy-groups").json()}


def test_a_later_choice_outlasts_an_earlier_cascade(box, world, fake_core, zarn):
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CONFIG}/subscription.yaml", RACE)
    zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    # The first choice's cascade reaches Z only once its fillers are
    # switched; the core holds them until it has answered the second
    # choice's own switch of Z, so the cascade comes to Z after that.
    fake_core.control(holds=[{"match": {"method": "PUT", "path": "/proxies/F*"},
                              "until": {"method": "PUT", "path": "/proxies/Z", "body": {"name": "n2"}},
                              "max": 60}])
    since = len(fake_core.api_log())

    seen, done = [], threading.Event()

    def note_z():
        z = json.loads(selections(box, PRIMARY) or "{}").get("Z")
        if z and (not seen or seen[-1] != z):
            seen.append(z)

    def watch():  # every value Z takes in the selection file
        while not done.is_set():
            note_z()
            done.wait(0.01)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        assert select(box, "A", "n1").status == 200
        assert wait_until(lambda: any(c["path"].startswith("/proxies/F")
                                      for c in fake_core.api_log()[since:]), timeout=60)
        r = select(box, "Z", "n2")
        assert r.status == 200 and r.json()["status"] == "success", r.text
        # Both selections carried out: each resets the connections once.
        assert wait_until(lambda: sum(c["method"] == "DELETE" for c in fake_core.api_log()[since:]) == 2,
                          timeout=120)
        # The second choice's cascade gave A n2 in turn.
        want = {"A": "n2", "Z": "n2", "GLOBAL": "n2"}
        assert wait_until(lambda: all(json.loads(selections(box, p) or "{}").get(g) == n
                                      for p in (PRIMARY, COPY) for g, n in want.items()),
                          timeout=30), selections(box, PRIMARY)
    finally:
        done.set()
        watcher.join()
    note_z()
    now = core_now(box)
    assert {g: now[g] for g in want} == want
    # The file never went back to the earlier choice's n1 once it held n2.
    assert "n1" not in seen[seen.index("n2"):], seen
    # No switch of Z to n1 started after the owner's own switch to n2.
    z = [(json.loads(c["body"])["name"], c["start"]) for c in fake_core.api_log()[since:]
         if (c["method"], c["path"]) == ("PUT", "/proxies/Z")]
    mine = [start for name, start in z if name == "n2"]
    assert len(mine) == 1 and all(start < mine[0] for name, start in z if name == "n1"), z


def test_a_choice_the_flash_refuses_is_written_nowhere(box, world, fake_core, zarn):
    install_subscription(box)
    zarn(config_dir=CONFIG, token=TOKEN)
    refused = {"group": "Proxy", "name": "jp-1"}

    # A full flash and no saved choices yet.
    box.run(["sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {CONFIG} && "
             f"(dd if=/dev/zero of={CONFIG}/fill bs=4k count=64 2>/dev/null; true)"], check=True)
    r = api(box, "POST", "/api/proxy-groups/select", refused)
    assert (r.status, r.json()) == (500, {
        "success": False, "message": "保存节点选择失败: No space left on device (os error 28)"})
    assert not box.exists(COPY)
    box.run(["umount", CONFIG], check=True)

    # A read-only flash whose file can't be read nor moved aside.
    box.write_text(PRIMARY, "{")
    box.run(["sh", "-c", f"mount --bind {CONFIG} {CONFIG} && mount -o remount,ro,bind {CONFIG}"],
            check=True)
    r = api(box, "POST", "/api/proxy-groups/select", refused)
    assert r.status == 500 and r.json()["message"].startswith(
        f"保存节点选择失败: 节点选择文件 {PRIMARY} 无法读取"), r.text
    assert "移走失败（Read-only file system (os error 30)），保留原文件不覆盖" in r.json()["message"]
    assert not box.exists(COPY)
    box.run(["umount", CONFIG], check=True)

    # The next start reads the copy, the file being unreadable: Proxy keeps
    # the core's own first member.
    assert box.read_text(PRIMARY) == "{"
    assert post_settings(box, proxy_enabled=True).status == 200
    assert core_now(box)["Proxy"] == "hk-1"
    # So does the next merge: it sets the file aside and takes the copy's
    # choices. A choice for a group nowhere else leaves Proxy alone.
    r = select(box, "Nope", "x")
    assert r.status == 200 and "已移至" in r.json()["warning"], r.text
    assert wait_until(lambda: '"GLOBAL":"Proxy"' in selections(box, PRIMARY))
    assert "Proxy" not in json.loads(box.read_text(PRIMARY))


# ---- a switch the core applies after the daemon gave up on it ----------------

LATE = ("proxies:\n"
        "  - {name: \"日本 01\", type: ss, server: jp.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
        "  - {name: \"新加坡 01\", type: ss, server: sg.example, port: 8388, cipher: aes-128-gcm, password: x}\n"
        "proxy-groups:\n"
        "  - {name: Proxy, type: select, proxies: [\"日本 01\", \"新加坡 01\"]}\n"
        "rules:\n  - MATCH,Proxy\n")
JAPAN, SINGAPORE = "日本 01", "新加坡 01"


def controller_now(box, group):
    """The member the core itself has chosen in GROUP."""
    secret = box.read_text(f"{CONFIG}/.controller_secret").strip()
    r = box.http(9097, "GET", f"/proxies/{group}", headers={"Authorization": f"Bearer {secret}"})
    return r.json().get("now")


def test_a_switch_the_core_applies_late_is_put_back_to_the_later_choice(box, world, fake_core, zarn):
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{CONFIG}/subscription.yaml", LATE)
    d = zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    # The core answers the first switch to 日本 01 only once it has answered
    # the switch to 新加坡 01, long after the daemon's 2 s: it lands last.
    put = {"method": "PUT", "path": "/proxies/Proxy"}
    fake_core.control(holds=[{"match": {**put, "body": {"name": JAPAN}},
                              "until": {**put, "body": {"name": SINGAPORE}},
                              "times": 1, "max": 120}])
    since = len(fake_core.api_log())

    first = select(box, "Proxy", JAPAN)
    # Answered as before: the choice is stored, whatever the core did.
    assert first.status == 200 and first.json()["selected"] == JAPAN, first.text
    second = select(box, "Proxy", SINGAPORE)
    assert second.status == 200 and second.json()["selected"] == SINGAPORE, second.text

    def late_landed():
        return any((c["method"], c["path"]) == ("PUT", "/proxies/Proxy") and "end" in c
                   and json.loads(c["body"]) == {"name": JAPAN} for c in fake_core.api_log()[since:])
    assert wait_until(late_landed, timeout=120), fake_core.api_log()[since:]
    # The core goes back to the owner's later choice, and keeps it.
    assert wait_until(lambda: controller_now(box, "Proxy") == SINGAPORE, timeout=60)
    d.wait_for("已改回", timeout=60)
    assert json.loads(box.read_text(PRIMARY))["Proxy"] == SINGAPORE
    assert api(box, "GET", "/api/settings").json()["selected_node"] == SINGAPORE
    assert json.loads(box.read_text(f"{CONFIG}/helper_settings.json"))["selected_node"] == SINGAPORE
