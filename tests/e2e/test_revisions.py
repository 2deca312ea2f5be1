"""Record revisions as a page sees them: the X-Zarn-Revision header on every
API reply and how each kind of stored change moves it, the settings' ETag
with If-Match, install progress from the install lock on, and `starting`
on each path that starts the core until what the start did is stored."""
import json
import re
import threading

import pytest

from box.scene import CONFIG_DIR, DAEMON_PORT, EMAIL, PASSWORD, PUBLISHED_VERSION, Scene
from core_helpers import core_pids, settings, wait_until
from fakes.codehost import API_HOST, MIRROR_HOSTS

TOKEN = "revision-token"
REVISION = re.compile(r"^([0-9a-f]{8})\.([0-9]+)$")
CHANGED = "设置已在其他页面或设备上更改，请刷新后再保存"


@pytest.fixture
def scene(box):
    s = Scene(box).start(token=TOKEN)
    yield s
    s.close()


def call(scene, method, path, body=None, headers=None, timeout=120.0):
    return scene.box.http(DAEMON_PORT, method, path, body=body, timeout=timeout,
                          headers={"X-API-Token": TOKEN, **(headers or {})})


def revision(reply, header="X-Zarn-Revision"):
    """(run, n) of a reply's revision header."""
    value = reply.header(header) or ""
    if header == "ETag":
        assert value.startswith('"') and value.endswith('"'), value
        value = value[1:-1]
    m = REVISION.match(value)
    assert m, f"{header}: {value!r} in {reply.headers}"
    return m.group(1), int(m.group(2))


def now(scene):
    return revision(call(scene, "GET", "/api/auth/status"))


def sign_in_and_fetch(scene):
    assert call(scene, "POST", "/api/auth/login", {"email": EMAIL, "password": PASSWORD}).status == 200
    r = call(scene, "POST", "/api/subscribe/fetch")
    assert r.status == 200, r.text


# ---- the header --------------------------------------------------------------

NODE = {"type": "ss", "server": "192.0.2.9", "port": 8388, "cipher": "aes-128-gcm", "password": "x"}

