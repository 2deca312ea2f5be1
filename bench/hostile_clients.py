#!/usr/bin/python3
"""Hostile clients: the daemon's peak memory while one sends a chunk
header with 64 MiB of extension; then the owner's status reads while 20 LAN
hosts x 20 connections each pipeline GET / fifty times with a 4 KiB receive
buffer and never read (opened afresh every 10 s). Runs the daemon in a
router box (root).

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/hostile_clients.py

See bench/README.md for how to read the output.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_box import PORT, TOKEN, call, measure, require_root, router_box, start_daemon  # noqa: E402
from console_serving import cpu_seconds, verdict  # noqa: E402
from test_api_limits import PageFlood  # noqa: E402

SECONDS = 45
ROUND_S = 10
EXTENSION = 64 * 1024 * 1024


def long_extension(box):
    """A chunked POST whose first chunk header carries EXTENSION bytes of
    extension, sent until the daemon stops taking it."""
    s = box.connect(PORT, timeout=60)
    try:
        s.sendall(f"POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n2;".encode())
        piece, sent = b"e" * 65536, 0
        try:
            while sent < EXTENSION:
                s.sendall(piece)
                sent += len(piece)
            s.sendall(b"\r\n[]\r\n0\r\n\r\n")
        except OSError:
            pass
        reply = s.recv(4096)
    except OSError:
        reply = b""
    finally:
        s.close()
    return sent, reply.partition(b"\r\n")[0].decode(errors="replace")


def queued(box):
    """Reply bytes the kernel holds for the daemon's connections (Send-Q)."""
    out = box.run(["ss", "-tnH", "state", "established", f"( sport = :{PORT} )"]).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if len(line.split()) >= 4)


def main():
    require_root("console_flood")
    with router_box() as box:
        daemon = start_daemon(box)
        try:
            pid = box.inner_pid(daemon.proc)
            got = {}
            took, idle, peak, _ = measure(pid, lambda: got.update(r=long_extension(box)))
            sent, answer = got["r"]
            print(f"a chunk header with {EXTENSION >> 20} MiB of extension: {sent >> 10} KiB taken, "
                  f"answered \"{answer}\" ({took:.1f} s)")
            print(f"  peak RSS above idle {peak:8d} KiB   (idle {idle} KiB; target under 1024 KiB: "
                  f"{verdict(peak < 1024)})")

            flood = PageFlood(box, ROUND_S)
            cpu0 = cpu_seconds(pid)
            start = time.monotonic()
            flood.start()
            times, most_queued = [], 0
            while time.monotonic() - start < SECONDS:
                t0 = time.monotonic()
                call(box, "GET", "/api/status", timeout=120)
                times.append(time.monotonic() - t0)
                most_queued = max(most_queued, queued(box))
                time.sleep(0.5)
            flood.stop()
            cpu = cpu_seconds(pid) - cpu0
            elapsed = time.monotonic() - start
            times.sort()
            print(f"GET /api/status while 400 connections pipeline GET / x50 and never read ({elapsed:.0f} s)")
            print(f"  status reads        {len(times):8d}   slowest {times[-1]:6.2f} s   "
                  f"median {times[len(times) // 2]:6.2f} s   (target slowest < 1 s: {verdict(times[-1] < 1)})")
            print(f"  daemon CPU          {cpu / elapsed * 100:8.0f} % of one processor")
            print(f"  most reply bytes queued in the kernel   {most_queued // 1024} KiB")
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
