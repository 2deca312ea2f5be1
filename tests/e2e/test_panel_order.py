"""Order of writes around the panel: a sync, a group-list refresh, a node
import, a login and the boot restore each store only over the account and
the subscription store they started from, and a later change wins over an
older job that lands after it."""
import json
import os
import threading

import pytest

from core_helpers import wait_until
from test_panel_account import (API, CONFIG, PANEL_TOKEN, TOKEN, UUID, fetch, install_values, login,  # noqa: F401
                                panel, read_store, requests_to, status)

LINE = "/api/v1/client/subscribe"
INFO = "/api/v1/user/getSubscribe"
DROPPED = ("同步期间账户已退出或切换", "同步期间订阅配置已被其他操作更改")


def subscription(*names):
    nodes = "".join(f"  - {{name: {n}, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: p}}\n"
                    for n in names)
    return f"proxies:\n{nodes}proxy-groups:\n  - {{name: Proxy, type: select, proxies: [{', '.join(names)}]}}\n"


OLD = subscription("old-1", "old-2")
NEW = subscription("new-1")
OTHER = subscription("other-1", "other-2", "other-3")


def link(token, gen):
    return f"https://sub.test/api/v1/client/subscribe?token={token}&gen={gen}"


def subscribe_info(token=PANEL_TOKEN, gen="1", **figures):
    info = {"subscribe_url": link(token, gen), "uuid": UUID, "u": 11, "d": 22, "transfer_enable": 1000,
            "plan_id": 2, "expired_at": 1900000000}
    info.update(figures)
    return info


def stall_lines(world, gen, ms, hosts=("panel-a.test", "panel-b.test", "sub.test")):
    """Every line of link generation GEN sends its head at once and its body MS later."""
    world.override([{"host": h, "path": LINE, "query": {"gen": gen}, "stall_ms": ms} for h in hosts])


def lines_asked(world, gen):
    return [r for r in world.requests() if r["path"] == LINE and r["query"].get("gen") == gen]


def abandoned_sync(box, world, gen):
    """A page asks for a sync and is closed once the sync reads a line of GEN."""
    page = box.connect(9090, timeout=60.0)
    page.sendall((f"POST /api/subscribe/fetch HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
                  "Content-Length: 0\r\n\r\n").encode())
    try:
        assert wait_until(lambda: lines_asked(world, gen), timeout=60)
    finally:
        page.close()


def store_or_empty(box):
    return read_store(box) if os.path.exists(box.path(f"{CONFIG}/subscribe.enc")) else ""


def ended(d, *texts):
    return lambda: any(t in line for line in d.lines for t in texts)


@pytest.fixture
def stalled_sync(box, world, panel, zarn):
    """Signed in as me@x.test; a sync asked for by a page that left is under
    way, its line (generation 1, OLD) holding its body for 9 s."""
    install_values(box)
    panel.set(subscribe=subscribe_info(), lines={"panel-a.test": OLD, "sub.test": OLD})
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    stall_lines(world, "1", 9000)
    abandoned_sync(box, world, "1")
    return d


def sign_in_elsewhere(box, panel):
    assert box.http(9090, "POST", "/api/auth/logout", headers=API).status == 200
    panel.set(token="T-other", subscribe=subscribe_info("T-other", "y", u=333, d=444, plan_id=9),
              lines={"panel-b.test": OTHER, "sub.test": OTHER})
    assert login(box, "panel-b.test", email="y@x.test").status == 200
    return OTHER, "y"


def reset_link(box, panel):
    panel.set(subscribe=subscribe_info(gen="2"), lines={"panel-a.test": NEW, "sub.test": NEW})
    return NEW, "2"


def sign_out(box, panel):
    assert box.http(9090, "POST", "/api/auth/logout", headers=API).status == 200
    return None, None


@pytest.mark.parametrize("change", [sign_in_elsewhere, reset_link, sign_out],
                         ids=["another-account", "link-reset", "signed-out"])