# Each kind of stored change a page shows, in an owner's order (a step may
# need the one before it): name, request, the status it answers.
CHANGES = [
    ("settings", ("POST", "/api/settings", settings(lan_port=7999)), 200),
    ("login (account)", ("POST", "/api/auth/login", {"email": EMAIL, "password": PASSWORD}), 200),
    ("subscription fetch", ("POST", "/api/subscribe/fetch", None), 200),
    ("node import", ("POST", "/api/nodes", json.dumps([{"name": "US", **NODE}]).encode()), 200),
    ("group choice", ("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "US"}), 200),
    ("core install", ("POST", "/api/core/install", {"mirror": "direct"}), 200),
    ("geo update", ("POST", "/api/geo/update", {"files": ["geoip.dat"]}), 200),
    ("geo delete", ("POST", "/api/geo/delete", {"filename": "geoip.dat"}), 200),
    ("logout (account)", ("POST", "/api/auth/logout", None), 200),
]


def test_every_kind_of_stored_change_moves_the_revision(scene):
    run, start = now(scene)
    # Reads store nothing: the revision stays.
    for path in ("/api/status", "/api/settings", "/api/core/progress", "/api/geo/status"):
        r = call(scene, "GET", path)
        assert r.status == 200 and revision(r) == (run, start), path
    before = start
    for name, (method, path, body), status in CHANGES:
        r = call(scene, method, path, body)
        assert r.status == status, (name, r.text)
        # The reply names the revision read before its work: it is no newer
        # than what the work stored.
        assert revision(r)[0] == run and before <= revision(r)[1], name
        after = now(scene)
        assert after[0] == run and after[1] > before, f"{name} did not move the revision"
        before = after[1]


def test_only_replies_past_the_token_guard_carry_it(scene):
    wrong = scene.box.http(DAEMON_PORT, "GET", "/api/status", headers={"X-API-Token": "nope"})
    assert wrong.status == 401 and wrong.header("X-Zarn-Revision") is None
    page = scene.box.http(DAEMON_PORT, "GET", "/")
    assert page.status == 200 and page.header("X-Zarn-Revision") is None
    refused = call(scene, "PUT", "/api/settings")
    assert refused.status == 405 and revision(refused)[0] == now(scene)[0]


# ---- settings: ETag and If-Match -------------------------------------------

def test_settings_etag_and_if_match(scene):
    got = call(scene, "GET", "/api/settings")
    tag = got.header("ETag")
    run, n = revision(got, "ETag")
    assert run == now(scene)[0]

    # A save naming the current tag stores and answers the new one.
    saved = call(scene, "POST", "/api/settings", settings(lan_port=7001), {"If-Match": tag})
    assert saved.status == 200, saved.text
    new_tag = saved.header("ETag")
    assert revision(saved, "ETag")[1] > n
    assert call(scene, "GET", "/api/settings").header("ETag") == new_tag

    # The stale tag stores nothing: 412 with the current tag.
    stale = call(scene, "POST", "/api/settings", settings(lan_port=7002), {"If-Match": tag})
    assert (stale.status, stale.json()) == (412, {"message": CHANGED, "success": False})
    assert stale.header("ETag") == new_tag
    current = call(scene, "GET", "/api/settings")
    assert current.json()["lan_port"] == 7001 and current.header("ETag") == new_tag
    assert json.loads(scene.box.read_text(f"{CONFIG_DIR}/helper_settings.json"))["lan_port"] == 7001

    # A tag of another daemon run, a weak tag: refused the same way.
    for other in ('"0000000a.%d"' % revision(saved, "ETag")[1], "W/" + new_tag):
        r = call(scene, "POST", "/api/settings", settings(lan_port=7003), {"If-Match": other})
        assert r.status == 412, other
    # A list naming the current tag, and "*", match.
    listed = call(scene, "POST", "/api/settings", settings(lan_port=7004),
                  {"If-Match": f"{tag}, {new_tag}"})
    assert listed.status == 200 and revision(listed, "ETag")[1] > revision(saved, "ETag")[1]
    star = call(scene, "POST", "/api/settings", settings(lan_port=7005), {"If-Match": "*"})
    assert star.status == 200
    # No If-Match: stored as before, with the new tag.
    plain = call(scene, "POST", "/api/settings", settings(lan_port=7006))
    assert plain.status == 200 and revision(plain, "ETag")[1] > revision(star, "ETag")[1]
    assert call(scene, "GET", "/api/settings").json()["lan_port"] == 7006


def test_a_change_from_another_route_makes_an_older_tag_stale(scene):
    sign_in_and_fetch(scene)
    tag = call(scene, "GET", "/api/settings").header("ETag")
    # The group choice stores the manual choice in the settings.
    assert call(scene, "POST", "/api/proxy-groups/select",
                {"group": "Proxy", "name": "日本 01"}).status == 200
    r = call(scene, "POST", "/api/settings", settings(lan_port=7010), {"If-Match": tag})
    assert r.status == 412 and r.header("ETag") != tag
    assert call(scene, "GET", "/api/settings").json()["selected_node"] == "日本 01"


# ---- install progress --------------------------------------------------------

def test_install_progress_is_under_way_from_the_install_lock(scene):
    first = call(scene, "POST", "/api/core/install", {"mirror": "direct"})
    assert first.status == 200, first.text
    assert call(scene, "GET", "/api/core/progress").json()["status"] == "installed"
    # The next install's update check hangs on the release lookup: the
    # check asks the mirrors before the code host, so every one of them hangs.
    scene.codehost.control(hosts={host: {"stall": True} for host in (API_HOST, *MIRROR_HOSTS)})
    outcome = {}
    install = threading.Thread(target=lambda: outcome.update(r=call(
        scene, "POST", "/api/core/install", {"force": False, "mirror": "direct"}, timeout=300)),
        daemon=True)
    install.start()

    # Only reads until the install is seen: a probe that asked for an install
    # itself could take the lock first and hang on the stalled lookup.
    def under_way():
        return call(scene, "GET", "/api/core/progress", timeout=10).json()["status"] \
            == "fetching_release"
    assert wait_until(under_way, timeout=120), outcome
    # The record says under way while the update check still hangs: the
    # install holds the lock, and another one is refused for it.
    r = call(scene, "POST", "/api/core/install", {"mirror": "direct"}, timeout=30)
    assert r.status == 500 and r.json()["message"] == "已有核心安装任务正在进行，请稍后再试", r.text
    assert call(scene, "GET", "/api/core/progress").json()["status"] == "fetching_release"
    assert install.is_alive() and not outcome


# ---- starting until the outcome is stored ----------------------------------

def fail_starts(scene):
    with open(scene.box.share("fake-mihomo.json"), "w") as f:
        json.dump({"version": PUBLISHED_VERSION, "fail": "start"}, f)


def proxy_on(scene):
    sign_in_and_fetch(scene)
    r = call(scene, "POST", "/api/settings", settings(proxy_enabled=True))
    assert r.status == 200, r.text


def follow_to_the_outcome(scene):
    """Status, then settings, until the status says no start is under way;
    every status that says so comes after the outcome was stored: the proxy
    switch off (the failed start's end) or a core running."""
    samples = []

    def settled():
        status = call(scene, "GET", "/api/status").json()["openclash"]
        enabled = call(scene, "GET", "/api/settings").json()["proxy_enabled"]
        samples.append((status["starting"], status["running"], enabled))
        return not status["starting"]
    assert wait_until(settled, timeout=240, step=0.3), samples[-5:]
    assert all(running or not enabled for starting, running, enabled in samples if not starting), \
        samples


STARTS = {  # path: the request that starts the core, and what it answers
    "settings": (("POST", "/api/settings", settings(proxy_enabled=True, lan_port=7020)), 500),
    "restart": (("POST", "/api/service/restart", None), 500),
    "sync": (("POST", "/api/subscribe/fetch", None), 500),
    "import": (("POST", "/api/nodes", json.dumps([{"name": "US", **NODE}]).encode()), 500),
}


@pytest.mark.parametrize("path", STARTS)
def test_starting_holds_until_the_failed_start_is_stored(scene, path):
    proxy_on(scene)
    fail_starts(scene)
    (method, route, body), status = STARTS[path]
    r = call(scene, method, route, body, timeout=240)
    assert r.status == status, r.text
    follow_to_the_outcome(scene)
    # The end: the switch is off, in memory and on disk; no core.
    assert call(scene, "GET", "/api/settings").json()["proxy_enabled"] is False
    saved = json.loads(scene.box.read_text(f"{CONFIG_DIR}/helper_settings.json"))
    assert saved["proxy_enabled"] is False and core_pids(scene.box) == []


def test_starting_holds_through_the_watchdogs_failed_restart(scene):
    proxy_on(scene)
    fail_starts(scene)
    for pid in core_pids(scene.box):
        scene.box.run(["kill", "-9", str(pid)])
    scene.daemon.wait_for("检测到 Mihomo 核心意外退出，先恢复局域网网络再尝试重启", timeout=120)
    follow_to_the_outcome(scene)
    assert call(scene, "GET", "/api/settings").json()["proxy_enabled"] is False


def test_a_failed_restart_with_the_switch_off_is_its_own_outcome(scene):
    sign_in_and_fetch(scene)
    fail_starts(scene)
    assert call(scene, "POST", "/api/service/restart").status == 500
    assert call(scene, "GET", "/api/status").json()["openclash"]["starting"] is False
