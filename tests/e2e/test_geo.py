"""Geo-data routes: status, downloads from the fake sources (failures leave
the old file as it was), the UCI refresh after every update, and removal."""
import gzip
import os
import signal
import threading
import time

import pytest

from fakes.geodata import CDN_HOST, IPLIST_HOST, GeoSource, default_body, of_kind

TOKEN = "0123456789abcdef0123456789abcdef"
AUTH = {"X-API-Token": TOKEN}
DIR = "/etc/zarn-helper"
NAMES = ["Country.mmdb", "geosite.dat", "geoip.dat", "GeoLite2-ASN.mmdb", "all_cn.txt",
         "all_cn_ipv6.txt"]
MiB = 1024 * 1024
UPDATED = "成功更新 {} 个指定的 GEO 规则与 IP 库"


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


def read_bytes(box, inside):
    with open(box.path(inside), "rb") as f:
        return f.read()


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
        assert read_bytes(box, f"{DIR}/{name}") == default_body(name)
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


@pytest.mark.parametrize("switch, reason", [
    ({"status": 404}, "HTTP 404 Not Found"),
    ({"drop": True}, None),
    ({"size": 8 * MiB + 1}, "文件超过大小上限"),                   # over Country.mmdb's cap, by Content-Length
    ({"size": 1000, "declare": 8 * MiB + 1}, "文件超过大小上限"),  # the declared length alone is over
    ({"chunked": 8 * MiB + 64 * 1024}, "文件超过大小上限"),        # over the cap with no length declared
    ({"size": 0}, "下载内容为空"),                                 # empty
], ids=["404", "dropped", "over-length", "over-declared", "over-chunked", "empty"])
def test_failed_row_keeps_the_old_file_and_is_named(box, world, geo, daemon, switch, reason):
    old = b"\x00old country database\xff" * 50
    with open(box.path(f"{DIR}/Country.mmdb"), "wb") as f:
        f.write(old)
    geo.control({"Country.mmdb": switch})
    r = update(box, body={"files": ["Country.mmdb", "all_cn.txt"]})
    assert r.status == 200, r.text
    body = r.json()
    assert body["success"] is True
    named = UPDATED.format(1) + "；Country.mmdb 未更新："
    assert body["message"].startswith(named), body
    if reason is not None:
        assert body["message"] == named + reason
    daemon.wait_for(body["message"].split("；", 1)[1])  # logged with its cause
    with open(box.path(f"{DIR}/Country.mmdb"), "rb") as f:
        assert f.read() == old
    assert read_bytes(box, f"{DIR}/all_cn.txt") == default_body("all_cn.txt")
    assert [n for n in dir_entries(box) if ".tmp." in n] == []


PAGE = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n" \
       "<body><h1>502 Bad Gateway</h1></body></html>\n"
NOT_OF_KIND = [
    ("Country.mmdb", PAGE, "text/html", "下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件"),
    ("GeoLite2-ASN.mmdb", "\x00\x01 no database here", "application/octet-stream",
     "下载内容不是 MMDB 数据库（缺少 MaxMind 元数据标记）"),
    ("geoip.dat", '{"message": "rate limit exceeded"}', "application/json",
     "下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件"),
    ("geosite.dat", "\n" + PAGE, "text/html",
     "下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件"),
    ("all_cn.txt", "<html><body>请登录后上网</body></html>", "text/html; charset=utf-8",
     "下载内容是网页或 JSON 回复（可能是错误页或登录页），不是数据文件"),
]


@pytest.mark.parametrize("name, page, kind, reason", NOT_OF_KIND, ids=[c[0] for c in NOT_OF_KIND])
def test_a_file_not_of_its_kind_keeps_the_old_file(box, world, geo, daemon, name, page, kind,
                                                   reason):
    old = of_kind(name, b"the owner's good data\n")
    with open(box.path(f"{DIR}/{name}"), "wb") as f:
        f.write(old)
    geo.control({name: {"page": page, "type": kind}})
    r = update(box, body={"files": [name, "all_cn_ipv6.txt"]})
    assert r.status == 200, r.text
    assert r.json() == {"success": True,
                        "message": UPDATED.format(1) + f"；{name} 未更新：{reason}"}
    assert read_bytes(box, f"{DIR}/{name}") == old
    assert read_bytes(box, f"{DIR}/all_cn_ipv6.txt") == default_body("all_cn_ipv6.txt")
    assert [n for n in dir_entries(box) if ".tmp." in n] == []
    daemon.wait_for(f"{name} 未更新：{reason}")


