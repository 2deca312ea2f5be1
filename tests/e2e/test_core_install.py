"""The core installer routes: update check, mirrors, latency, progress and
install against the fake code host, its objects host and eight mirrors."""
import hashlib
import http.client
import json
import os
import random
import re
import signal
import struct
import threading
import time

import pytest

from core_helpers import DHCP, SUBSCRIPTION, core_pids, settings, takeover_present
from fakes.codehost import API_HOST, CODE_HOST, MIRROR_HOSTS, OBJECTS_HOST, CodeHost

TOKEN = "0123456789abcdef0123456789abcdef"
AUTH = {"X-API-Token": TOKEN}
CORE = "/etc/zarn-helper/core/mihomo"
MiB = 1024 * 1024
_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIRROR_URLS = [f"https://{h}/" for h in MIRROR_HOSTS]


def launcher_bytes():
    path = os.environ.get("ZARN_CORE_LAUNCHER") or os.path.join(_REPO, "build", "core_launcher")
    if not os.access(path, os.X_OK):
        pytest.fail(f"core launcher not built: {path} (set ZARN_CORE_LAUNCHER)")
    with open(path, "rb") as f:
        return f.read()


def elf(elf_class, data, machine, etype=2, size=4096):
    """An ELF header with these fields, padded to SIZE bytes."""
    order = "<" if data == 1 else ">"
    head = b"\x7fELF" + bytes([elf_class, data, 1]) + b"\0" * 9
    head += struct.pack(order + "HH", etype, machine)
    return head + b"\0" * (size - len(head))


def call(box, method, path, body=None, timeout=60.0):
    return box.http(9090, method, path, headers=dict(AUTH), body=body, timeout=timeout)


def progress(box):
    return call(box, "GET", "/api/core/progress", timeout=10).json()


@pytest.fixture
def codehost(box, world):
    host = CodeHost(box)
    host.publish(launcher_bytes(), tag="v1.19.40")
    with open(box.share("fake-mihomo.json"), "w") as f:
        json.dump({"version": "v1.19.40"}, f)
    return host


def wait_listening(box, seconds=60):
    """The listening line comes just before the bind: wait for the port."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            box.connect(9090, timeout=1).close()
            return
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.fixture
def daemon(box, zarn, codehost):
    d = zarn(token=TOKEN)
    wait_listening(box)
    return d


def leftovers(box):
    folder = box.path(os.path.dirname(CORE))
    return sorted(n for n in os.listdir(folder) if n != "mihomo") if os.path.isdir(folder) else []


def test_fresh_daemon_answers_idle_progress_mirrors_and_check_update(box, daemon):
    assert call(box, "GET", "/api/core/progress").text == \
        '{"status":"idle","message":"No ongoing task","percent":0}'
    mirrors = call(box, "GET", "/api/core/mirrors").json()
    assert len(mirrors) == 9
    assert [m["url"] for m in mirrors[:8]] == MIRROR_URLS
    assert mirrors[-1] == {"id": "direct", "name": "GitHub 直连", "url": "direct"}
    info = call(box, "GET", "/api/core/check-update").json()
    assert info["installed"] is False
    assert info["local_version"] == "未安装"
    assert info["remote_tag"] == "v1.19.40"
    assert info["update_available"] is True
    assert info["message"] == "尚未安装核心，可下载最新版 v1.19.40"
    assert list(info) == ["installed", "local_version", "local_version_normalized", "remote_version",
                          "remote_version_normalized", "remote_tag", "update_available", "arch",
                          "arch_display", "message"]


def test_check_update_falls_back_when_every_source_fails(box, daemon, codehost):
    codehost.control(hosts={h: {"status": 404} for h in MIRROR_HOSTS + [API_HOST]})
    info = call(box, "POST", "/api/core/check-update?mirror=+", body={"ignored": 1}).json()
    assert info["remote_tag"] == "v1.19.32"
    assert info["remote_version"] == "v1.19.32"


def test_check_update_asks_the_chosen_mirror_first(box, daemon, world):
    r = call(box, "GET", "/api/core/check-update?mirror=https%3A%2F%2Fgh.llkk.cc%2F")
    assert r.status == 200
    asked = [q for q in world.requests() if q["path"].endswith("/releases/latest")]
    assert asked[0]["host"] == "gh.llkk.cc"
    assert call(box, "GET", "/api/core/check-update?mirror=a&mirror=b").status == 400


def memory_kib(box, d, field):
    """VmRSS or VmHWM of the daemon D, in KiB."""
    with open(f"/proc/{box.inner_pid(d.proc)}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def reset_peak(box, d):
    """Starts VmHWM afresh at the daemon's present VmRSS; returns that."""
    with open(f"/proc/{box.inner_pid(d.proc)}/clear_refs", "w") as f:
        f.write("5")
    return memory_kib(box, d, "VmRSS")


