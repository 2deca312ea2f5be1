"""Nothing left behind on the flash: temp files of geo downloads, of the
daemon's own file writes and of core installs that a power cut or a kill cut
off are removed at the next start and at the row's next update or the next
install, whatever PID the earlier run had; files that only look like them,
links and folders stay, and a download running now keeps its temp file."""
import os
import signal
import threading

import pytest

from box.daemon import DaemonError
from core_helpers import wait_until
from fakes.codehost import OBJECTS_HOST
from fakes.geodata import default_body
from test_core_install import big_core, codehost  # noqa: F401
from test_geo import AUTH, DIR, MiB, TOKEN, daemon, geo  # noqa: F401

CORE_DIR = f"{DIR}/core"
UPDATED = "成功更新 {} 个指定的 GEO 规则与 IP 库"
REMOVED = "已删除遗留的临时文件: "

# Names that only look like the daemon's temp files: never removed.
LOOK_ALIKES = ["geoip.dat.tmp", "geoip.dat.tmp.33", "geoip.dat.tmp.33.0.part", "geoip.dat.tmp.x.1",
               "geoip.dat.tmp.0123456789ABCDEF.1", "mine.dat.tmp.33.0", "nodes.json.tmp.33.0",
               "geoip.dat.bak", "notes.txt"]
CORE_LOOK_ALIKES = ["mihomo.tmp.1", "mihomo.gz.tmp.bak", "mihomo.old"]


def listing(box, folder):
    return sorted(os.listdir(box.path(folder)))


def temps(box, folder, stem):
    """The names in FOLDER of the daemon's temp files of STEM (none when
    FOLDER does not exist yet)."""
    if not os.path.isdir(box.path(folder)):
        return []
    return [n for n in listing(box, folder) if n.startswith(stem + ".tmp.")
            and n not in LOOK_ALIKES and n[len(stem) + 5:].count(".") == 1]


def plant(box, inside, size=1024):
    os.makedirs(os.path.dirname(box.path(inside)), exist_ok=True)
    with open(box.path(inside), "wb") as f:
        f.write(b"\x5a" * size)


def pid_in_box(box, d):
    """The daemon's PID as the box sees it."""
    with open(f"/proc/{box.inner_pid(d.proc)}/status") as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise AssertionError("no NSpid line")


def update(box, files, timeout=120):
    return box.http(9090, "POST", "/api/geo/update", headers=AUTH, body={"files": files},
                    timeout=timeout)


def install(box, body, timeout=120):
    return box.http(9090, "POST", "/api/core/install", headers=AUTH, body=body, timeout=timeout)


def _quietly(fn):
    try:
        fn()
    except Exception:
        pass  # the daemon was killed mid-request