def test_a_sync_asked_for_after_a_change_gets_a_run_of_its_own(box, world, panel, stalled_sync, change):
    d = stalled_sync
    text, gen = change(box, panel)
    r = fetch(box)
    if text is None:
        assert (r.status, r.text) == (500, "未登录或 Token 失效，请先登录")
        # The older sync ended first (the fetch waited for it) and stored nothing.
        assert wait_until(ended(d, *DROPPED), timeout=60)
        assert "old-1" not in store_or_empty(box)
        return
    assert r.status == 200, r.text
    assert r.json()["yaml_preview_length"] == len(text.strip().encode())
    assert lines_asked(world, gen), "the new line was asked for"
    stored = read_store(box)
    assert "old-1" not in stored and all(n in stored for n in ("other-1", "new-1") if n in text)
    if gen == "y":
        account = status(box)
        assert (account["email"], account["used_up"], account["used_down"], account["plan_id"]) == \
            ("y@x.test", 333, 444, 9)
        # (the daemon's output is read as it comes: the line may follow the reply)
        assert wait_until(ended(d, DROPPED[0]), timeout=60), "the older sync dropped its result"


def test_nodes_imported_while_an_older_sync_runs_stay(box, world, panel, zarn):
    install_values(box)
    panel.set(subscribe=subscribe_info(), lines={"panel-a.test": OLD, "sub.test": OLD})
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    assert fetch(box).status == 200
    stall_lines(world, "1", 8000)
    abandoned_sync(box, world, "1")
    r = box.http(9090, "POST", "/api/nodes", headers=API,
                 body=json.dumps([{"name": "mine-1", "type": "ss", "server": "5.6.7.8", "port": 443,
                                   "cipher": "aes-128-gcm", "password": "p"}]).encode())
    assert r.status == 200, r.text
    assert "mine-1" in read_store(box)
    # The older sync ends: it either drops its result (one log line) or
    # stores over the import, as it used to.
    stored_twice = "已将解密后的订阅安全加密保存至 subscribe.enc"
    saved_before = sum(stored_twice in line for line in d.lines)
    assert wait_until(lambda: ended(d, DROPPED[1])() or
                      sum(stored_twice in line for line in d.lines) > saved_before, timeout=90)
    stored = read_store(box)
    assert "mine-1" in stored and "old-1" not in stored


def list_during_a_refresh(box, world, panel, zarn, during):
    """Signed in with nothing stored, the group list's refresh downloads
    OLD (its line holding its body for 8 s) while DURING runs; returns the
    daemon and the list's reply."""
    install_values(box)
    panel.set(subscribe=subscribe_info(), lines={"panel-a.test": OLD, "sub.test": OLD})
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    stall_lines(world, "1", 8000)
    listed = {}
    tab = threading.Thread(target=lambda: listed.update(
        r=box.http(9090, "GET", "/api/proxy-groups", headers=API, timeout=90)))
    tab.start()
    try:
        assert wait_until(lambda: lines_asked(world, "1"), timeout=60)
        during()
    finally:
        tab.join()
    return d, listed["r"]


def test_a_group_refresh_begun_earlier_does_not_undo_a_later_sync(box, world, panel, zarn):
    def sync_a_new_link():
        reset_link(box, panel)
        r = fetch(box)
        assert r.status == 200, r.text
        assert r.json()["yaml_preview_length"] == len(NEW.strip().encode())

    _, listed = list_during_a_refresh(box, world, panel, zarn, sync_a_new_link)
    assert listed.status == 200
    stored = read_store(box)
    assert "new-1" in stored and "old-1" not in stored


def test_a_logout_during_a_login_stands(box, world, panel, zarn):
    install_values(box)
    panel.set(subscribe=subscribe_info())
    zarn(token=TOKEN)
    world.override([{"host": "panel-a.test", "path": INFO, "delay_ms": 6000}])
    replies = {}
    attempt = threading.Thread(target=lambda: replies.update(r=login(box)))
    attempt.start()
    try:
        assert wait_until(lambda: requests_to(world, "panel-a.test", INFO), timeout=60)
        assert box.http(9090, "POST", "/api/auth/logout", headers=API).status == 200
        assert status(box)["logged_in"] is False
    finally:
        attempt.join()
    assert (replies["r"].status, replies["r"].text) == (400, "登录已被之后的登录或退出取代，本次登录未保存")
    account = status(box)
    assert (account["logged_in"], account["email"]) == (False, "")
    assert json.loads(box.read_text(f"{CONFIG}/auth_state.json"))["token"] == ""