@pytest.mark.parametrize("shape", ["array", "assets"])
def test_a_flood_of_empty_objects_from_the_first_mirror_costs_no_memory(box, daemon, codehost, shape):
    # 4 MiB of "{}" built as a tree took the daemon from 16 MB to 192 MB; the
    # reader keeps only what it uses (and at most 20,000 values of it), so
    # the mirror counts as failed and the next one answers.
    codehost.control(hosts={MIRROR_HOSTS[0]: {"flood": shape}})
    before = reset_peak(box, daemon)
    info = call(box, "GET", "/api/core/check-update").json()
    assert info["remote_tag"] == "v1.19.40"
    grown = memory_kib(box, daemon, "VmHWM") - before
    assert grown < 48 * 1024, f"peak memory grew by {grown} KiB"


def test_a_release_tag_with_a_line_break_cannot_forge_a_log_line(box, daemon, codehost):
    forged = "2026-12-14T05:00:00.000000Z ERROR 核心文件已损坏，请立即重装"
    codehost.control(tag="v1.19.40\n" + forged, no_assets=True)
    assert call(box, "POST", "/api/core/install", body={"mirror": "direct"}).status == 500
    line = daemon.wait_for("核心文件已损坏")
    assert "v1.19.40\\u{a}" + forged in line
    plain = [re.sub(r"\x1b\[[0-9;]*m", "", text) for text in daemon.lines]
    assert not [text for text in plain if text.startswith("2026-12-14T05:00:00")], plain


def test_unusable_proxy_fails_the_check_with_502(box, zarn, codehost):
    zarn(token=TOKEN, extra=["--proxy", "http://[::1"])
    wait_listening(box)
    r = call(box, "GET", "/api/core/check-update")
    assert r.status == 502
    body = r.json()
    assert body["success"] is False
    assert body["error"] == body["message"]
    assert body["message"].startswith("Invalid proxy URL http://[::1: ")


def test_mirror_ping_reports_each_row(box, daemon, codehost):
    codehost.control(hosts={MIRROR_HOSTS[0]: {"head_405": True},
                            MIRROR_HOSTS[1]: {"status": 404},
                            MIRROR_HOSTS[2]: {"stall": True}})
    start = time.monotonic()
    rows = call(box, "POST", "/api/core/mirrors/ping").json()
    assert time.monotonic() - start < 8
    assert [r["url"] for r in rows] == MIRROR_URLS + ["direct"]
    assert list(rows[0]) == ["delay", "id", "name", "url"]
    assert rows[0]["delay"] >= 0  # HEAD refused, the one-byte GET answered 206
    assert rows[1]["delay"] == -1
    assert rows[2]["delay"] == -1
    assert all(r["delay"] >= 0 for r in rows[3:])


