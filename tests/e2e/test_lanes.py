"""The owner is never locked out by other requests: work that waits on the
outside world has places of its own, apart from the owner's local routes;
work whose client has gone stops and gives its place back; and a reply
nobody reads holds its connection, never a place."""
import json
import socket
import time
from concurrent.futures import ThreadPoolExecutor

from core_helpers import wait_until
from fakes.panel import PanelControl
from test_panel_account import YAML, signed_in_state

CONFIG = "/etc/zarn-helper"
TOKEN = "lanes-token"
API = {"X-API-Token": TOKEN}
LANE_FULL = "服务繁忙：后台任务已满，请稍后重试"
NOTICE_PATH = "/api/v1/user/notice/fetch"
SUBSCRIBE_INFO = "/api/v1/user/getSubscribe"
PANEL_TOKEN = "T-secret-token"
# A quick outside request: an empty list of delay tests asks nobody.
QUICK_OUTSIDE = ("POST", "/api/nodes/ping", {"names": []})


def signed_in(box):
    """An account signed in to panel-a.test, with a stored notice."""
    box.write_text(f"{CONFIG}/auth_state.json", json.dumps({
        "logged_in": True, "email": "me@x.test", "token": PANEL_TOKEN,
        "api_url": "https://panel-a.test/api/v1", "user_uuid": "u-1", "used_up": 0, "used_down": 0,
        "transfer_enable": 0, "plan_id": 1, "auto_subscribe": False, "subscribe_interval_hours": 0,
        "notice": "stored notice"}), mode=0o600)


def api(box, method, path, body=None, timeout=60.0):
    return box.http(9090, method, path, headers=API, body=body, timeout=timeout)


def timed(box, method, path, body=None):
    started = time.monotonic()
    r = api(box, method, path, body)
    return r, time.monotonic() - started


def send_request(box, method, path, *, source=None, receive_buffer=None, token=TOKEN):
    """A connection that has sent METHOD PATH and reads nothing yet."""
    s = box.connect(9090, source=source, timeout=60.0, receive_buffer=receive_buffer)
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-API-Token: {token}\r\n"
              "Content-Length: 0\r\n\r\n".encode())
    return s


