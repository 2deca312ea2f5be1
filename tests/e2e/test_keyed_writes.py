"""Keyed writes (Idempotency-Key): a repeat is answered from the router's
memory and never run again, a key still running answers 409, a key given
for another request 422, a bad key 400; the outcome of a write whose reply
was lost can be asked for (GET /api/outcome); work stopped because its
client went reads unknown; a restart forgets every key; memory is bounded
in keys and per stored body."""
import json
import os
import re
import time

import pytest

from box.daemon import Daemon
from box.scene import CONFIG_DIR, DAEMON_PORT, EMAIL, PASSWORD, Scene
from core_helpers import settings
from fakes.codehost import API_HOST, MIRROR_HOSTS
from fakes.geodata import CDN_HOST, IPLIST_HOST, GeoSource

TOKEN = "keyed-token"
KEY = "Idempotency-Key"
REPLAYED = "Idempotency-Replayed"
REVISION = re.compile(r"^([0-9a-f]{8})\.([0-9]+)$")
MiB = 1024 * 1024
KEYS = 128           # the store's keys
BODY_CAP = 16 * 1024  # a stored body's cap

RUNNING = {"error": "request_in_progress", "message": "该请求仍在执行中，请稍后查询结果", "success": False}
REUSED = {"error": "idempotency_key_reused", "message": "Idempotency-Key 已用于另一个请求", "success": False}
DELETED = "geoip.dat 已成功删除以释放存储空间"
UPDATED_ONE = "成功更新 1 个指定的 GEO 规则与 IP 库"


@pytest.fixture
def scene(box):
    s = Scene(box).start(token=TOKEN)
    yield s
    s.close()


def call(scene, method, path, body=None, key=None, token=TOKEN, timeout=120.0):
    headers = {"X-API-Token": token} if token else {}
    if key is not None:
        headers[KEY] = key
    return scene.box.http(DAEMON_PORT, method, path, body=body, headers=headers, timeout=timeout)


def outcome(scene, key):
    r = call(scene, "GET", "/api/outcome", key=key)
    assert r.status == 200, r.text
    return r.json()


