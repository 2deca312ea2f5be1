"""The packaged init script under the procd stand-in: the package's file
tree (cmake --install) in a box whose /etc/rc.common is the stand-in."""
import os
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

from box.daemon import daemon_binary
from box.sandbox import DEFAULT_SERVICES
from core_helpers import core_pids, install_subscription, settings, takeover_left, wait_until
from fakes.core import FakeCore
from fakes.geodata import GeoSource, default_body
from fakes.world import World
from test_router_files import TEST_CONF, nginx_request

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INIT = os.path.join(_REPO, "packaging", "openwrt", "files", "zarn-helper.init")
STANDIN = os.path.join(_REPO, "tests", "e2e", "standins", "rc.common")
LOG = "/var/log/procd.log"
SERVICES = {k: v for k, v in DEFAULT_SERVICES.items() if k != "zarn-helper"}


def test_init_script_is_shellcheck_clean():
    r = subprocess.run(["shellcheck", "-s", "sh", INIT, STANDIN], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def package_tree():
    """The package's files as `cmake --install` lays them out."""
    build = os.path.dirname(daemon_binary())
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.fail(f"no CMake build next to the daemon: {build}")
    stage = tempfile.mkdtemp(prefix="zarn-pkg-")
    r = subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=stage),
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    yield stage
    shutil.rmtree(stage, ignore_errors=True)


def test_package_tree_modes(package_tree):
    found = {}
    for root, _, files in os.walk(package_tree):
        for name in files:
            p = os.path.join(root, name)
            found[os.path.relpath(p, package_tree)] = oct(os.stat(p).st_mode & 0o777)
    assert found == {"usr/bin/zarn-helper": "0o755", "etc/init.d/zarn-helper": "0o755",
                     "etc/zarn-helper/install.json": "0o600"}


@pytest.fixture
def router(make_box, package_tree):
    """A box with the package installed and the procd stand-in."""
    box = make_box(services=SERVICES)
    for root, _, files in os.walk(package_tree):
        for name in files:
            src = os.path.join(root, name)
            dst = box.path("/" + os.path.relpath(src, package_tree))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(src, dst)
    shutil.copy2(STANDIN, box.path("/etc/rc.common"))
    os.chmod(box.path("/etc/rc.common"), 0o755)
    yield box
    box.run(["/etc/init.d/zarn-helper", "stop"], timeout=300)


def daemon_pids(box):
    r = box.run(["python3", "-c", "import os\nfor p in filter(str.isdigit, os.listdir('/proc')):\n"
                 "    try:\n        e = os.readlink(f'/proc/{p}/exe')\n    except OSError:\n"
                 "        continue\n    if e == '/usr/bin/zarn-helper':\n        print(p)\n"])
    return sorted(int(p) for p in r.stdout.split())


def listening(box, port=19090):
    try:
        box.connect(port, timeout=1.0).close()
        return True
    except OSError:
        return False


def init(box, action):
    r = box.run(["/etc/init.d/zarn-helper", action], timeout=300)
    assert r.returncode == 0, f"{action}: {r.stdout}{r.stderr}"
    return r


def daemon_ends(box):
    """procd's stop returns once the daemon has been sent SIGTERM, not once it
    has gone (it kills it 5 s later): wait for that, with a limit for a hang."""
    return wait_until(lambda: daemon_pids(box) == [], timeout=120)


def test_enable_start_respawn_and_stop(router):
    box = router
    init(box, "enable")
    assert os.readlink(box.path("/etc/rc.d/S45zarn-helper")) == "../init.d/zarn-helper"

    init(box, "start")
    assert wait_until(lambda: listening(box), timeout=90)
    log = box.read_text(LOG)
    assert re.search(r"zarn-helper\[\d+\]: \S+ +INFO 正在启动 zarn-helper v1\.1\.2", log), log
    assert "\x1b" not in log
    first = daemon_pids(box)
    assert len(first) == 1

    # A killed daemon comes back (after procd's respawn delay).
    box.run(["kill", "-9", str(first[0])], check=True)
    assert wait_until(lambda: daemon_pids(box) not in ([], first) and listening(box), timeout=90)

    # Takeover leftovers as a crashed core would leave them.
    box.run(["ip", "rule", "add", "fwmark", "0x1a3", "table", "0x1a3", "pref", "1890"], check=True)
    box.write_text("/var/etc/zarn-helper.include", "# leftover\n")
    init(box, "stop")
    assert "1890" not in box.run(["ip", "rule", "show"]).stdout
    assert not box.exists("/var/etc/zarn-helper.include")
    assert daemon_ends(box)
    assert not wait_until(lambda: daemon_pids(box) != [], timeout=8)