DAT = "下载内容不是 geodata (.dat) 数据文件："
V4, V6 = "下载内容不是 IPv4 地址段列表：", "下载内容不是 IPv6 地址段列表："
GOOD_V4 = b"# China IPv4\n1.0.1.0/24\r\n1.0.2.0/23\n"
GOOD_V6 = b"2001:250::/35\n240e::/20\n"
# Bodies that pass the page check but are not whole files of their kind.
NOT_WHOLE = [
    ("geosite.dat", b"\n# list of domains\nexample.com\n", DAT + "第 1 项不以其代码开头"),
    ("geosite.dat", b"\x0a\x00", DAT + "第 1 项为空"),
    ("geoip.dat", default_body("geoip.dat") + b"\x0a\x05\x0a\x02CN", DAT + "文件在第 2 项中途结束（还差 1 字节）"),
    ("all_cn.txt", gzip.compress(GOOD_V4), V4 + "第 1 行不是 IPv4 地址段："),
    ("all_cn.txt", of_kind("Country.mmdb", bytes(range(256)) * 800), V4 + "第 1 行不是 IPv4 地址段："),
    ("all_cn.txt", GOOD_V4 + b"1.0.8.0/21\nexample.com\n", V4 + '第 5 行不是 IPv4 地址段："example.com"'),
    ("all_cn.txt", GOOD_V4 + GOOD_V6, V4 + '第 4 行不是 IPv4 地址段："2001:250::/35"'),
    ("all_cn_ipv6.txt", GOOD_V6 + GOOD_V4, V6 + '第 4 行不是 IPv6 地址段："1.0.1.0/24"'),
    ("all_cn_ipv6.txt", b"# nothing yet\n", V6 + "没有任何地址段"),
]


def test_files_not_whole_of_their_kind_keep_the_old_file(box, world, geo, daemon):
    """One box, each bad body in turn: the reply and a WARN line name why,
    the old file stays; then the good bodies of the same kinds are taken."""
    for name, data, reason in NOT_WHOLE:
        old = of_kind(name, b"the owner's good data\n")
        with open(box.path(f"{DIR}/{name}"), "wb") as f:
            f.write(old)
        geo.publish(name, data)
        r = update(box, body={"files": [name]})
        assert r.status == 200, r.text
        message = r.json()["message"]
        assert message.startswith(UPDATED.format(0) + f"；{name} 未更新：{reason}"), (name, message)
        assert "WARN" in daemon.wait_for(message.split("；", 1)[1])
        assert read_bytes(box, f"{DIR}/{name}") == old, name
        assert [n for n in dir_entries(box) if ".tmp." in n] == []
    for name, data in (("geosite.dat", default_body("geosite.dat") + of_kind("geosite.dat", "CN")),
                       ("all_cn.txt", GOOD_V4), ("all_cn_ipv6.txt", GOOD_V6)):
        geo.publish(name, data)
        r = update(box, body={"files": [name]})
        assert r.json()["message"] == UPDATED.format(1), r.text
        assert read_bytes(box, f"{DIR}/{name}") == data


