"""Fixtures for the black-box tests: every test gets its own box.

  box        a fresh router box (see box/sandbox.py)
  make_box   more boxes, or one with options: make_box(fw4=True)
  world      the fake internet running in `box`
  fake_core  the fake Mihomo core installed at /etc/mihomo/core/mihomo in `box`
  zarn       starts zarn-helper in `box`: zarn(token="t") -> Daemon (ready)

On failure the report shows each daemon's output and the box's call log.
The session checks at the end that the host's firewall, routing, router
paths and mounts are exactly as they were before.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from box import box_init, sandbox  # noqa: E402
from box.daemon import Daemon, daemon_binary  # noqa: E402
from fakes.core import FakeCore  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402
from fakes.world import World  # noqa: E402

INTERNET = Internet(SITES)
CORE_PATH = "/etc/mihomo/core/mihomo"
PORT = 9090

_REPORTS = pytest.StashKey()  # item -> list of (title, callable giving text)


def _add_report(request, title, producer):
    request.node.stash.setdefault(_REPORTS, []).append((title, producer))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.failed:
        for title, producer in item.stash.get(_REPORTS, []):
            try:
                text = producer()
            except Exception as e:  # the box may be gone already
                text = f"(unavailable: {e!r})"
            if text:
                rep.sections.append((title, text))


# ---- host safety ---------------------------------------------------------

def _out(argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    return f"exit {r.returncode}\n{r.stdout}{r.stderr}"


def _tree(path):
    if not os.path.lexists(path):
        return "absent"
    lines = []
    for root, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(root, name)
            st = os.lstat(p)
            if os.path.islink(p):
                digest = "-> " + os.readlink(p)
            else:
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            lines.append(f"{p} {oct(st.st_mode)} {digest}")
    return "\n".join(lines)


def host_state():
    """What a box must never change on the host."""
    state = {
        "nft list ruleset": _out(["nft", "list", "ruleset"]),
        "ip rule": _out(["ip", "rule", "show"]),
        "ip -6 rule": _out(["ip", "-6", "rule", "show"]),
        "ip route (all tables)": _out(["ip", "route", "show", "table", "all"]),
        "ip addr": _out(["ip", "-o", "addr", "show"]),
    }
    for path in ("/etc/config", "/etc/init.d", "/etc/rc.d", "/etc/mihomo", "/etc/zarn-helper",
                 "/etc/nginx", "/etc/hosts", "/etc/ssl/certs/ca-certificates.crt",
                 "/usr/sbin/uci", "/sbin/fw4"):
        state[path] = _tree(path)
    for key in ("net/ipv4/ip_forward", "net/ipv4/conf/all/route_localnet"):
        with open("/proc/sys/" + key) as f:
            state[key] = f.read()
    state["mounts at box paths"] = _box_path_mounts()
    return state


def _box_path_mounts():
    """Host mounts on the paths a box mounts over (others may change by
    unrelated work on the machine)."""
    targets = set(box_init.ROUTER_TMPFS + box_init.OVERLAYS) | {
        "/", "/run", "/sys", "/proc/sys", "/proc/sys/net", "/etc/hosts"}
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point, options = fields[4], fields[5]
            if point in targets or point.startswith("/tmp/zarn-e2e-"):
                found.append(f"{point} {options} {line.split(' - ')[1].strip()}")
    return "\n".join(found)


def _box_leftovers():
    found = []
    for stage in sandbox.STAGES:
        if os.path.exists(stage):
            found.append(f"stage dir left: {stage}")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(stage in cmd for stage in sandbox.STAGES):
            found.append(f"process left: {pid} {cmd}")
    return found


@pytest.fixture(scope="session", autouse=True)
def host_untouched():
    if os.geteuid() != 0:
        pytest.exit("the black-box tests need root (namespaces, mounts)", returncode=3)
    sandbox.sweep_stale_work_roots()
    before = host_state()
    yield
    after = host_state()
    changed = [k for k in before if before[k] != after[k]]
    details = "\n".join(f"== {k}\n-- before:\n{before[k]}\n-- after:\n{after[k]}" for k in changed)
    assert not changed, f"the tests changed the host: {changed}\n{details}"
    leftovers = _box_leftovers()
    assert not leftovers, "boxes leaked:\n" + "\n".join(leftovers)
    shutil.rmtree(sandbox.work_root(), ignore_errors=True)


# ---- boxes and fakes -----------------------------------------------------

@pytest.fixture(scope="session")
def pki():
    directory = tempfile.mkdtemp(prefix="pki-", dir=sandbox.work_root())
    yield make_pki(directory, INTERNET.names())
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def make_box(pki, request):
    boxes = []

    def make(**options):
        if os.access(daemon_binary(), os.X_OK):
            options.setdefault("daemon", daemon_binary())
        b = sandbox.Box(pki, INTERNET.hosts_file(), **options).start()
        boxes.append(b)
        _add_report(request, f"box {len(boxes)} calls", lambda: "\n".join(b.calls()))
        return b

    yield make
    for b in boxes:
        b.close()


@pytest.fixture
def box(make_box):
    return make_box()


@pytest.fixture
def world(box, request):
    w = World(box).start()
    _add_report(request, "fake internet requests",
                lambda: "\n".join(json.dumps(r, ensure_ascii=False) for r in w.requests()))
    return w


@pytest.fixture
def fake_core(box):
    return FakeCore(box, CORE_PATH)


def _wait_listening(box, daemon, bind, timeout=60.0):
    """The daemon logs its listening line just before it binds: wait until a
    loopback or wildcard address accepts, or the daemon has exited."""
    host, _, port = bind.rpartition(":")
    if host not in ("127.0.0.1", "0.0.0.0") or not port.isdigit():
        return
    deadline = time.monotonic() + timeout
    while daemon.proc.poll() is None and time.monotonic() < deadline:
        try:
            box.connect(int(port), timeout=1.0).close()
            return
        except OSError:
            time.sleep(0.02)


@pytest.fixture
def zarn(box, request):
    """Factory: zarn(config_dir=..., token=..., bind=..., core_path=..., extra=[],
    ready=True) starts the daemon in `box`; ready=False returns at once."""
    if not os.access(daemon_binary(), os.X_OK):
        pytest.fail(f"daemon not built: {daemon_binary()} (set ZARN_HELPER_BIN)")
    daemons = []

    def start(config_dir="/etc/zarn-helper", token=None, bind=f"127.0.0.1:{PORT}",
              core_path=None, extra=(), env=None, ready=True):
        args = ["--config-dir", config_dir, "--bind", bind]
        if token is not None:
            args += ["--api-token", token]
        if core_path is not None:
            args += ["--core-path", core_path]
        d = Daemon(box, args + list(extra), env=env, name=f"zarn-helper #{len(daemons) + 1}")
        daemons.append(d)
        _add_report(request, f"{d.name} output", d.report)
        if ready:
            d.wait_ready()
            _wait_listening(box, d, bind)
        return d

    yield start
    for d in daemons:
        d.stop()