def test_at_boot_the_owners_save_does_not_wait_for_the_panel(box, world, panel, fake_core, zarn):
    install_values(box)
    config_dir = os.path.dirname(os.path.dirname(fake_core.path))
    box.write_text(f"{config_dir}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    account = {"logged_in": True, "email": "me@x.test", "token": PANEL_TOKEN,
               "api_url": "https://panel-a.test/api/v1", "user_uuid": UUID, "last_login_time": None,
               "last_subscribe_time": None, "used_up": 0, "used_down": 0, "transfer_enable": 0,
               "expired_at": None, "plan_id": 0, "auto_subscribe": False, "subscribe_interval_hours": 0,
               "official_url": None, "notice": None}
    box.write_text(f"{config_dir}/auth_state.json", json.dumps(account), mode=0o600)
    panel.set(subscribe=subscribe_info(), lines={"panel-a.test": OLD, "sub.test": OLD})
    # The panel holds the boot restore's first request 16 s (under the
    # client's 20 s time-out, so the download then succeeds).
    world.override([{"host": "panel-a.test", "path": INFO, "delay_ms": 16000}])
    d = zarn(config_dir=config_dir, token=TOKEN)
    assert wait_until(lambda: requests_to(world, "panel-a.test", INFO), timeout=60)
    record = box.http(9090, "GET", "/api/settings", headers=API).json()
    record["proxy_enabled"] = False
    # Well under the panel's 16 s: a save that waited for it would time out.
    r = box.http(9090, "POST", "/api/settings", headers=API, body=record, timeout=8)
    assert (r.status, r.json()["success"]) == (200, True), r.text
    # The download ends and stores; the proxy-off stands and no core starts.
    d.wait_for("已将解密后的订阅安全加密保存至 subscribe.enc", timeout=120)
    assert wait_until(lambda: box.http(9090, "GET", "/api/status", headers=API).json()["openclash"]["starting"]
                      is False, timeout=60)
    assert fake_core.runs("start") == []
    assert box.http(9090, "GET", "/api/settings", headers=API).json()["proxy_enabled"] is False


NODES_ONLY = "proxies:\n  - {name: n1, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: p}\n"


def test_reading_the_groups_never_replaces_a_stored_subscription(box, world, panel, zarn):
    """A stored subscription without groups is the owner's: reading the
    group list (what opening the node tab does) finds none, downloads
    nothing, stores nothing and moves no revision."""
    install_values(box)
    panel.set(subscribe=subscribe_info(), lines={"panel-a.test": NODES_ONLY, "sub.test": NODES_ONLY})
    zarn(token=TOKEN)
    assert login(box).status == 200
    assert fetch(box).status == 200
    r = box.http(9090, "POST", "/api/nodes", headers=API,
                 body=json.dumps([{"name": "mine-1", "type": "ss", "server": "5.6.7.8", "port": 443,
                                   "cipher": "aes-128-gcm", "password": "p"}]).encode())
    assert r.status == 200, r.text
    stored = box.read_text(f"{CONFIG}/subscribe.enc")
    assert "mine-1" in read_store(box)
    asked = len(world.requests())
    revisions = set()
    for _ in range(3):
        r = box.http(9090, "GET", "/api/proxy-groups", headers=API, timeout=90)
        assert (r.status, r.json()) == (200, [])
        revisions.add(r.header("X-Zarn-Revision"))
    assert len(revisions) == 1, revisions
    assert world.requests()[asked:] == [], "nothing was downloaded"
    assert box.read_text(f"{CONFIG}/subscribe.enc") == stored
    nodes = [n["name"] for n in box.http(9090, "GET", "/api/nodes", headers=API).json()]
    assert "mine-1" in nodes, nodes


def test_a_refresh_fills_only_a_store_that_is_still_empty(box, world, panel, zarn):
    """The list's refresh downloads into an empty store; a subscription
    laid down while it downloads (the owner copying one in) stays, and the
    list shows its groups."""
    d, listed = list_during_a_refresh(
        box, world, panel, zarn, lambda: box.write_text(f"{CONFIG}/subscription.yaml", subscription("mine-1")))
    # (the daemon's output is read as it comes: the line may follow the reply)
    assert wait_until(ended(d, DROPPED[1]), timeout=60), "the refresh dropped its download"
    assert listed.status == 200
    assert [(g["name"], g["all"]) for g in listed.json()] == [("Proxy", ["mine-1"]), ("GLOBAL", ["mine-1"])]
    assert "old-1" not in store_or_empty(box)
