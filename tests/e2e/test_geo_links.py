"""Geo files the owner keeps elsewhere and links into the configuration
folder (RAM, a USB disk): an update writes where the link points and the
link stays; a link that leads to no writable regular file is refused with
its reason, and nothing is downloaded or written for it."""
import os

import pytest

from fakes.geodata import CDN_HOST, IPLIST_HOST, default_body, generated
from test_geo import AUTH, DIR, MiB, daemon, geo  # noqa: F401

LINK = f"{DIR}/geoip.dat"
UPDATED = "成功更新 {} 个指定的 GEO 规则与 IP 库"


def update(box, files):
    return box.http(9090, "POST", "/api/geo/update", headers=AUTH, body={"files": files},
                    timeout=120)


def fetched(world):
    return sorted(r["path"].rsplit("/", 1)[-1] for r in world.requests()
                  if r["host"] in (CDN_HOST, IPLIST_HOST))


def folder_state(box, folder):
    """Each entry of FOLDER: (kind, link text or size, blocks on storage)."""
    state = {}
    for name in os.listdir(box.path(folder)):
        st = os.lstat(box.path(f"{folder}/{name}"))
        if os.path.islink(box.path(f"{folder}/{name}")):
            state[name] = ("link", os.readlink(box.path(f"{folder}/{name}")), st.st_blocks)
        else:
            state[name] = ("file", st.st_size, st.st_blocks)
    return state


def used_blocks(box, folder):
    st = os.statvfs(box.path(folder))
    return st.f_blocks - st.f_bfree


@pytest.mark.parametrize("chain", ["absolute", "link-of-links"])
def test_update_of_a_linked_file_writes_the_target_and_keeps_the_link(box, world, geo, daemon,
                                                                       chain):
    os.makedirs(box.path("/tmp/geo"))
    box.write_text("/tmp/geo/geoip.dat", "old linked geoip\n")
    if chain == "absolute":
        os.symlink("/tmp/geo/geoip.dat", box.path(LINK))
    else:  # relative links, one through another
        os.symlink("geoip.dat", box.path("/tmp/geo/current"))
        os.symlink("../../tmp/geo/current", box.path(LINK))
    link_text = os.readlink(box.path(LINK))
    geo.control({"geoip.dat": {"size": 3 * MiB}})
    before = folder_state(box, DIR)
    flash_before = used_blocks(box, DIR)

    r = update(box, ["geoip.dat"])
    assert r.status == 200, r.text
    assert r.json() == {"success": True, "message": UPDATED.format(1)}
    assert fetched(world) == ["geoip.dat"]
    # The link is still the owner's link; the file behind it got the body.
    assert os.path.islink(box.path(LINK)) and os.readlink(box.path(LINK)) == link_text
    assert not os.path.islink(box.path("/tmp/geo/geoip.dat"))
    assert os.path.getsize(box.path("/tmp/geo/geoip.dat")) == 3 * MiB
    with open(box.path("/tmp/geo/geoip.dat"), "rb") as f:
        assert f.read() == generated("geoip.dat", 3 * MiB)
    # The configuration folder (the flash) did not grow by the file.
    assert folder_state(box, DIR) == before
    assert (used_blocks(box, DIR) - flash_before) * os.statvfs(box.path(DIR)).f_frsize < MiB
    assert [n for n in os.listdir(box.path("/tmp/geo")) if ".tmp." in n] == []

    rows = box.http(9090, "GET", "/api/geo/status", headers=AUTH).json()
    row = next(row for row in rows if row["name"] == "geoip.dat")
    assert row["exists"] is True and row["size"] == 3 * MiB

    # Deleting it still removes only the link.
    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": "geoip.dat"})
    assert r.json()["message"] == "geoip.dat 已成功删除以释放存储空间"
    assert not os.path.lexists(box.path(LINK))
    assert os.path.getsize(box.path("/tmp/geo/geoip.dat")) == 3 * MiB


REFUSED = [
    ("dangling", "/tmp/geo/missing.dat",
     "geoip.dat 未更新：符号链接指向的 /tmp/geo/missing.dat 不存在"),
    ("folder", "/tmp/geo", "geoip.dat 未更新：/tmp/geo 是目录"),
    # The test folder is mounted read-only in the box.
    ("read-only", "/run/zarn-box/e2e/README.md",
     "geoip.dat 未更新：链接目标所在目录 /run/zarn-box/e2e 不可写: "
     "Read-only file system (os error 30)"),
]


@pytest.mark.parametrize("case, target, reason", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_link_to_no_writable_file_is_refused_and_nothing_is_written(box, world, geo, daemon,
                                                                      case, target, reason):
    os.makedirs(box.path("/tmp/geo"))
    box.write_text("/tmp/geo/other.dat", "owner's other file\n")
    os.symlink(target, box.path(LINK))
    before_geo = folder_state(box, "/tmp/geo")
    before_dir = folder_state(box, DIR)
    with open(box.path("/run/zarn-box/e2e/README.md"), "rb") as f:
        readme = f.read()

    r = update(box, ["geoip.dat", "all_cn.txt"])
    assert r.status == 200, r.text
    # The other row is updated as usual; the refused one is named with why.
    assert r.json() == {"success": True, "message": UPDATED.format(1) + "；" + reason}
    assert fetched(world) == ["all_cn.txt"]
    assert os.path.islink(box.path(LINK)) and os.readlink(box.path(LINK)) == target
    assert folder_state(box, "/tmp/geo") == before_geo
    after_dir = folder_state(box, DIR)
    assert after_dir.pop("all_cn.txt")[:2] == ("file", len(default_body("all_cn.txt")))
    assert after_dir == before_dir
    with open(box.path("/run/zarn-box/e2e/README.md"), "rb") as f:
        assert f.read() == readme
    daemon.wait_for(reason)