def test_start_up_removes_every_leftover_of_the_daemons_naming_and_nothing_else(box, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    leftovers = ["geoip.dat.tmp.33.0", "geoip.dat.tmp.33.1", "helper_settings.json.tmp.33.2",
                 "subscribe.enc.tmp.0123456789abcdef.3", ".api_secret.tmp.7.0",
                 "auth_state.json.tmp.4194304.12"]
    plant(box, f"{DIR}/geoip.dat.tmp.33.0", 16 * MiB)
    for name in leftovers[1:]:
        plant(box, f"{DIR}/{name}")
    for name in LOOK_ALIKES:
        plant(box, f"{DIR}/{name}")
    # A folder and a link at exact temp names: not ours, and never followed.
    os.makedirs(box.path(f"{DIR}/Country.mmdb.tmp.33.0"))
    plant(box, f"{DIR}/Country.mmdb.tmp.33.0/inside")
    plant(box, "/tmp/geo/victim")
    os.symlink("/tmp/geo/victim", box.path(f"{DIR}/all_cn.txt.tmp.33.0"))
    # geosite.dat lives on another disk: its temps are written there.
    plant(box, "/tmp/geo/geosite-full.dat")
    os.symlink("/tmp/geo/geosite-full.dat", box.path(f"{DIR}/geosite.dat"))
    plant(box, "/tmp/geo/geosite-full.dat.tmp.fedcba9876543210.9", 4 * MiB)
    plant(box, "/tmp/geo/other.dat.tmp.33.0")
    # A core install cut off between download and rename.
    plant(box, f"{CORE_DIR}/mihomo", 64)
    plant(box, f"{CORE_DIR}/mihomo.gz.tmp", 8 * MiB)
    plant(box, f"{CORE_DIR}/mihomo.tmp", 8 * MiB)
    for name in CORE_LOOK_ALIKES:
        plant(box, f"{CORE_DIR}/{name}")

    d = zarn(token=TOKEN)

    assert not set(leftovers) & set(listing(box, DIR))
    for name in LOOK_ALIKES + ["Country.mmdb.tmp.33.0", "all_cn.txt.tmp.33.0", "geosite.dat"]:
        assert os.path.lexists(box.path(f"{DIR}/{name}")), name
    assert os.listdir(box.path(f"{DIR}/Country.mmdb.tmp.33.0")) == ["inside"]
    assert os.path.islink(box.path(f"{DIR}/all_cn.txt.tmp.33.0"))
    assert os.path.getsize(box.path("/tmp/geo/victim")) == 1024
    assert listing(box, "/tmp/geo") == ["geosite-full.dat", "other.dat.tmp.33.0", "victim"]
    assert listing(box, CORE_DIR) == sorted(["mihomo"] + CORE_LOOK_ALIKES)
    # One line per file removed, all before the console listens.
    out = d.stdout
    removed = [f"{DIR}/{n}" for n in leftovers] + [
        "/tmp/geo/geosite-full.dat.tmp.fedcba9876543210.9", f"{CORE_DIR}/mihomo.gz.tmp",
        f"{CORE_DIR}/mihomo.tmp"]
    for path in removed:
        assert REMOVED + path in out, path
        assert out.index(REMOVED + path) < out.index("内嵌 Web 控制台已启动")
    assert out.count(REMOVED) == len(removed)


def test_a_download_and_an_install_cut_off_by_a_kill_leave_nothing_after_a_restart(
        box, world, geo, codehost, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    box.write_text(f"{DIR}/geoip.dat", "old geoip\n")
    # Both downloads take half a minute or more, so both are under way when
    # the daemon is killed.
    codehost.publish(big_core())
    codehost.control(hosts={OBJECTS_HOST: {"chunk_delay": 0.2}})
    geo.control({"geoip.dat": {"size": 40 * MiB, "chunk_delay": 0.05}})
    d = zarn(token=TOKEN)
    archive = box.path(f"{CORE_DIR}/mihomo.gz.tmp")
    threads = []
    for job, started in ((lambda: install(box, {"mirror": "direct"}),
                          lambda: os.path.exists(archive)),
                         (lambda: update(box, ["geoip.dat"]),
                          lambda: temps(box, DIR, "geoip.dat"))):
        threads.append(threading.Thread(target=_quietly, args=(job,), daemon=True))
        threads[-1].start()
        assert wait_until(started, timeout=120, step=0.05), listing(box, DIR)
    d.signal(signal.SIGKILL)
    d.wait_exit()
    for t in threads:
        t.join(timeout=60)
    cut = temps(box, DIR, "geoip.dat")
    assert len(cut) == 1 and os.path.getsize(box.path(f"{DIR}/{cut[0]}")) > 0
    assert os.path.getsize(archive) > 0

    again = zarn(token=TOKEN)
    assert temps(box, DIR, "geoip.dat") == []
    assert [n for n in listing(box, CORE_DIR) if n != "mihomo"] == []
    assert box.read_text(f"{DIR}/geoip.dat") == "old geoip\n"
    again.wait_for(f"{REMOVED}{DIR}/{cut[0]}")
    again.wait_for(f"{REMOVED}{CORE_DIR}/mihomo.gz.tmp")


@pytest.mark.parametrize("linked", [False, True], ids=["plain", "linked"])
def test_an_update_removes_the_rows_leftovers_also_under_the_running_daemons_pid(
        box, world, geo, daemon, linked):
    pid = pid_in_box(box, daemon)
    folder, stem = DIR, "geoip.dat"
    if linked:
        plant(box, "/tmp/geo/geoip-full.dat")
        os.symlink("/tmp/geo/geoip-full.dat", box.path(f"{DIR}/geoip.dat"))
        folder, stem = "/tmp/geo", "geoip-full.dat"
    # An earlier run that had the same PID (a reboot gives the daemon the
    # same one), another PID, another run's token.
    leftovers = [f"{folder}/{stem}.tmp.{pid}.0", f"{folder}/{stem}.tmp.{pid}.5",
                 f"{folder}/{stem}.tmp.{pid + 1}.0", f"{folder}/{stem}.tmp.fedcba9876543210.3",
                 f"{DIR}/geoip.dat.tmp.{pid}.7"]
    for path in leftovers:
        plant(box, path, 2 * MiB)
    for name in LOOK_ALIKES:
        plant(box, f"{DIR}/{name}")
    # Another row's leftover waits for that row's update (or the next start).
    plant(box, f"{DIR}/geosite.dat.tmp.{pid}.0")

    r = update(box, ["geoip.dat"])
    assert r.status == 200, r.text
    assert r.json() == {"success": True, "message": UPDATED.format(1)}
    for path in leftovers:
        assert not os.path.lexists(box.path(path)), path
        daemon.wait_for(REMOVED + path)
    for name in LOOK_ALIKES + [f"geosite.dat.tmp.{pid}.0"]:
        assert os.path.exists(box.path(f"{DIR}/{name}")), name
    with open(box.path(f"{folder}/{stem}"), "rb") as f:
        assert f.read() == default_body("geoip.dat")
    assert temps(box, folder, stem) == []


def test_a_second_update_of_a_row_leaves_the_running_download_alone(box, world, geo, daemon):
    # 128 chunks 50 ms apart: the first download runs for about 6 s at least.
    geo.control({"geoip.dat": {"size": 8 * MiB, "chunk_delay": 0.05}})
    replies = {}

    def run(key):
        replies[key] = update(box, ["geoip.dat"])

    first = threading.Thread(target=run, args=("first",))
    first.start()
    assert wait_until(lambda: temps(box, DIR, "geoip.dat"), timeout=60, step=0.02)
    running = temps(box, DIR, "geoip.dat")[0]
    second = threading.Thread(target=run, args=("second",))
    second.start()
    # The second waits for its turn at the row; the first one's temp file
    # stays, and is the only one.
    daemon.wait_for("geoip.dat 正由另一次更新下载，待其结束后再下载", timeout=60)
    assert temps(box, DIR, "geoip.dat") == [running], listing(box, DIR)
    first.join()
    second.join()
    for key in ("first", "second"):
        assert replies[key].json() == {"success": True, "message": UPDATED.format(1)}, key
    assert os.path.getsize(box.path(f"{DIR}/geoip.dat")) == 8 * MiB
    assert temps(box, DIR, "geoip.dat") == []
    assert REMOVED not in daemon.stdout


def test_the_next_install_removes_what_a_cut_install_left(box, world, codehost, zarn):
    d = zarn(token=TOKEN)
    plant(box, f"{CORE_DIR}/mihomo", 64)
    plant(box, f"{CORE_DIR}/mihomo.gz.tmp", 4 * MiB)
    plant(box, f"{CORE_DIR}/mihomo.tmp", 4 * MiB)
    for name in CORE_LOOK_ALIKES:
        plant(box, f"{CORE_DIR}/{name}")
    # The download itself fails before it writes anything.
    codehost.control(hosts={OBJECTS_HOST: {"status": 500}})
    r = install(box, {"mirror": "direct"})
    assert r.status == 500
    assert r.json()["message"] == "下载失败，HTTP 500 Internal Server Error"
    assert listing(box, CORE_DIR) == sorted(["mihomo"] + CORE_LOOK_ALIKES)
    d.wait_for(f"{REMOVED}{CORE_DIR}/mihomo.gz.tmp")
    d.wait_for(f"{REMOVED}{CORE_DIR}/mihomo.tmp")


def test_a_second_daemon_removes_nothing_while_the_first_one_runs(box, world, geo, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    box.write_text(f"{DIR}/geoip.dat", "old geoip\n")
    first = zarn(token=TOKEN)
    # Leftovers for all that the intruders could tell: the first daemon could
    # be writing any of them now (the DNS backup is the router's, whatever
    # the folder).
    planted = [f"{DIR}/helper_settings.json.tmp.33.0", f"{DIR}/geosite.dat.tmp.33.0",
               "/etc/mihomo/.dnsmasq_backup.json.tmp.33.0"]
    for path in planted:
        plant(box, path)
    # The first daemon's download sends its first chunk, then waits.
    geo.control({"geoip.dat": {"size": 2 * MiB, "hold": "geoip"}})
    replies = {}
    running = threading.Thread(target=lambda: replies.update(first=update(box, ["geoip.dat"])))
    running.start()
    assert wait_until(lambda: temps(box, DIR, "geoip.dat"), timeout=30, step=0.02)
    # Started by hand, on the same folder and port, on another port or on
    # another folder: each says that the router's daemon runs and exits
    # before it touches anything.
    intruders = [zarn(token=TOKEN, ready=False),
                 zarn(token=TOKEN, bind="127.0.0.1:9191", ready=False),
                 zarn(config_dir="/tmp/other", token=TOKEN, bind="127.0.0.1:9192", ready=False)]
    for d in intruders:
        assert d.wait_exit(timeout=60) == 1, d.name
        assert "另一个 zarn-helper 正在运行（/var/run/zarn-helper.lock 已被锁定）" in d.stderr
        assert REMOVED not in d.stdout, d.name
    assert not os.path.exists(box.path("/tmp/other"))
    geo.release("geoip")
    running.join(timeout=120)
    assert replies["first"].json() == {"success": True, "message": UPDATED.format(1)}
    assert os.path.getsize(box.path(f"{DIR}/geoip.dat")) == 2 * MiB
    assert temps(box, DIR, "geoip.dat") == []
    for path in planted:
        assert os.path.exists(box.path(path)), path
    assert "另一个 zarn-helper" not in first.stdout


def test_folders_are_the_ones_the_kernel_finds_and_the_nginx_locations_temp_goes(
        box, world, geo, zarn):
    box.write_text("/etc/config/zarn-helper", "\nconfig zarn-helper 'config'\n")
    # The config folder is a link to /tmp/real/cfg, and its geoip.dat a link
    # to ../geo/geoip-full.dat: the kernel finds /tmp/real/geo, and /tmp/geo
    # (what ".." would give taken lexically) is somebody else's.
    plant(box, "/tmp/real/cfg/notes.txt")
    os.symlink("/tmp/real/cfg", box.path("/tmp/cfg"))
    plant(box, "/tmp/real/geo/geoip-full.dat")
    os.symlink("../geo/geoip-full.dat", box.path("/tmp/real/cfg/geoip.dat"))
    os.makedirs(box.path("/etc/nginx/conf.d"))
    # (where, whether the daemon's sweep removes it)
    table = [("/tmp/real/geo/geoip-full.dat.tmp.33.0", True),
             ("/tmp/geo/geoip-full.dat.tmp.33.0", False),
             ("/tmp/real/cfg/helper_settings.json.tmp.33.1", True),
             ("/etc/nginx/conf.d/zarn-helper.locations.tmp.0123456789abcdef.2", True),
             ("/etc/nginx/conf.d/other.locations.tmp.33.0", False)]

    def logged(d, line):
        try:
            return bool(d.wait_for(line, timeout=15))
        except DaemonError:
            return False

    def swept_wrongly(rows, d):
        """The rows whose file or log line is not as the row says."""
        seen = {path: logged(d, REMOVED + path) for path, gone in rows if gone}
        seen.update({path: REMOVED + path in d.stdout for path, gone in rows if not gone})
        return [(path, gone) for path, gone in rows
                if os.path.lexists(box.path(path)) == gone or seen[path] != gone]

    for path, _ in table:
        plant(box, path)
    d = zarn(config_dir="/tmp/cfg", token=TOKEN)
    assert swept_wrongly(table, d) == []
    assert box.read_text("/etc/nginx/conf.d/zarn-helper.locations").startswith("location /zarn-helper/")

    # A geo update sweeps beside its target the same way.
    table = [("/tmp/real/geo/geoip-full.dat.tmp.33.3", True),
             ("/tmp/geo/geoip-full.dat.tmp.33.3", False)]
    for path, _ in table:
        plant(box, path)
    r = update(box, ["geoip.dat"])
    assert r.json() == {"success": True, "message": UPDATED.format(1)}
    assert swept_wrongly(table, d) == []
    with open(box.path("/tmp/real/geo/geoip-full.dat"), "rb") as f:
        assert f.read() == default_body("geoip.dat")
    assert os.readlink(box.path("/tmp/real/cfg/geoip.dat")) == "../geo/geoip-full.dat"