def test_auto_install_skips_failing_mirrors_in_latency_order(box, daemon, codehost):
    old = b"old core"
    box.write_text(CORE, "old core", mode=0o755)
    # The rows that succeed answer seconds after the two failing ones, so a
    # loaded machine's scheduling cannot swap their latency order.
    slow = {"delay": 2.5}
    hosts = {h: slow for h in MIRROR_HOSTS[2:]}
    hosts[CODE_HOST] = slow
    hosts[MIRROR_HOSTS[0]] = {"get_status": 404}
    hosts[MIRROR_HOSTS[1]] = {"truncate": True, "delay": 0.2}
    codehost.control(hosts=hosts)
    r = call(box, "POST", "/api/core/install", body={})
    assert r.status == 200, r.text
    body = r.json()
    assert body["skipped"] is False and body["success"] is True
    assert body["arch"] == "x86_64"
    assert body["message"].startswith("已安装 Mihomo v1.19.40（x86_64 / amd64）→ \"/etc/zarn-helper/core/mihomo\"")
    # The two fastest rows fail; a slower one (one of the rest, the direct row
    # among them: they all answer about 2.5 s late) succeeds.
    rest = MIRROR_URLS[2:] + ["直连"]
    assert any(body["message"].endswith(f"（源: {u}）") for u in rest), body["message"]
    # The reply may reach us before the reader thread has the log lines.
    daemon.wait_for(f"mirror {MIRROR_URLS[0]} failed: 下载失败，HTTP 404 Not Found")
    daemon.wait_for(f"mirror {MIRROR_URLS[1]} failed: 读取下载流失败: ")
    with open(box.path(CORE), "rb") as f:
        installed = f.read()
    assert installed == launcher_bytes() != old
    assert os.stat(box.path(CORE)).st_mode & 0o7777 == 0o755
    assert leftovers(box) == []
    daemon.wait_for(f"SHA256={hashlib.sha256(installed).hexdigest()}")
    assert progress(box)["status"] == "installed"
    assert progress(box)["percent"] == 100


def test_every_mirror_failing_tries_all_in_table_order(box, daemon, codehost):
    codehost.control(hosts={h: {"status": 500} for h in MIRROR_HOSTS + [CODE_HOST]})
    r = call(box, "POST", "/api/core/install", body={"force": None, "mirror": None})
    assert r.status == 500
    text = "下载失败，HTTP 500 Internal Server Error"
    assert r.json() == {"error": text, "message": text, "success": False}
    daemon.wait_for("mirror direct failed: ")  # the last row's line has been read
    warned = [line.split("mirror ", 1)[1].split(" failed:")[0]
              for line in daemon.stdout.splitlines() if " failed: " in line]
    assert warned == MIRROR_URLS + ["direct"]
    assert progress(box)["status"] == "error" and progress(box)["message"] == text


def _mipsel_release(box):
    box.write_text("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_ARCH='mipsel_24kc'\n")


REFUSALS = [
    ("foreign", dict(foreign=True), None, "非官方 MetaCubeX/mihomo 核心发布源，已被安全策略拦截"),
    ("wrong-digest", dict(digest="wrong"), None, "核心压缩包 SHA256 校验失败，已被安全拦截"),
    ("aarch64", {}, elf(2, 1, 0xB7), "下载的核心指令架构 (0x00b7) 与本机不匹配，已被安全拦截"),
    ("script", {}, b"#!/bin/sh\necho hi\n" + b"#" * 100, "核心解压产物缺少合法 ELF 魔数头部，拒绝部署"),
    ("not-gzip", dict(raw=True), None, "解压或写入核心失败: "),
    ("truncated-gzip", dict(raw=True), "truncated-gzip", "解压或写入核心失败: "),
    ("truncated-body", dict(hosts={OBJECTS_HOST: {"truncate": True}}), None, "读取下载流失败: "),
    ("truncated-nolength", dict(digest="none", hosts={OBJECTS_HOST: {"truncate_nolength": True}}),
     None, "解压或写入核心失败: "),
    ("truncated-listed", dict(hosts={OBJECTS_HOST: {"truncate_nolength": True}}), None,
     "核心压缩包 SHA256 校验失败，已被安全拦截"),
    ("redirect-http", dict(redirect_http=True), None, "下载核心失败: "),
    ("declared-too-big", dict(hosts={OBJECTS_HOST: {"length": 134217729}}), None,
     "核心压缩包超过 128 MiB 限制"),
    # Exactly 128 MiB passes the cap; the body then ends early.
    ("declared-at-cap", dict(hosts={OBJECTS_HOST: {"length": 134217728}}), None, "读取下载流失败: "),
]