def reply_length(s):
    """The Content-Length of the reply arriving on S, read without taking
    any of it."""
    head = b""
    while b"\r\n\r\n" not in head:
        more = s.recv(4096, socket.MSG_PEEK)
        assert more, "closed before a reply"
        if more == head:
            time.sleep(0.05)  # the rest of the head is on its way
        head = more
    status, _, fields = head.partition(b"\r\n\r\n")[0].partition(b"\r\n")
    assert status.startswith(b"HTTP/1.1 200 "), head[:200]
    length = [line for line in fields.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    return int(length[0].split(b":")[1])


def requests_to(world, host, path=None, method=None):
    return [r for r in world.requests() if r["host"] == host and (path is None or r["path"] == path)
            and (method is None or r["method"] == method)]


def test_outside_work_held_or_abandoned_never_locks_the_owner_out(box, world, zarn):
    signed_in(box)
    zarn(token=TOKEN)
    idle_settings = min(timed(box, "POST", "/api/settings", {})[1] for _ in range(3))
    # The panel holds its notice list for a minute (the daemon's own limit
    # for it is 20 s).
    world.override([{"host": "panel-a.test", "path": NOTICE_PATH, "delay_ms": 60000}])
    pages = [send_request(box, "GET", "/api/user/notice/fetch") for _ in range(8)]
    try:
        assert wait_until(lambda: len(requests_to(world, "panel-a.test", NOTICE_PATH)) == 8, timeout=60), \
            "the notice requests never reached the panel"
        # Every outside place is taken: a ninth outside request is turned away...
        r = api(box, *QUICK_OUTSIDE)
        assert (r.status, r.text) == (503, LANE_FULL), r
        # ...while the owner's local routes are served as usual.
        r, took = timed(box, "POST", "/api/settings", {})
        assert r.status == 200, r
        assert took < max(10 * idle_settings, 5.0), (took, idle_settings)
        for path in ("/api/proxy-groups", "/api/nodes/meta"):
            assert api(box, "GET", path).status == 200, path
    finally:
        # The pages are reloaded: their clients go.
        for s in pages:
            s.close()
    dropped = time.monotonic()
    # The notice work stops and gives its places back long before the
    # panel's 20 s would have ended it.
    assert wait_until(lambda: api(box, *QUICK_OUTSIDE).status == 200, timeout=60)
    assert time.monotonic() - dropped < 10.0, "the abandoned notice fetches kept their places"
    assert api(box, "POST", "/api/settings", {}).status == 200
    # Nothing of the abandoned fetches was kept as the account's notice.
    assert api(box, "GET", "/api/auth/status").json()["notice"] == "stored notice"


def lan_connections(box):
    """The connections the daemon still holds (also those their client has
    closed) from the LAN hosts 127.0.0.2 to 127.0.0.5."""
    out = box.run(["ss", "-tnH", "state", "established", "state", "close-wait", "( sport = :9090 )"]).stdout
    return [line for line in out.splitlines() if any(f" 127.0.0.{h}:" in line for h in range(2, 6))]


def test_group_lists_on_a_stalled_panel_share_one_refresh_off_the_owners_lane(box, world, zarn):
    signed_in(box)
    zarn(token=TOKEN)
    # No core and no stored subscription: an empty list refreshes the
    # subscription, and the panel holds it for two minutes (the daemon's own
    # limit is 20 s). Eight lists are asked for, from four LAN hosts.
    world.override([{"host": "panel-a.test", "path": SUBSCRIBE_INFO, "delay_ms": 120000}])
    pages = [send_request(box, "GET", "/api/proxy-groups", source=f"127.0.0.{2 + i % 4}") for i in range(8)]
    try:
        assert wait_until(lambda: requests_to(world, "panel-a.test", SUBSCRIBE_INFO), timeout=60)
        # The owner's work on the router goes on meanwhile.
        for method, path, body in [("POST", "/api/settings", {}),
                                   ("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "hk-1"}),
                                   ("POST", "/api/service/restart", None)]:
            r = api(box, method, path, body)
            assert (r.status, r.text) != (503, LANE_FULL), path
        # The lists wait on the outside lane (its places are all theirs
        # now), for one panel request.
        assert wait_until(lambda: api(box, *QUICK_OUTSIDE).status == 503, timeout=60), \
            "the lists do not wait on the outside lane"
        assert len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO)) == 1
    finally:
        for s in pages:
            s.close()
    # Every page has gone: their places are back, and the refresh is dropped
    # with them, so lists asked for now start one of their own.
    assert wait_until(lambda: not lan_connections(box), timeout=60)
    assert api(box, *QUICK_OUTSIDE).status == 200
    PanelControl(box).set(**signed_in_state(), lines={"panel-a.test": YAML, "sub.test": YAML})
    world.override([{"host": "panel-a.test", "path": SUBSCRIBE_INFO, "delay_ms": 8000}])
    with ThreadPoolExecutor(4) as pool:
        first = pool.submit(api, box, "GET", "/api/proxy-groups")
        assert wait_until(lambda: len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO)) == 2, timeout=60)
        # Asked for while that refresh reads the panel, three lists share
        # the one refresh after it, and each gets its groups: the store the
        # first one filled (that run, finding it filled, asks the panel
        # nothing).
        later = [pool.submit(api, box, "GET", "/api/proxy-groups") for _ in range(3)]
        replies = [f.result() for f in [first] + later]
    assert [(r.status, [g["name"] for g in r.json()]) for r in replies] == [(200, ["Proxy", "GLOBAL"])] * 4
    assert len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO)) == 2


def test_mirror_tests_held_or_abandoned(box, world, zarn):
    zarn(token=TOKEN)
    # Learn the address the latency test asks of the first mirror.
    assert api(box, "POST", "/api/core/mirrors/ping").status == 200
    heads = requests_to(world, "ghfast.top", method="HEAD")
    assert heads, world.requests()
    path = heads[0]["path"]

    def heads_asked():
        return len(requests_to(world, "ghfast.top", path, "HEAD"))

    # That mirror is slow: eight tests wait on it (each for its 3.5 s)
    # while the owner switches the proxy.
    world.override([{"host": "ghfast.top", "path": path, "delay_ms": 60000}])
    before = heads_asked()
    pages = [send_request(box, "POST", "/api/core/mirrors/ping") for _ in range(8)]
    try:
        assert wait_until(lambda: heads_asked() == before + 8, timeout=60, step=0.05)
        assert api(box, "POST", "/api/settings", {}).status == 200
    finally:
        for s in pages:
            s.close()
    assert wait_until(lambda: api(box, *QUICK_OUTSIDE).status == 200, timeout=60)

    # Now it refuses HEAD after 2 s (inside the test's 3.5 s); a test that
    # is still wanted then asks it once more with a ranged GET.
    world.override([{"host": "ghfast.top", "path": path, "method": "HEAD", "status": 405,
                     "delay_ms": 2000}])

    def gets():
        return len(requests_to(world, "ghfast.top", path, "GET"))

    assert api(box, "POST", "/api/core/mirrors/ping").status == 200
    assert gets() == 1, "a test that is still wanted asks again"
    # Pages reloaded while the mirror holds its answer: each goes as soon
    # as its HEAD has arrived.
    for _ in range(3):
        before = heads_asked()
        page = send_request(box, "POST", "/api/core/mirrors/ping")
        try:
            assert wait_until(lambda: heads_asked() == before + 1, timeout=60, step=0.02)
        finally:
            page.close()
    # One more test that stays, begun after they went: its GET comes after
    # theirs would have.
    assert api(box, "POST", "/api/core/mirrors/ping").status == 200
    assert gets() == 2, "an abandoned mirror test went on asking"


