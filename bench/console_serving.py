#!/usr/bin/python3
"""Serving the built-in console: memory after many GET /, and GET / under
load next to the API. Runs the daemon in a router box (root).

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/console_serving.py

See bench/README.md for how to read the output.
"""
import http.client
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_box import PORT, TOKEN, require_root, router_box, start_daemon, status_kib  # noqa: E402

REQUESTS = 500
SETTLE_S = 1.0
WRK_SECONDS = 10


class _BoxConnection(http.client.HTTPConnection):
    def __init__(self, box):
        super().__init__("127.0.0.1", PORT, timeout=30)
        self._box = box

    def connect(self):
        self.sock = self._box.connect(PORT, timeout=30)


def get_many(box, n):
    """N keep-alive GET / on one connection; the bytes of the last body."""
    conn = _BoxConnection(box)
    size = 0
    try:
        for _ in range(n):
            conn.request("GET", "/")
            r = conn.getresponse()
            body = r.read()
            if r.status != 200:
                raise RuntimeError(f"GET / answered {r.status}")
            size = len(body)
    finally:
        conn.close()
    return size


def wrk(box, path, connections, seconds, headers=()):
    args = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for h in headers:
        args += ["-H", h]
    r = box.run(args + [f"http://127.0.0.1:{PORT}{path}"], timeout=seconds + 60)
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


def cpu_seconds(pid):
    """User + system CPU time of the process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def verdict(ok):
    return "ok" if ok else "OVER"


def main():
    require_root("console_serving")
    with router_box() as box:
        daemon = start_daemon(box)
        try:
            pid = box.inner_pid(daemon.proc)
            time.sleep(SETTLE_S)
            idle = status_kib(pid, "VmRSS")
            cpu0 = cpu_seconds(pid)
            size = get_many(box, REQUESTS)
            cpu = cpu_seconds(pid) - cpu0
            time.sleep(SETTLE_S)
            after = status_kib(pid, "VmRSS")
            peak = status_kib(pid, "VmHWM")
            print(f"GET / ({size} bytes of index.html), {REQUESTS} requests on one keep-alive connection")
            print(f"  idle RSS            {idle:8d} KiB")
            print(f"  RSS after           {after:8d} KiB   {after - idle:+d} KiB "
                  f"(target within 256 KiB: {verdict(after - idle <= 256)})")
            print(f"  peak RSS (VmHWM)    {peak:8d} KiB")
            print(f"  daemon CPU time     {cpu * 1000 / REQUESTS:8.2f} ms per GET / "
                  f"(= {REQUESTS / cpu if cpu else float('inf'):.0f} req/s for one busy core)")

            auth = [f"Authorization: Bearer {TOKEN}"]
            alone = wrk(box, "/api/settings", 1, 5, auth)
            results = {}

            def run(name, *args):
                results[name] = wrk(box, *args)

            threads = [threading.Thread(target=run, args=("page", "/", 4, WRK_SECONDS)),
                       threading.Thread(target=run, args=("api", "/api/settings", 1, WRK_SECONDS - 2, auth))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            page, api = results["page"], results["api"]
            print(f"wrk GET / -t1 -c4 keep-alive ({WRK_SECONDS} s), beside wrk GET /api/settings -t1 -c1")
            print(f"  GET /               {page[0]:8.0f} req/s   errors {page[2]}   "
                  f"(target >= 300 req/s: {verdict(page[0] >= 300 and page[2] == 0)})")
            print(f"  GET /api/settings   p99 {api[1]:7.2f} ms   {api[0]:8.0f} req/s   errors {api[2]}   "
                  f"(target p99 < 10 ms: {verdict(api[1] < 10 and api[2] == 0)})")
            print(f"  GET /api/settings alone: p99 {alone[1]:.2f} ms, {alone[0]:.0f} req/s")
            after_load = status_kib(pid, "VmRSS")
            print(f"  RSS after the load  {after_load:8d} KiB   {after_load - idle:+d} KiB over idle")
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