@pytest.mark.parametrize("name, switches, payload, error", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_download_keeps_the_old_core(box, daemon, codehost, name, switches, payload, error):
    box.write_text(CORE, "old core", mode=0o755)
    if payload == "truncated-gzip":
        payload = codehost.archive()[:-20]
    if payload is not None:
        codehost.publish(payload)
    codehost.control(**switches)
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct"})
    assert r.status == 500, r.text
    body = r.json()
    assert body["success"] is False and body["error"] == body["message"]
    assert body["message"].startswith(error), body["message"]
    shown = progress(box)
    assert shown["status"] == "error" and shown["message"] == body["message"]
    assert box.read_text(CORE) == "old core"
    assert leftovers(box) == []


def test_unsized_archive_is_cut_off_at_128_mib(box, daemon, codehost):
    box.write_text(CORE, "old core", mode=0o755)
    codehost.publish(bytes(128 * MiB + 65536))
    codehost.control(raw=True, digest="none", hosts={OBJECTS_HOST: {"nolength": True}})
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct"})
    assert r.status == 500
    assert r.json()["message"] == "核心压缩包超过 128 MiB 限制"
    assert box.read_text(CORE) == "old core"
    assert leftovers(box) == []


def test_mips_cores_of_the_wrong_format_are_refused_on_mipsel(box, zarn, codehost):
    _mipsel_release(box)
    zarn(token=TOKEN)
    wait_listening(box)
    box.write_text(CORE, "old core", mode=0o755)
    for wrong in (elf(1, 2, 8), elf(2, 1, 8), elf(1, 1, 8, etype=1)):  # big-endian, 64-bit, relocatable
        codehost.publish(wrong)
        r = call(box, "POST", "/api/core/install", body={"mirror": "direct"})
        assert r.status == 500
        assert r.json()["message"] == "下载的核心格式（位宽/字节序/类型）与本机不匹配，已被安全拦截"
        assert box.read_text(CORE) == "old core"
        assert leftovers(box) == []
    # The right header passes its check; this header alone cannot run, so
    # it does not replace the old core either.
    codehost.publish(elf(1, 1, 8))
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct"})
    assert r.status == 500, r.text
    assert r.json()["message"].startswith(RUNLESS_TEXT), r.text
    assert box.read_text(CORE) == "old core"
    assert leftovers(box) == []


RUNLESS_TEXT = "新核心无法在本机运行，已保留原核心: "


def put_core(box, data):
    os.makedirs(os.path.dirname(box.path(CORE)), exist_ok=True)
    with open(box.path(CORE), "wb") as f:
        f.write(data)
    os.chmod(box.path(CORE), 0o755)


@pytest.mark.parametrize("payload", [
    lambda: launcher_bytes()[:4096],   # a cut core: a good header, then nothing
    lambda: elf(2, 1, 62),             # an x86-64 header and no program
], ids=["cut-core", "header-only"])
def test_a_core_that_cannot_run_never_replaces_one_that_does(box, daemon, codehost, payload):
    put_core(box, launcher_bytes())
    codehost.publish(payload(), tag="v1.19.41")  # listed with its own digest
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct", "force": True})
    assert r.status == 500, r.text
    body = r.json()
    assert body["success"] is False and body["message"].startswith(RUNLESS_TEXT), body
    assert len(body["message"]) > len(RUNLESS_TEXT)  # the cause follows
    shown = progress(box)
    assert shown["status"] == "error" and shown["message"] == body["message"]
    with open(box.path(CORE), "rb") as f:
        assert f.read() == launcher_bytes()
    assert leftovers(box) == []
    assert box.run([CORE, "-v"]).stdout.startswith("Mihomo Meta v1.19.40")
    info = call(box, "GET", "/api/core/check-update").json()
    assert info["installed"] is True and info["local_version"].startswith("Mihomo Meta v1.19.40")
    assert info["update_available"] is True


def test_a_core_that_prints_no_version_never_replaces_one_that_does(box, daemon, codehost):
    put_core(box, b"old core")
    codehost.publish(launcher_bytes(), tag="v1.19.41")
    with open(box.share("fake-mihomo.json"), "w") as f:
        json.dump({"version_line": "hello world"}, f)
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct", "force": True})
    assert r.status == 500, r.text
    assert r.json()["message"] == RUNLESS_TEXT + '输出的不是版本信息: "hello world"', r.text
    with open(box.path(CORE), "rb") as f:
        assert f.read() == b"old core"
    assert leftovers(box) == []
    # The same core with a real version line is taken.
    with open(box.share("fake-mihomo.json"), "w") as f:
        json.dump({"version": "v1.19.41"}, f)
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct", "force": True})
    assert r.status == 200, r.text
    with open(box.path(CORE), "rb") as f:
        assert f.read() == launcher_bytes()


@pytest.mark.parametrize("mirror", [MIRROR_URLS[0] + "extra/", "directx", "Auto", "direct.evil.example"])
def test_mirror_outside_the_whitelist_is_refused(box, daemon, world, mirror):
    r = call(box, "POST", "/api/core/install", body={"mirror": mirror})
    assert r.status == 500
    assert r.json()["message"] == "拒绝使用未在安全白名单内的核心加速源"
    assert progress(box)["status"] == "idle"
    assert world.requests() == []


def test_direct_row_name_installs_direct(box, daemon, world):
    r = call(box, "POST", "/api/core/install", body={"mirror": "  GitHub 直连 ", "arch": "anything"})
    assert r.status == 200, r.text
    assert r.json()["message"].endswith("（源: 直连）")
    downloads = [q for q in world.requests() if "/releases/download/" in q["path"]]
    assert downloads and all(q["host"] in (CODE_HOST, OBJECTS_HOST) for q in downloads)


def test_stalled_api_does_not_stop_an_install(box, daemon, codehost):
    codehost.control(hosts={API_HOST: {"stall": True}})
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct"}, timeout=90)
    assert r.status == 200, r.text


def test_slow_install_refuses_a_second_and_shows_fresh_progress(box, daemon, codehost):
    # A previous run's failure must not show through the next run.
    codehost.control(hosts={OBJECTS_HOST: {"status": 500}})
    assert call(box, "POST", "/api/core/install", body={"mirror": "direct"}).status == 500
    assert progress(box)["status"] == "error"
    # Ten chunks of 64 KiB a second apart: the download takes 10 s, far
    # longer than a request that does not wait for it.
    codehost.publish(launcher_bytes() + os.urandom(600 * 1024))
    codehost.control(hosts={OBJECTS_HOST: {"chunk_delay": 1.0}})
    result = {}
    first = threading.Thread(target=lambda: result.update(
        r=call(box, "POST", "/api/core/install", body={"mirror": "direct"})))
    previous = progress(box)
    first.start()
    seen = []
    try:
        deadline = time.monotonic() + 90
        while not seen or seen[-1]["status"] != "downloading":
            assert time.monotonic() < deadline, seen
            p = progress(box)
            if p != previous or seen:
                seen.append(p)
            time.sleep(0.05)
        start = time.monotonic()
        second = call(box, "POST", "/api/core/install", body={"mirror": "direct"}, timeout=8)
        assert time.monotonic() - start < 5
        assert second.status == 500
        assert second.json()["message"] == "已有核心安装任务正在进行，请稍后再试"
        checker = threading.Thread(target=lambda: call(box, "GET", "/api/core/check-update"))
        checker.start()
        start = time.monotonic()
        progress(box)
        assert time.monotonic() - start < 5
        checker.join()
        while first.is_alive():
            seen.append(progress(box))
            time.sleep(0.05)
    finally:
        first.join()
    assert result["r"].status == 200, result["r"].text
    seen.append(progress(box))
    order = []
    for p in seen:
        if not order or order[-1] != p["status"]:
            order.append(p["status"])
    assert "error" not in order
    assert order[-1] == "installed"
    assert [s for s in order if s in ("downloading", "extracting", "installed")][0] == "downloading"
    percents = [p["percent"] for p in seen if p["status"] == "downloading"]
    assert percents == sorted(percents) and max(percents) > 20


def test_owner_scenario_install_then_update(box, daemon, codehost):
    assert call(box, "GET", "/api/core/check-update").json()["update_available"] is True
    r = call(box, "POST", "/api/core/install", body={"mirror": "auto"})
    assert r.status == 200, r.text
    info = call(box, "GET", "/api/core/check-update").json()
    assert info["installed"] is True
    assert info["message"] == "已是最新版本 v1.19.40"
    before = progress(box)
    skip = call(box, "POST", "/api/core/install", body={"force": False}).json()
    assert skip["skipped"] is True
    assert skip["message"] == "已是最新版本 v1.19.40，无需重复下载"
    assert progress(box) == before
    codehost.publish(launcher_bytes() + b"\0" * 16, tag="v1.19.41")
    info = call(box, "GET", "/api/core/check-update").json()
    assert info["update_available"] is True
    assert info["message"] == "发现新版本：本地 v1.19.40 → 最新 v1.19.41"
    r = call(box, "POST", "/api/core/install", body={"force": False, "mirror": "direct"})
    assert r.status == 200 and r.json()["skipped"] is False, r.text
    assert "v1.19.41" in r.json()["message"]
    with open(box.share("fake-mihomo.json"), "w") as f:
        json.dump({"version": "v1.19.41"}, f)
    out = box.run([CORE, "-v"])
    assert out.stdout.startswith("Mihomo Meta v1.19.41")
    # With a stored subscription, switching the proxy on starts the core
    # just installed.
    box.write_text("/etc/config/firewall", "")
    box.write_text("/etc/config/dhcp", DHCP)
    box.write_text(f"{os.path.dirname(os.path.dirname(CORE))}/subscription.yaml", SUBSCRIPTION)
    r = call(box, "POST", "/api/settings", body=settings(proxy_enabled=True), timeout=120)
    assert r.status == 200 and r.json()["success"] is True, r.text
    assert len(core_pids(box)) == 1 and takeover_present(box)
    assert call(box, "GET", "/api/status").json()["openclash"]["running"] is True


def big_core(megabytes=30):
    """A core of MEGABYTES that gzip shrinks to about 40 %."""
    rng = random.Random(7)
    size = megabytes * MiB
    body = b"".join(rng.randbytes(4096) + b"\0" * 6144 for _ in range(size // 10240 + 1))[:size]
    return launcher_bytes() + body


def test_killed_install_leaves_the_old_or_the_new_core(box, zarn, codehost):
    new = big_core()
    codehost.publish(new)
    codehost.control(hosts={OBJECTS_HOST: {"chunk_delay": 0.01}})
    old = b"old core"
    rng = random.Random(13)
    for _ in range(10):
        d = zarn(token=TOKEN)
        wait_listening(box)
        os.makedirs(os.path.dirname(box.path(CORE)), exist_ok=True)
        with open(box.path(CORE), "wb") as f:
            f.write(old)
        install = threading.Thread(target=lambda: _quietly(
            lambda: call(box, "POST", "/api/core/install", body={"mirror": "direct"}, timeout=120)))
        install.start()
        time.sleep(rng.uniform(0.05, 3.0))
        d.signal(signal.SIGKILL)
        d.wait_exit(10)
        install.join()
        with open(box.path(CORE), "rb") as f:
            now = f.read()
        assert now in (old, new), f"core of {len(now)} bytes is neither the old nor the new one"
    # The next install starts over whatever a killed one left behind.
    zarn(token=TOKEN)
    wait_listening(box)
    codehost.control(hosts=None)
    r = call(box, "POST", "/api/core/install", body={"mirror": "direct"}, timeout=120)
    assert r.status == 200, r.text
    with open(box.path(CORE), "rb") as f:
        assert f.read() == new
    assert leftovers(box) == []


def _quietly(fn):
    try:
        fn()
    except (OSError, http.client.HTTPException):
        pass  # the daemon was killed mid-request