def wait_until(what, predicate, timeout=90.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"waited {timeout:.0f}s for {what}"
        time.sleep(0.05)


def run_tag(value):
    m = REVISION.match(value or "")
    assert m, value
    return m.group(1)


def raw_request(method, path, key_lines, body=b"", token=TOKEN):
    """A request with each of KEY_LINES (bytes) as an Idempotency-Key line."""
    lines = [f"{method} {path} HTTP/1.1".encode(), b"Host: router", b"Connection: close",
             b"Content-Type: application/json", b"Content-Length: %d" % len(body)]
    if token:
        lines.append(b"X-API-Token: " + token.encode())
    lines += [KEY.encode() + b": " + k for k in key_lines]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def raw_exchange(box, data):
    """(status, headers lower-cased, body) of a request sent as DATA."""
    s = box.connect(DAEMON_PORT, timeout=60)
    try:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    finally:
        s.close()
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def geo_fetches(world, name):
    return [q for q in world.requests() if q["host"] in (CDN_HOST, IPLIST_HOST) and q["path"].endswith("/" + name)]


def restart_daemon(scene):
    scene.daemon.stop()
    scene.daemon = Daemon(scene.box, ["--config-dir", CONFIG_DIR, "--bind", f"127.0.0.1:{DAEMON_PORT}",
                                      "--api-token", TOKEN])
    scene.daemon.wait_ready()


# Each kind of key refused with 400 before anything runs: the key lines
# sent, and what the message says is wrong.
BAD_KEYS = [
    ([b""], "不能为空"),
    ([b"   "], "不能为空"),  # blanks around a value are no part of it
    ([b"k" * 65], "长度为 65 字节，最多 64 字节"),
    ([b"two words"], "第 4 个字节 0x20 不是可见 ASCII 字符（只允许 0x21–0x7E）"),
    ([b"tab\tinside"], "第 4 个字节 0x09 不是可见 ASCII 字符（只允许 0x21–0x7E）"),
    (["键".encode()], "第 1 个字节 0xE9 不是可见 ASCII 字符（只允许 0x21–0x7E）"),
    ([b"one", b"two"], "请求头给出了 2 次，只能给出一次"),
    # A control byte other than a tab makes the request no HTTP at all: the
    # HTTP layer refuses it as it refuses any such header, before the
    # router sees it (its plain 400).
    ([b"ctl\x01"], None),
    ([b"del\x7f"], None),
]


def test_keys_refused_repeats_replayed_and_a_lost_reply_found(scene):
    box, world = scene.box, scene.world
    geo = GeoSource(box)
    geoip = f"{CONFIG_DIR}/geoip.dat"

    # ---- 400 for each kind of bad key; nothing ran ------------------------
    box.write_text(geoip, "old geoip\n")
    delete_body = json.dumps({"filename": "geoip.dat"}).encode()
    for lines, why in BAD_KEYS:
        status, headers, body = raw_exchange(box, raw_request("POST", "/api/geo/delete", lines, delete_body))
        assert status == 400, (lines, body)
        if why is None:
            assert body == b"Bad Request", (lines, body)
            continue
        assert json.loads(body) == {"error": "bad_idempotency_key", "message": "Idempotency-Key 无效：" + why,
                                    "success": False}, lines
        assert REVISION.match(headers.get("x-zarn-revision", "")), headers
    assert box.exists(geoip)
    # Reads ignore the header; the outcome route needs one.
    status, _, _ = raw_exchange(box, raw_request("GET", "/api/settings", [b"two words", b"x"]))
    assert status == 200
    missing = call(scene, "GET", "/api/outcome")
    assert (missing.status, missing.json()["message"]) == (400, "Idempotency-Key 无效：缺少该请求头")

    # ---- 401 stores nothing (the guard answers first) ---------------------
    assert call(scene, "POST", "/api/geo/delete", {"filename": "geoip.dat"}, key="no-token",
                token="wrong").status == 401
    status, _, _ = raw_exchange(box, raw_request("POST", "/api/geo/delete", [b""], delete_body, token=None))
    assert status == 401
    assert outcome(scene, "no-token") == {"state": "unknown"}
    assert box.exists(geoip)

    # ---- a repeat is the first reply, and the work ran once ---------------
    first = call(scene, "POST", "/api/geo/delete", {"filename": "geoip.dat"}, key="delete-1")
    assert (first.status, first.json()["message"]) == (200, DELETED)
    assert first.header(REPLAYED) is None
    box.write_text(geoip, "new geoip\n")  # a second run would take it away again
    again = call(scene, "POST", "/api/geo/delete", {"filename": "geoip.dat"}, key="delete-1")
    assert (again.status, again.body, again.header(REPLAYED)) == (200, first.body, "true")
    assert again.header("X-Zarn-Revision") == first.header("X-Zarn-Revision")
    assert box.read_text(geoip) == "new geoip\n"

    saved = call(scene, "POST", "/api/settings", settings(lan_port=7001), key="save-1")
    assert saved.status == 200, saved.text
    later = call(scene, "POST", "/api/settings", settings(lan_port=7002))
    assert later.status == 200 and later.header("ETag") != saved.header("ETag")
    current = call(scene, "GET", "/api/settings")
    repeat = call(scene, "POST", "/api/settings", settings(lan_port=7001), key="save-1")
    assert (repeat.status, repeat.body, repeat.header(REPLAYED)) == (200, saved.body, "true")
    # The headers as first sent, not the record's present ones.
    assert repeat.header("ETag") == saved.header("ETag")
    assert repeat.header("X-Zarn-Revision") == saved.header("X-Zarn-Revision")
    assert repeat.header("Content-Type") == saved.header("Content-Type")
    after = call(scene, "GET", "/api/settings")
    assert after.json()["lan_port"] == 7002
    assert after.header("ETag") == current.header("ETag")
    assert after.header("X-Zarn-Revision") == current.header("X-Zarn-Revision")

    # ---- a reply lost while its write runs on --------------------------------
    # The update gets the first chunk of geoip.dat, then waits for the test;
    # its client goes meanwhile.
    geo.control({"geoip.dat": {"size": 4 * MiB, "hold": "lost"}})
    update_body = json.dumps({"files": ["geoip.dat"]}).encode()
    client = box.connect(DAEMON_PORT, timeout=60)
    client.sendall(raw_request("POST", "/api/geo/update", [b"update-1"], update_body))
    wait_until("the download to start",
               lambda: any(n.startswith("geoip.dat.tmp.") for n in os.listdir(box.path(CONFIG_DIR))))
    client.close()
    assert outcome(scene, "update-1") == {"state": "running"}
    # Still running: the same request 409, another under its key 422;
    # nothing of either runs.
    held = call(scene, "POST", "/api/geo/update", {"files": ["geoip.dat"]}, key="update-1")
    assert (held.status, held.json()) == (409, RUNNING)
    assert run_tag(held.header("X-Zarn-Revision")) == run_tag(saved.header("X-Zarn-Revision"))
    for method, path, body in [("POST", "/api/geo/update", {"files": ["geosite.dat"]}),
                               ("POST", "/api/geo/update", None),
                               ("POST", "/api/geo/delete", {"files": ["geoip.dat"]}),
                               ("POST", "/api/geo/update?again=1", {"files": ["geoip.dat"]})]:
        r = call(scene, method, path, body, key="update-1")
        assert (r.status, r.json()) == (422, REUSED), (path, body)
    assert box.read_text(geoip) == "new geoip\n"
    geo.release("lost")
    wait_until("the outcome", lambda: outcome(scene, "update-1")["state"] == "done")
    done = outcome(scene, "update-1")
    revision = done["headers"]["X-Zarn-Revision"]
    assert run_tag(revision) == run_tag(saved.header("X-Zarn-Revision"))
    assert done == {"state": "done", "status": 200, "content_type": "application/json", "body_kept": True,
                    "body": json.dumps({"message": UPDATED_ONE, "success": True}, ensure_ascii=False,
                                       separators=(",", ":")),
                    "headers": {"X-Zarn-Revision": revision}}
    assert os.path.getsize(box.path(geoip)) > MiB  # the download landed
    # The page asks again with the same key: the stored reply, no second download.
    repeat = call(scene, "POST", "/api/geo/update", {"files": ["geoip.dat"]}, key="update-1")
    assert (repeat.status, repeat.text, repeat.header(REPLAYED)) == (200, done["body"], "true")
    assert repeat.header("X-Zarn-Revision") == revision
    assert len(geo_fetches(world, "geoip.dat")) == 1

    # ---- a sync runs to its end whoever waits: its outcome is kept ---------
    # (not the stopped wait's). The panel takes 8 s over the subscription
    # information; the page goes while the daemon waits for it.
    assert call(scene, "POST", "/api/auth/login", {"email": EMAIL, "password": PASSWORD}).status == 200
    info = "/api/v1/user/getSubscribe"

    def asked():
        return len([q for q in world.requests() if q["host"] == "panel-a.test" and q["path"] == info])

    at_login = asked()
    world.override([{"host": "panel-a.test", "path": info, "delay_ms": 8000}])
    client = box.connect(DAEMON_PORT, timeout=60)
    client.sendall(raw_request("POST", "/api/subscribe/fetch", [b"sync-1"]))
    wait_until("the sync to ask the panel", lambda: asked() > at_login)
    client.close()
    assert outcome(scene, "sync-1")["state"] in ("running", "done")  # done only on a very slow machine
    world.override([])
    wait_until("the sync's outcome", lambda: outcome(scene, "sync-1")["state"] == "done")
    synced = outcome(scene, "sync-1")
    assert synced["status"] == 200 and "订阅已更新" in json.loads(synced["body"])["message"], synced
    repeat = call(scene, "POST", "/api/subscribe/fetch", key="sync-1")
    assert (repeat.status, repeat.text, repeat.header(REPLAYED)) == (200, synced["body"], "true")
    assert asked() == at_login + 1

    # ---- work stopped because its client went reads unknown -----------------
    scene.codehost.control(hosts={h: {"stall": True} for h in MIRROR_HOSTS + [API_HOST]})
    client = box.connect(DAEMON_PORT, timeout=60)
    client.sendall(raw_request("POST", "/api/core/check-update", [b"check-1"]))
    wait_until("the release lookup", lambda: any(q["path"].endswith("/releases/latest") for q in world.requests()))
    assert outcome(scene, "check-1") == {"state": "running"}
    client.close()
    wait_until("the stopped lookup's key to be forgotten", lambda: outcome(scene, "check-1") == {"state": "unknown"})
    # Never left running: sent again, it runs.
    scene.codehost.control(hosts=None)
    checked = call(scene, "POST", "/api/core/check-update", key="check-1")
    assert checked.status == 200 and checked.header(REPLAYED) is None, checked.text
    assert outcome(scene, "check-1")["status"] == 200

    # ---- a restart forgets every key, and its run tag says so --------------
    before = run_tag(saved.header("X-Zarn-Revision"))
    restart_daemon(scene)
    asked = call(scene, "GET", "/api/outcome", key="save-1")
    assert asked.json() == {"state": "unknown"}
    assert run_tag(asked.header("X-Zarn-Revision")) != before
    for key in ("delete-1", "update-1", "sync-1", "check-1"):
        assert outcome(scene, key) == {"state": "unknown"}, key


def test_the_store_is_bounded_in_keys_and_per_body(scene):
    box = scene.box
    geo = GeoSource(box)

    # A write whose reply is longer than the cap: its status and headers
    # are kept, its body is not. (No core runs: each delay test reads -1.)
    names = [f"节点-{i:04d}-" + "x" * 60 for i in range(300)]
    long_reply = call(scene, "POST", "/api/nodes/ping", {"names": names}, key="long")
    assert long_reply.status == 200 and len(long_reply.body) > BODY_CAP, len(long_reply.body)
    kept = outcome(scene, "long")
    assert kept == {"state": "done", "status": 200, "content_type": "application/json", "body_kept": False,
                    "body": '{"message":"结果过长，未保留","success":true}',
                    "headers": {"X-Zarn-Revision": long_reply.header("X-Zarn-Revision")}}
    repeat = call(scene, "POST", "/api/nodes/ping", {"names": names}, key="long")
    assert (repeat.status, repeat.text, repeat.header(REPLAYED)) == (200, kept["body"], "true")

    # One write that runs on while more finish than the store holds.
    geo.control({"geoip.dat": {"size": 4 * MiB, "hold": "bound"}})
    client = box.connect(DAEMON_PORT, timeout=60)
    client.sendall(raw_request("POST", "/api/geo/update", [b"running"],
                               json.dumps({"files": ["geoip.dat"]}).encode()))
    wait_until("the download to start",
               lambda: any(n.startswith("geoip.dat.tmp.") for n in os.listdir(box.path(CONFIG_DIR))))
    finished = [f"finished-{i}" for i in range(KEYS)]
    for key in finished:
        r = call(scene, "POST", "/api/geo/delete", {"filename": "geosite.dat"}, key=key)
        assert r.status == 200, r.text
    # With "long", more finished keys than the store holds: "long", then the
    # first finished key gave way; the running one never does.
    assert outcome(scene, "long") == {"state": "unknown"}
    assert outcome(scene, finished[0]) == {"state": "unknown"}
    assert outcome(scene, finished[1])["state"] == "done"
    assert outcome(scene, finished[-1])["state"] == "done"
    assert outcome(scene, "running") == {"state": "running"}
    # The key forgotten is unknown: sent again, it runs (the owner's path
    # with the store full).
    again = call(scene, "POST", "/api/geo/delete", {"filename": "geosite.dat"}, key=finished[0])
    assert again.status == 200 and again.header(REPLAYED) is None
    assert outcome(scene, finished[1]) == {"state": "unknown"}
    geo.release("bound")
    wait_until("the outcome", lambda: outcome(scene, "running")["state"] == "done")
    client.close()
    # The one that finished last goes last.
    assert call(scene, "POST", "/api/geo/delete", {"filename": "geosite.dat"}, key="one-more").status == 200
    assert outcome(scene, finished[2]) == {"state": "unknown"}
    assert outcome(scene, "running")["state"] == "done"
