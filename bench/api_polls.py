#!/usr/bin/env python3
"""Latency of the console's polls: GET /api/status, /api/metrics and
/api/core/progress, as CONSOLES browser tabs would send them (each tab one
keep-alive connection, the three polls one after another, then a pause).
Prints one row per route: requests, answers other than 200, p50, p99, max.

Usage: api_polls.py PORT TOKEN [SECONDS] [CONSOLES]
Used by bench/api_throughput.sh while the outside lane is full; see
bench/README.md.
"""
import http.client
import sys
import threading
import time

ROUTES = ["/api/status", "/api/metrics", "/api/core/progress"]
PAUSE = 0.1  # seconds between two rounds of one console


def console(port, token, until, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + token}
    while time.monotonic() < until:
        for route in ROUTES:
            start = time.monotonic()
            try:
                conn.request("GET", route, headers=headers)
                reply = conn.getresponse()
                reply.read()
                status = reply.status
                if reply.getheader("Connection", "").lower() == "close":
                    conn.close()
            except OSError:
                status = 0
                conn.close()
            out[route].append((time.monotonic() - start, status))
        time.sleep(PAUSE)
    conn.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p / 100 * len(sorted_values)))]


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    consoles = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    until = time.monotonic() + seconds
    results = [{route: [] for route in ROUTES} for _ in range(consoles)]
    threads = [threading.Thread(target=console, args=(port, token, until, r)) for r in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for route in ROUTES:
        samples = [s for r in results for s in r[route]]
        times = sorted(t * 1000 for t, _ in samples)
        bad = sum(1 for _, status in samples if status != 200)
        print(f"{route} {len(samples)} {bad} {percentile(times, 50):.2f} {percentile(times, 99):.2f} "
              f"{times[-1] if times else float('nan'):.2f}")


if __name__ == "__main__":
    main()
