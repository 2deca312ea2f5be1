#!/usr/bin/python3
"""API throughput beside core restarts, and how fast the LAN gets its
internet back when the core dies. Runs the daemon in a router box (root).

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/core_api_bench.py

Prints three sections; see bench/README.md for how to read them.
"""
import os
import re
import sys
import tempfile
import threading
import time

E2E = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e")
sys.path.insert(0, E2E)
sys.dont_write_bytecode = True

from box import sandbox  # noqa: E402
from box.daemon import Daemon, daemon_binary  # noqa: E402
from conftest import CORE_PATH, INTERNET  # noqa: E402
from core_helpers import (CONFIG, INCLUDE, TOKEN, api, core_pids, dns_to_core,  # noqa: E402
                          install_subscription, post_settings, wait_listening)
from fakes.core import FakeCore  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.world import World  # noqa: E402

WRK_SECONDS = 5
DEATH_RUNS = 5


def wrk(box, seconds=WRK_SECONDS):
    """(requests/s, p99 ms, errors) of GET /api/settings, 1 thread, 16 connections."""
    r = box.run(["wrk", "-t1", "-c16", f"-d{seconds}s", "--latency", "-H",
                 f"X-API-Token: {TOKEN}", "http://127.0.0.1:9090/api/settings"],
                timeout=seconds + 30)
    out = r.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = 0
    if (e := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)):
        errors += sum(int(x) for x in e.groups())
    if (e := re.search(r"Non-2xx or 3xx responses: (\d+)", out)):
        errors += int(e.group(1))
    return rps, p99, errors


def lan_restored(box):
    rules = box.run(["ip", "rule", "show"]).stdout
    return not box.exists(INCLUDE) and "1890:" not in rules and not dns_to_core(box)


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (namespaces)")
    pki = tempfile.mkdtemp(prefix="pki-", dir=sandbox.work_root())
    make_pki(pki, INTERNET.names())
    box = sandbox.Box(pki, INTERNET.hosts_file(), daemon=daemon_binary()).start()
    daemon = None
    try:
        World(box).start()
        FakeCore(box, CORE_PATH)
        install_subscription(box)
        daemon = Daemon(box, ["--config-dir", CONFIG, "--bind", "127.0.0.1:9090",
                              "--api-token", TOKEN])
        daemon.wait_ready()
        wait_listening(box)

        idle_rps, idle_p99, idle_err = wrk(box)
        print("GET /api/settings, wrk -t1 -c16, keep-alive")
        print(f"  idle               {idle_rps:10.0f} req/s   p99 {idle_p99:7.2f} ms"
              f"   errors {idle_err}   (target > 20000 req/s)")

        stop = threading.Event()
        restarts = []

        def loop_restarts():
            while not stop.is_set():
                r = api(box, "POST", "/api/service/restart")
                restarts.append(r.status)
        t = threading.Thread(target=loop_restarts)
        t.start()
        time.sleep(1.0)
        busy_rps, busy_p99, busy_err = wrk(box)
        stop.set()
        t.join()
        print(f"  restarts looping   {busy_rps:10.0f} req/s   p99 {busy_p99:7.2f} ms"
              f"   errors {busy_err}   (target p99 < 50 ms, no errors)")
        print(f"  p99 ratio busy/idle {busy_p99 / idle_p99:.1f}   restarts during the run: "
              f"{len(restarts)} (statuses {sorted(set(restarts))})")

        print("core killed (kill -9) -> LAN restored (include, rule pref 1890, dnsmasq server)")
        assert post_settings(box, proxy_enabled=True).status == 200
        times = []
        for i in range(DEATH_RUNS):
            pids = core_pids(box)
            t0 = time.monotonic()
            for pid in pids:
                box.run(["kill", "-9", str(pid)])
            while not lan_restored(box):
                time.sleep(0.05)
            times.append(time.monotonic() - t0)
            deadline = time.monotonic() + 60
            while sum("核心已自动恢复" in line for line in list(daemon.lines)) <= i:
                assert time.monotonic() < deadline, daemon.report()
                time.sleep(0.1)
        print("  runs " + "  ".join(f"{x:.1f} s" for x in times) +
              f"   max {max(times):.1f} s   (target max <= 12 s)")
    finally:
        if daemon is not None:
            daemon.stop()
        box.close()


if __name__ == "__main__":
    main()
