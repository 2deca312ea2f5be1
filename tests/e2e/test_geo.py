"""Geo-data routes: status, downloads from the fake sources (failures leave
the old file as it was), the UCI refresh after every update, and removal."""
import os
import signal
import threading
import time

import pytest

from fakes.geodata import CDN_HOST, IPLIST_HOST, GeoSource

TOKEN = "0123456789abcdef0123456789abcdef"
AUTH = {"X-API-Token": TOKEN}
DIR = "/etc/zarn-helper"
NAMES = ["Country.mmdb", "geosite.dat", "geoip.dat", "GeoLite2-ASN.mmdb", "all_cn.txt",
         "all_cn_ipv6.txt"]
MiB = 1024 * 1024


@pytest.fixture
def geo(box, world):
    return GeoSource(box)


@pytest.fixture
def daemon(box, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    return zarn(token=TOKEN)


def update(box, body=None, headers=None, timeout=120):
    return box.http(9090, "POST", "/api/geo/update", headers=dict(AUTH, **(headers or {})),
                    body=body, timeout=timeout)


def dir_entries(box):
    return sorted(os.listdir(box.path(DIR)))


def geo_requests(world):
    return [r["path"].rsplit("/", 1)[-1] for r in world.requests()
            if r["host"] in (CDN_HOST, IPLIST_HOST)]


def uci_option(box, option):
    r = box.run(["uci", "-q", "get", f"zarn-helper.config.{option}"])
    return r.stdout.strip()


def test_status_lists_six_rows_with_sorted_keys(box, daemon):
    box.write_text(f"{DIR}/geoip.dat", "x" * 1234)
    r = box.http(9090, "GET", "/api/geo/status", headers=AUTH)
    assert r.status == 200
    assert b'"desc"' in r.body and r.body.index(b'"desc"') < r.body.index(b'"exists"') \
        < r.body.index(b'"name"') < r.body.index(b'"size"') < r.body.index(b'"tag"')
    rows = r.json()
    assert [row["name"] for row in rows] == NAMES
    assert [row["tag"] for row in rows] == ["MMDB", "GEOSITE", "GEOIP", "ASN", "CHNR", "CHNR6"]
    assert all(list(row) == ["desc", "exists", "name", "size", "tag"] for row in rows)
    assert rows[2]["exists"] is True and rows[2]["size"] == 1234
    assert rows[1]["exists"] is False and rows[1]["size"] == 0
    assert box.http(9090, "GET", "/api/geo/status").status == 401


def test_update_without_content_type_fetches_all_six_and_resets_uci(box, world, geo, daemon):
    box.run(["uci", "set", "zarn-helper.config.geoip_custom_url=https://mine.example/geoip.dat"])
    box.run(["uci", "commit", "zarn-helper"])
    r = update(box, body=b"anything at all")
    assert r.status == 200, r.text
    assert r.json() == {"success": True, "message": "成功更新 6 个指定的 GEO 规则与 IP 库"}
    assert geo_requests(world) == NAMES
    for name in NAMES:
        assert box.read_text(f"{DIR}/{name}") == f"{name} from the fake source\n"
        assert oct(os.stat(box.path(f"{DIR}/{name}")).st_mode & 0o777) == oct(0o644)
    assert [n for n in dir_entries(box) if ".tmp." in n] == []
    # The user's change through UCI is reset to the catalogue address.
    assert uci_option(box, "geoip_custom_url") == f"https://{CDN_HOST}/gh/MetaCubeX/meta-rules-dat@release/geoip.dat"
    assert uci_option(box, "chnr6_custom_url") == f"https://{IPLIST_HOST}/all_cn_ipv6.txt"


@pytest.mark.parametrize("body, count, fetched", [
    ({"files": ["geoip.dat"]}, 1, ["geoip.dat"]),
    ({"files": ["/x/GeoLite2-ASN.mmdb", "geoip"]}, 1, ["GeoLite2-ASN.mmdb"]),
    ({"files": []}, 0, []),
    ({"files": None}, 6, NAMES),
    ({}, 6, NAMES),
])
def test_update_selection(box, world, geo, daemon, body, count, fetched):
    box.run(["uci", "set", "zarn-helper.config.geo_custom_url=changed"])
    box.run(["uci", "commit", "zarn-helper"])
    r = update(box, body=body)
    assert r.status == 200, r.text
    assert r.json()["message"] == f"成功更新 {count} 个指定的 GEO 规则与 IP 库"
    assert geo_requests(world) == fetched
    # uci runs whatever the count.
    assert uci_option(box, "geo_custom_url").endswith("/Country.mmdb")


@pytest.mark.parametrize("headers, body, status", [
    ({"Content-Type": "application/json"}, b"", 400),
    ({"Content-Type": "text/plain"}, b'{"files":["geoip.dat"]}', 415),
    ({"Content-Type": "application/json"}, b'{"files":"geoip.dat"}', 422),
])
def test_update_rejections_download_nothing(box, world, geo, daemon, headers, body, status):
    r = update(box, body=body, headers=headers)
    assert r.status == status, r.text
    assert geo_requests(world) == []


@pytest.mark.parametrize("switch", [
    {"status": 404},
    {"drop": True},
    {"size": 8 * MiB + 1},                  # over Country.mmdb's cap, by Content-Length
    {"size": 1000, "declare": 8 * MiB + 1},  # the declared length alone is over
    {"chunked": 8 * MiB + 64 * 1024},        # over the cap with no length declared
    {"size": 0},                              # empty
], ids=["404", "dropped", "over-length", "over-declared", "over-chunked", "empty"])
def test_failed_row_keeps_the_old_file(box, world, geo, daemon, switch):
    old = b"\x00old country database\xff" * 50
    with open(box.path(f"{DIR}/Country.mmdb"), "wb") as f:
        f.write(old)
    geo.control({"Country.mmdb": switch})
    r = update(box, body={"files": ["Country.mmdb", "all_cn.txt"]})
    assert r.status == 200, r.text
    assert r.json()["message"] == "成功更新 1 个指定的 GEO 规则与 IP 库"
    with open(box.path(f"{DIR}/Country.mmdb"), "rb") as f:
        assert f.read() == old
    assert box.read_text(f"{DIR}/all_cn.txt") == "all_cn.txt from the fake source\n"
    assert [n for n in dir_entries(box) if ".tmp." in n] == []


def test_large_file_under_its_cap_is_written_whole(box, world, geo, daemon):
    geo.control({"geoip.dat": {"chunked": 20 * MiB}})
    r = update(box, body={"files": ["geoip.dat"]})
    assert r.json()["message"] == "成功更新 1 个指定的 GEO 规则与 IP 库"
    assert os.path.getsize(box.path(f"{DIR}/geoip.dat")) == 20 * MiB


def test_kill_during_a_download_keeps_the_old_file_and_the_next_update_works(box, world, geo, zarn):
    d = zarn(token=TOKEN)
    box.write_text(f"{DIR}/geoip.dat", "old geoip\n")
    geo.control({"geoip.dat": {"size": 40 * MiB, "chunk_delay": 0.01}})
    threading.Thread(target=lambda: _quiet(lambda: update(box, body={"files": ["geoip.dat"]})),
                     daemon=True).start()
    deadline = time.monotonic() + 30
    while not [n for n in dir_entries(box) if n.startswith("geoip.dat.tmp.")]:
        assert time.monotonic() < deadline, "no download started"
        time.sleep(0.05)
    time.sleep(0.3)
    d.signal(signal.SIGKILL)
    d.wait_exit()
    assert box.read_text(f"{DIR}/geoip.dat") == "old geoip\n"

    zarn(token=TOKEN)
    geo.control({})
    r = update(box, body={"files": ["geoip.dat"]})
    assert r.json()["message"] == "成功更新 1 个指定的 GEO 规则与 IP 库"
    assert box.read_text(f"{DIR}/geoip.dat") == "geoip.dat from the fake source\n"
    assert [n for n in dir_entries(box) if ".tmp." in n] == []


def _quiet(fn):
    try:
        fn()
    except Exception:
        pass


@pytest.mark.parametrize("location", [
    f"http://{IPLIST_HOST}/elsewhere/all_cn.txt",   # plain http
    f"https://{IPLIST_HOST}/all_cn.txt",            # a loop: more than 5 redirects
], ids=["to-http", "loop"])
def test_refused_redirects_keep_the_old_file(box, world, geo, daemon, location):
    world.override([{"host": IPLIST_HOST, "path": "/all_cn.txt", "status": 302,
                     "headers": {"Location": location}}])
    box.write_text(f"{DIR}/all_cn.txt", "old list\n")
    r = update(box, body={"files": ["all_cn.txt"]})
    assert r.json()["message"] == "成功更新 0 个指定的 GEO 规则与 IP 库"
    assert box.read_text(f"{DIR}/all_cn.txt") == "old list\n"
    hits = [q for q in world.requests() if q["host"] == IPLIST_HOST]
    assert len(hits) <= 6, hits


def test_redirect_over_https_is_followed(box, world, geo, daemon):
    world.override([{"host": IPLIST_HOST, "path": "/all_cn.txt", "status": 302,
                     "headers": {"Location": f"https://{CDN_HOST}/moved/all_cn.txt"}}])
    r = update(box, body={"files": ["all_cn.txt"]})
    assert r.json()["message"] == "成功更新 1 个指定的 GEO 规则与 IP 库"
    assert box.read_text(f"{DIR}/all_cn.txt") == "all_cn.txt from the fake source\n"


@pytest.mark.parametrize("name", ["../nodes.json", "geoip.DAT", " geoip.dat", "geoip", ""])
def test_delete_refuses_names_outside_the_catalogue(box, daemon, name):
    box.write_text(f"{DIR}/geoip.dat", "g")
    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": name})
    assert (r.status, r.text) == (400, "非法的文件名")
    assert box.exists(f"{DIR}/geoip.dat")


def test_delete_present_absent_and_folder(box, daemon):
    box.write_text(f"{DIR}/geoip.dat", "x" * 1234)
    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": "geoip.dat"})
    assert r.status == 200
    assert r.json() == {"success": True, "message": "geoip.dat 已成功删除以释放存储空间"}
    assert not box.exists(f"{DIR}/geoip.dat")
    status = box.http(9090, "GET", "/api/geo/status", headers=AUTH).json()
    assert (status[2]["exists"], status[2]["size"]) == (False, 0)

    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": "geoip.dat"})
    assert r.json() == {"success": True, "message": "geoip.dat 不存在"}

    os.mkdir(box.path(f"{DIR}/all_cn.txt"))
    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": "all_cn.txt"})
    assert r.status == 500
    assert r.text.startswith("删除文件失败 all_cn.txt: "), r.text
    assert os.path.isdir(box.path(f"{DIR}/all_cn.txt"))

    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={})
    assert r.status == 422
