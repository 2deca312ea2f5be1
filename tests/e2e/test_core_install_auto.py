"""Automatic installs and bytes known to fail: an archive that matches the
SHA-256 its release lists is what every mirror serves, so once it fails to
unpack the install stops there; a failed transfer still moves on to the
next mirror. Without a listed digest every mirror is tried, but the same
failing bytes are unpacked only once."""
import os
import zlib

import pytest

from fakes.codehost import CODE_HOST, MIRROR_HOSTS
from test_core_install import (CORE, MIRROR_URLS, MiB, call, codehost, daemon,  # noqa: F401
                               leftovers, progress)

CAP = 256 * MiB
STOPPED = "核心压缩包与发布列出的 SHA256 一致却无法部署，其余加速源提供的是同一文件，不再尝试"


def downloads(world):
    """The hosts asked for the core archive itself, in order."""
    return [q["host"] for q in world.requests()
            if q["method"] == "GET" and "/releases/download/" in q["path"]
            and "Range" not in q["headers"]]


def warned_mirrors(daemon):
    return [line.split("mirror ", 1)[1].split(" failed:")[0]
            for line in daemon.stdout.splitlines() if " failed: " in line]


def written_bytes(box, d):
    """Bytes the daemon has handed to write() so far (every thread)."""
    with open(f"/proc/{box.inner_pid(d.proc)}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))


def gzip_bomb(size):
    """A gzip stream of an ELF header and zeros, SIZE bytes unpacked."""
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    head = b"\x7fELF\x02\x01\x01" + b"\0" * 57
    out = [z.compress(head)]
    block = bytes(MiB)
    left = size - len(head)
    while left > 0:
        out.append(z.compress(block[:min(left, MiB)]))
        left -= MiB
    out.append(z.flush())
    return b"".join(out)


def test_listed_archive_that_fails_to_unpack_ends_the_install_after_a_cut_mirror(
        box, world, daemon, codehost):
    box.write_text(CORE, "old core", mode=0o755)
    damaged = codehost.archive()[:-20]  # a cut gzip stream, listed with its own digest
    codehost.publish(damaged)
    # The first row cuts its body; the second serves the damaged archive.
    # The rest answer much later, so the latency order is certain.
    hosts = {h: {"delay": 2.5} for h in MIRROR_HOSTS[2:] + [CODE_HOST]}
    hosts[MIRROR_HOSTS[0]] = {"truncate": True, "delay": 0.3}
    hosts[MIRROR_HOSTS[1]] = {"delay": 1.2}
    codehost.control(raw=True, hosts=hosts)

    r = call(box, "POST", "/api/core/install", body={})
    assert r.status == 500, r.text
    body = r.json()
    assert body["success"] is False and body["error"] == body["message"]
    assert body["message"].startswith("解压或写入核心失败: "), body["message"]
    # One cut transfer, then one download (and unpack) of the listed bytes.
    assert downloads(world) == [MIRROR_HOSTS[0], MIRROR_HOSTS[1]]
    daemon.wait_for(STOPPED)
    assert warned_mirrors(daemon) == MIRROR_URLS[:2]
    assert f"mirror {MIRROR_URLS[0]} failed: 读取下载流失败: " in daemon.stdout
    assert box.read_text(CORE) == "old core"
    assert leftovers(box) == []
    shown = progress(box)
    assert shown["status"] == "error" and shown["message"] == body["message"]


@pytest.mark.parametrize("listed", [True, False], ids=["digest-listed", "no-digest"])
def test_an_archive_past_the_unpack_cap_is_unpacked_once(box, world, daemon, codehost, listed):
    box.write_text(CORE, "old core", mode=0o755)
    codehost.publish(gzip_bomb(CAP + MiB))
    codehost.control(raw=True, digest=None if listed else "none")
    before = written_bytes(box, daemon)

    r = call(box, "POST", "/api/core/install", body={"mirror": "auto"}, timeout=120)
    assert r.status == 500, r.text
    assert r.json()["message"] == "解压后的核心超过 256 MiB 限制"
    written = written_bytes(box, daemon) - before
    # One unpack writes the cap; a second would write it again.
    assert CAP <= written < 2 * CAP, written
    if listed:
        assert len(downloads(world)) == 1
        daemon.wait_for(STOPPED)
    else:
        # Another mirror might serve other bytes: all are asked.
        assert len(downloads(world)) == 9
        daemon.wait_for("mirror direct failed: ")
        assert len(warned_mirrors(daemon)) == 9
        assert STOPPED not in daemon.stdout
    assert box.read_text(CORE) == "old core"
    assert leftovers(box) == []