# Nodes with long names, so the group list and the node metadata are large
# replies (about 5.5 and 1.6 MB): more than a connection's buffers take in
# when its client reads nothing.
BIG_NODES = 10000
BIG_CORE = """
port: 7890
external-controller: 127.0.0.1:9097
proxies:
{proxies}
proxy-groups:
  - {{name: Proxy, type: select, include-all: true}}
  - {{name: Auto, type: url-test, include-all: true, url: "http://www.gstatic.com/generate_204"}}
  - {{name: Backup, type: fallback, include-all: true, url: "http://www.gstatic.com/generate_204"}}
  - {{name: Media, type: select, include-all: true}}
"""


def start_big_core(box, fake_core):
    """The fake core with BIG_NODES nodes, run as the daemon runs it (the
    daemon reads its tables only from a core it manages); waits for its
    controller."""
    proxies = "\n".join(
        f"  - {{name: 'HK 香港高速专线 IEPL 节点 {i:05d} ×1.5 | 家宽原生 IP 解锁 Netflix Disney+ ChatGPT 游戏加速', "
        f"type: ss, server: s{i}.example.com, "
        f"port: 443, cipher: aes-128-gcm, password: pw}}" for i in range(BIG_NODES))
    box.write_text("/tmp/mihomo/config.yaml", BIG_CORE.format(proxies=proxies))
    box.spawn([fake_core.path, "-d", "/tmp/mihomo", "-f", "/tmp/mihomo/config.yaml"])

    def up():
        try:
            return box.http(9097, "GET", "/version", timeout=5).status == 200
        except OSError:
            return False
    assert wait_until(up, timeout=120), "the fake core did not start"


def reader_of_the_whole_list(box):
    """A connection from another LAN host that asked for the group list and
    reads nothing, once its reply has begun to arrive (its handler is done)
    and is the whole list, more than the connection's buffers take in. A
    reply that came back short (the daemon's read of the core's table missed
    its limit on a loaded machine) is closed and the list asked for again."""
    deadline = time.monotonic() + 300
    while True:
        s = send_request(box, "GET", "/api/proxy-groups", source="127.0.0.2", receive_buffer=4096)
        length = reply_length(s)
        if length > 5 << 20:
            return s
        s.close()
        assert time.monotonic() < deadline, f"the group list still came back {length} bytes long"


def test_replies_nobody_reads_hold_no_place(box, world, fake_core, zarn):
    # The daemon first: at start-up it stops a core it finds running with the
    # proxy switch off.
    zarn(token=TOKEN)
    start_big_core(box, fake_core)
    for path in ("/api/proxy-groups", "/api/nodes/meta"):
        replies = []

        def whole():
            r = api(box, "GET", path, timeout=120)
            replies.append((r.status, len(r.body)))
            return r.status == 200 and len(r.body) > 1 << 20
        # The daemon lists what it read of the core's table within its
        # controller limit; on a loaded machine a read can miss it and the
        # list comes back short: ask again.
        assert wait_until(whole, timeout=300, step=1), (path, replies[-3:])
    # One LAN host asks for the group list on eight connections, as many as
    # the local lane has places, and reads nothing. (One after another: the
    # fake core answers its table slowly.)
    readers = []
    try:
        for _ in range(8):
            readers.append(reader_of_the_whole_list(box))
        # The settings last: a record with the proxy off stops the core.
        for method, path, body in [("GET", "/api/proxy-groups", None), ("GET", "/api/nodes/meta", None),
                                   ("POST", "/api/settings", {})]:
            r = api(box, method, path, body, timeout=120)
            assert r.status == 200, (method, path, r.status, r.text[:200])
    finally:
        for s in readers:
            s.close()
