#!/usr/bin/python3
"""Slow readers: the console page (GET /) read at 1, 4 and 64 KiB/s by
three clients with a 4 KiB receive buffer, one client that sends the same
request and never reads, and the owner's GET /api/status every half second
meanwhile, all at once. Runs the daemon in a router box (root); the 1 KiB/s
read takes about five minutes.

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/slow_readers.py

See bench/README.md for how to read the output.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_box import PORT, call, require_root, router_box, start_daemon  # noqa: E402
from console_serving import verdict  # noqa: E402
from test_api_limits import PAGE_REQUEST, page_body, read_reply, unsent_bytes  # noqa: E402

RATES_KIB = (1, 4, 64)
LONGEST_S = 600  # a reader still going after this long is reported as such


def slow_read(box, source, rate, out):
    s = box.connect(PORT, source=source, receive_buffer=4096, timeout=120.0)
    try:
        start = time.monotonic()
        s.sendall(PAGE_REQUEST)
        reply = read_reply(s, until=start + LONGEST_S, rate=rate)
        out["took"] = time.monotonic() - start
        out["length"], body = page_body(reply) if b"\r\n\r\n" in reply else (0, b"")
        out["body"] = len(body)
    finally:
        s.close()


def never_read(box, out):
    s = box.connect(PORT, source="127.0.0.9", receive_buffer=4096, timeout=120.0)
    try:
        start = time.monotonic()
        s.sendall(PAGE_REQUEST)
        while unsent_bytes(box, s) is None and time.monotonic() - start < 10:
            time.sleep(0.05)  # until the daemon's end is listed
        while unsent_bytes(box, s) is not None and time.monotonic() - start < LONGEST_S:
            time.sleep(0.25)
        out["cut"] = time.monotonic() - start
        _, body = page_body(read_reply(s))
        out["body"] = len(body)
    finally:
        s.close()


def main():
    require_root("slow_readers")
    with router_box() as box:
        daemon = start_daemon(box)
        try:
            page = len(box.http(PORT, "GET", "/").body)
            results = {rate: {} for rate in RATES_KIB}
            stalled = {}
            threads = [threading.Thread(target=slow_read, args=(box, f"127.0.0.{2 + i}", rate * 1024,
                                                                results[rate]))
                       for i, rate in enumerate(RATES_KIB)]
            threads.append(threading.Thread(target=never_read, args=(box, stalled)))
            for t in threads:
                t.start()
            times = []
            while any(t.is_alive() for t in threads):
                t0 = time.monotonic()
                call(box, "GET", "/api/status", timeout=120)
                times.append(time.monotonic() - t0)
                time.sleep(0.5)
            for t in threads:
                t.join()
            print(f"GET / ({page} bytes) read by clients with a 4 KiB receive buffer")
            for rate in RATES_KIB:
                r = results[rate]
                whole = r.get("body") == page
                print(f"  {rate:3d} KiB/s   {r.get('took', 0):7.1f} s   {r.get('body', 0):8d} bytes   "
                      f"(target the whole page: {verdict(whole)})")
            print(f"  never reads: its connection cut after {stalled.get('cut', 0):.1f} s, "
                  f"{stalled.get('body', 0)} bytes sent (target cut about 60 s after it stalled)")
            times.sort()
            print(f"GET /api/status meanwhile: {len(times)} reads, slowest {times[-1]:.2f} s, "
                  f"median {times[len(times) // 2]:.3f} s (target slowest < 1 s: {verdict(times[-1] < 1)})")
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
