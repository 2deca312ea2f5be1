"""Shared pieces of the benchmarks that run the daemon in a router box:
the box with the fake internet, the daemon, and its memory figures."""
import contextlib
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
E2E = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e")
sys.path.insert(0, E2E)

from box.daemon import Daemon, daemon_binary  # noqa: E402
from box.sandbox import Box, sweep_stale_work_roots, work_root  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402
from fakes.world import World  # noqa: E402

PORT = 9090
TOKEN = "bench-token-0123456789abcdef0123"
MiB = 1024 * 1024


def require_root(name):
    if os.geteuid() != 0:
        sys.exit(f"{name}: needs root (it builds private namespaces)")


@contextlib.contextmanager
def router_box():
    """A box with the daemon binary installed and the fake internet running;
    everything is removed afterwards."""
    internet = Internet(SITES)
    sweep_stale_work_roots()
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = None
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), daemon=daemon_binary()).start()
        World(box).start()
        yield box
    finally:
        if box is not None:
            box.close()
        shutil.rmtree(work_root(), ignore_errors=True)


def start_daemon(box):
    """The daemon on 127.0.0.1:PORT with TOKEN, ready; stop it when done."""
    daemon = Daemon(box, ["--config-dir", "/etc/zarn-helper", "--bind", f"127.0.0.1:{PORT}",
                          "--api-token", TOKEN])
    daemon.wait_ready()
    return daemon


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    """Resets VmHWM to the current RSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def call(box, method, path, body=None, timeout=300):
    """One API request with TOKEN; any status but 200 raises."""
    r = box.http(PORT, method, path, headers={"X-API-Token": TOKEN}, body=body, timeout=timeout)
    if r.status != 200:
        raise RuntimeError(f"{method} {path}: {r.status} {r.text[:200]}")
    return r


def measure(pid, work):
    """(seconds, idle, peak above idle, kept above idle) of WORK for the
    process PID, memory in KiB: idle is its RSS half a second before, the
    peak its VmHWM (reset first), kept its RSS half a second after."""
    time.sleep(0.5)
    idle = status_kib(pid, "VmRSS")
    reset_peak(pid)
    start = time.monotonic()
    work()
    took = time.monotonic() - start
    peak = status_kib(pid, "VmHWM")
    time.sleep(0.5)
    return took, idle, peak - idle, status_kib(pid, "VmRSS") - idle