def test_a_full_disk_names_every_file_it_kept_out(box, world, geo, daemon):
    names = ["Country.mmdb", "geoip.dat", "all_cn.txt"]
    box.run(["sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {DIR}"], check=True)
    try:
        for name in names[:2]:
            box.write_text(f"{DIR}/{name}", f"old {name}\n")
        box.run(["sh", "-c", f"dd if=/dev/zero of={DIR}/fill bs=4k count=64 2>/dev/null; true"])
        r = update(box, body={"files": names})
        assert r.status == 200, r.text
        body = r.json()
        assert body["success"] is True
        parts = body["message"].split("；")
        assert parts[0] == UPDATED.format(0)
        assert [p.split(" ", 1)[0] for p in parts[1:]] == names, body
        for part in parts[1:]:
            assert "未更新：" in part and "No space left on device" in part, part
            daemon.wait_for(part)
        for name in names[:2]:
            assert box.read_text(f"{DIR}/{name}") == f"old {name}\n"
        assert not box.exists(f"{DIR}/all_cn.txt")
        assert [n for n in dir_entries(box) if ".tmp." in n] == []
    finally:
        box.run(["umount", DIR])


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
    assert read_bytes(box, f"{DIR}/geoip.dat") == default_body("geoip.dat")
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
    assert r.json()["message"].startswith("成功更新 0 个指定的 GEO 规则与 IP 库；all_cn.txt 未更新：")
    assert box.read_text(f"{DIR}/all_cn.txt") == "old list\n"
    hits = [q for q in world.requests() if q["host"] == IPLIST_HOST]
    assert len(hits) <= 6, hits


def test_redirect_over_https_is_followed(box, world, geo, daemon):
    world.override([{"host": IPLIST_HOST, "path": "/all_cn.txt", "status": 302,
                     "headers": {"Location": f"https://{CDN_HOST}/moved/all_cn.txt"}}])
    r = update(box, body={"files": ["all_cn.txt"]})
    assert r.json()["message"] == "成功更新 1 个指定的 GEO 规则与 IP 库"
    assert read_bytes(box, f"{DIR}/all_cn.txt") == default_body("all_cn.txt")


def test_a_delete_stands_against_updates_that_began_before_it(box, world, geo, daemon):
    box.write_text(f"{DIR}/geoip.dat", "old geoip\n")
    # The first update gets its first chunk, then waits for the test.
    geo.control({"geoip.dat": {"size": 4 * MiB, "hold": "first"}})
    replies = {}

    def send(name):
        def run():
            try:
                replies[name] = update(box, body={"files": ["geoip.dat"]}, timeout=300)
            except Exception as e:  # shown by the assertions
                replies[name] = e
        t = threading.Thread(target=run)
        t.start()
        return t

    def wait(predicate, what):
        deadline = time.monotonic() + 60
        while not predicate():
            assert time.monotonic() < deadline, what
            time.sleep(0.05)

    threads = [send("first")]
    wait(lambda: [n for n in dir_entries(box) if n.startswith("geoip.dat.tmp.")], "no download")
    threads.append(send("second"))  # waits for the first one's turn
    wait(lambda: "geoip.dat 正由另一次更新下载，待其结束后再下载" in daemon.stdout, "no wait")

    r = box.http(9090, "POST", "/api/geo/delete", headers=AUTH, body={"filename": "geoip.dat"},
                 timeout=120)
    assert r.status == 200, r.text
    assert r.json() == {"success": True, "message": "geoip.dat 已成功删除以释放存储空间"
                        "；进行中的更新已停止，不会写回该文件"}
    assert not box.exists(f"{DIR}/geoip.dat")
    geo.release("first")
    for t in threads:
        t.join(timeout=300)
    kept_out = UPDATED.format(0) + "；geoip.dat 未更新：更新开始后该文件已被删除，未写回"
    for name in ("first", "second"):
        assert replies[name].json() == {"success": True, "message": kept_out}, name
    assert not box.exists(f"{DIR}/geoip.dat")
    assert [n for n in dir_entries(box) if ".tmp." in n] == []
    # Only the first update asked the source; the second left the file out.
    assert geo_requests(world) == ["geoip.dat"]

    # An update that begins after the delete brings the file back.
    geo.control({})
    r = update(box, body={"files": ["geoip.dat"]})
    assert r.json()["message"] == UPDATED.format(1)
    assert read_bytes(box, f"{DIR}/geoip.dat") == default_body("geoip.dat")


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
