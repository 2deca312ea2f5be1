#!/usr/bin/python3
"""Service probe run: wall time, threads and memory of the daemon (root).

Runs zarn-helper in a router box with the fake internet and fake core (as
the black-box tests do) and measures three things:

  1. wall time of a run of all thirteen services while one of them (google)
     is held 2 s, next to a run of google alone held the same: the full run
     should cost at most 10 % more than its slowest service;
  2. the daemon's peak thread count during that run (5 ms samples of
     /proc/PID/status), next to its idle count: at most idle + 4;
  3. its peak RSS while four services (youtube, gemini, prime-video,
     tiktok) answer 8 MiB pages at once: at most idle + 48 MiB.

Usage: sudo /usr/bin/python3 bench/probe_run.py   (ZARN_HELPER_BIN for
another build). It reports; it does not gate.
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from box.daemon import Daemon, daemon_binary  # noqa: E402
from box.sandbox import Box, sweep_stale_work_roots, work_root  # noqa: E402
from fakes.core import FakeCore  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402
from fakes.world import World  # noqa: E402
from test_service_probe import CONFIG, CORE, install_values, start_core  # noqa: E402


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0])


class Sampler:
    """Peak threads and RSS (kB) of PID, sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.threads, self.rss = pid, 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            threads, rss = status(self.pid)
            self.threads, self.rss = max(self.threads, threads), max(self.rss, rss)
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (namespaces, mounts)")
    sweep_stale_work_roots()
    internet = Internet(SITES)
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = None
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), daemon=daemon_binary()).start()
        world = World(box).start()
        FakeCore(box, CORE)
        install_values(box)
        box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
        start_core(box)
        daemon = Daemon(box, ["--config-dir", CONFIG, "--bind", "127.0.0.1:9090", "--api-token", "none"])
        daemon.wait_ready()
        pid = box.inner_pid(daemon.proc)

        def probe(body):
            start = time.monotonic()
            r = box.http(9090, "POST", "/api/service-probe", body=json.dumps(body).encode(),
                         headers={"Content-Type": "application/json"}, timeout=120)
            assert r.status == 200, r.text
            return time.monotonic() - start, r.json()

        probe({"names": ["github"]})  # warm up: first TLS set-up, allocator
        time.sleep(0.5)
        idle_threads, idle_rss = status(pid)

        world.override([{"host": "www.google.com", "path": "/generate_204", "delay_ms": 2000}])
        single, _ = probe({"names": ["google"]})
        with Sampler(pid) as s:
            full, rows = probe({})
        assert {r["status"] for r in rows} == {"available"}, rows
        world.override([])

        for service in ("youtube", "gemini", "prime-video", "tiktok"):
            world.script(service, "big")
        time.sleep(0.5)
        idle_threads2, idle_rss2 = status(pid)
        with Sampler(pid) as big:
            _, rows = probe({"names": ["youtube", "gemini", "prime-video", "tiktok"]})
        assert {r["status"] for r in rows} == {"available"}, rows

        def verdict(ok):
            return "ok" if ok else "OVER"

        print(f"{'':34}{'measured':>14}{'target':>26}")
        print(f"{'full run, google held 2 s':34}{full:>12.2f} s"
              f"{'<= ' + format(single * 1.1, '.2f') + ' s':>22}  {verdict(full <= single * 1.1)}")
        print(f"{'  google alone, held 2 s':34}{single:>12.2f} s")
        print(f"{'peak threads during the run':34}{s.threads:>14}"
              f"{'<= ' + str(idle_threads + 4):>22}  {verdict(s.threads <= idle_threads + 4)}")
        print(f"{'  idle threads':34}{idle_threads:>14}")
        grow = (big.rss - idle_rss2) / 1024
        print(f"{'peak RSS, four 8 MiB pages':34}{big.rss / 1024:>10.1f} MiB"
              f"{'<= idle + 48 MiB':>22}  {verdict(grow <= 48)}")
        print(f"{'  idle RSS':34}{idle_rss2 / 1024:>10.1f} MiB   (growth {grow:.1f} MiB)")
        print(f"{'  peak threads with the pages':34}{big.threads:>14}   (idle {idle_threads2})")
    finally:
        if box:
            box.close()
        shutil.rmtree(pki, ignore_errors=True)
        shutil.rmtree(work_root(), ignore_errors=True)


if __name__ == "__main__":
    main()