def test_owner_scenario(router):
    """Install, fill the values, enable and start, use the console through
    nginx with the token from .api_secret, fetch all geo files, stop."""
    box = router
    World(box).start()
    GeoSource(box)
    box.write_text("/etc/zarn-helper/install.json",
                   '{"bootstrap_sources": "https://example.invalid/a", "envelope_secret": ""}', 0o600)
    os.makedirs(box.path("/etc/nginx/conf.d"))
    box.write_text("/etc/nginx/test.conf", TEST_CONF)
    init(box, "enable")
    init(box, "start")
    assert wait_until(lambda: listening(box), timeout=90)
    assert box.read_text("/etc/nginx/conf.d/zarn-helper.locations").startswith("location /zarn-helper/ {")
    assert "nginx reload" in box.calls()
    box.spawn(["/usr/sbin/nginx", "-c", "/etc/nginx/test.conf", "-e", "stderr", "-g", "daemon off;"])
    assert wait_until(lambda: listening(box, 8080), timeout=60)

    token = box.read_text("/etc/mihomo/.api_secret").strip()
    status, headers, _ = nginx_request(box, "GET", f"/zarn-helper?token={token}")
    assert (status, headers["Location"].rsplit("/zarn-helper", 1)[-1]) == (301, f"/?token={token}")
    status, _, body = nginx_request(box, "GET", f"/zarn-helper/api/status?token={token}")
    assert status == 200, body
    status, _, _ = nginx_request(box, "GET", "/zarn-helper/api/status?token=wrong")
    assert status == 401

    status, _, body = nginx_request(box, "POST", f"/zarn-helper/api/geo/update?token={token}", timeout=120)
    assert status == 200, body
    assert "成功更新 6 个指定的 GEO 规则与 IP 库" in body.decode()
    for name in ("Country.mmdb", "geosite.dat", "geoip.dat", "GeoLite2-ASN.mmdb", "all_cn.txt",
                 "all_cn_ipv6.txt"):
        with open(box.path(f"/etc/mihomo/{name}"), "rb") as f:
            assert f.read() == default_body(name)

    box.run(["ip", "rule", "add", "fwmark", "0x1a3", "table", "0x1a3", "pref", "1890"], check=True)
    init(box, "stop")
    assert "1890" not in box.run(["ip", "rule", "show"]).stdout
    assert daemon_ends(box)



# A uci that holds the first read of dnsmasq's servers until the test lets
# go: the clean-up that makes it is then half-way through.
HOLDING_UCI = """#!/bin/sh
case "$*" in
*"get dhcp.@dnsmasq[0].server")
\tif mkdir /run/zarn-box/held 2>/dev/null; then
\t\twhile [ ! -e /run/zarn-box/go ]; do sleep 0.05; done
\tfi
\t;;
esac
exec /usr/sbin/uci.real "$@"
"""


def test_a_stop_during_a_start_leaves_no_takeover(router):
    """The stop's clean-up runs while a start waits for its core; the core
    comes up in the middle of it. Once the daemon has gone no takeover is
    left, and the core runs on."""
    box = router
    World(box).start()
    core = FakeCore(box, "/etc/mihomo/core/mihomo")
    install_subscription(box)
    init(box, "start")
    assert wait_until(lambda: listening(box), timeout=90)
    token = box.read_text("/etc/mihomo/.api_secret").strip()

    core.control(start_hold=300)
    replies = []

    def turn_on():
        try:
            replies.append(box.http(19090, "POST", "/api/settings", headers={"X-API-Token": token},
                                    body=settings(proxy_enabled=True), timeout=300))
        except Exception as e:  # the daemon ended before it answered
            replies.append(e)
    threading.Thread(target=turn_on, daemon=True).start()
    assert wait_until(lambda: core.runs("start") != [], timeout=120), "the start launched its core"

    box.run(["mv", "/usr/sbin/uci", "/usr/sbin/uci.real"], check=True)
    box.write_text("/usr/sbin/uci", HOLDING_UCI, 0o755)
    stop = box.spawn(["/etc/init.d/zarn-helper", "stop"], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    assert wait_until(lambda: os.path.isdir(box.share("held")), timeout=120)
    core.control()  # the core comes up while the clean-up is under way
    # The start takes over the LAN and answers, or waits for the clean-up.
    assert wait_until(lambda: replies or "等待其完成" in box.read_text(LOG), timeout=120)
    open(box.share("go"), "w").close()
    assert stop.wait(timeout=300) == 0
    assert daemon_ends(box)
    assert takeover_left(box) == []
    assert core_pids(box) != [], "the core itself is left alone"
