#!/usr/bin/python3
"""Keyed writes (Idempotency-Key) in the router box: the worst-case memory of
the daemon's store of outcomes (every key held, each with a body at the
cap, keys at their longest, long targets), and what the key check costs a
request next to the same request without a key. See bench/README.md.

Run as root after building (`build/zarn-helper`):
    /usr/bin/python3 bench/keyed_writes.py [--seconds 5] [--rounds 3]
"""
import argparse
import json
import re
import statistics
import time

from bench_box import MiB, PORT, TOKEN, require_root, router_box, start_daemon, status_kib

KEYS = 128            # the store's keys (web/outcomes.hpp)
BODY_CAP = 16 * 1024  # a stored body's cap
KEY_LENGTH = 64
TARGET_PAD = 8 * 1024  # the query that makes each target long (targets are not kept)
CPU_RATIO_TARGET = 1.2  # daemon CPU per request, keyed over plain


def anonymous_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise KeyError("Anonymous")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def ping_names_for(size):
    """Node names whose delay-test reply ({"name":-1,...} with no core
    running) is exactly SIZE bytes."""
    names = [f"node-{i:04d}-" + "n" * 60 for i in range(size // 75)]

    def reply_length(ns):
        return len(json.dumps({n: -1 for n in sorted(ns)}, separators=(",", ":")))

    while reply_length(names) > size:
        names.pop()
    names[-1] += "z" * (size - reply_length(names))
    assert reply_length(names) == size
    return names


def post(box, path, body, key=None):
    headers = {"X-API-Token": TOKEN}
    if key:
        headers["Idempotency-Key"] = key
    r = box.http(PORT, "POST", path, headers=headers, body=body, timeout=300)
    if r.status != 200:
        raise RuntimeError(f"POST {path[:60]}: {r.status} {r.text[:200]}")
    return r


def memory(box, pid):
    """The store filled once and then again (every entry replaced)."""
    names = ping_names_for(BODY_CAP)
    body = {"names": names}
    # Warm up: the lane, curl and the allocator as a keyed request uses them.
    for _ in range(3):
        post(box, "/api/nodes/ping", body)
    time.sleep(0.5)
    rows = [("before", status_kib(pid, "VmRSS"), anonymous_kib(pid))]
    for round_ in ("first", "second"):
        for i in range(KEYS):
            key = f"{round_}-{i:04d}-".ljust(KEY_LENGTH, "k")
            target = f"/api/nodes/ping?pad={'p' * TARGET_PAD}&n={i}"
            r = post(box, target, body, key)
            if len(r.body) != BODY_CAP:
                raise RuntimeError(f"a reply of {len(r.body)} bytes, not {BODY_CAP}")
        time.sleep(0.5)
        rows.append((f"{KEYS} keys held ({round_} fill)", status_kib(pid, "VmRSS"), anonymous_kib(pid)))
    check = box.http(PORT, "GET", "/api/outcome",
                     headers={"X-API-Token": TOKEN, "Idempotency-Key": f"second-{KEYS - 1:04d}-".ljust(64, "k")})
    if check.json().get("body_kept") is not True:
        raise RuntimeError(f"the last key's body was not kept: {check.text[:200]}")
    return rows


WRK_SCRIPT = """
wrk.method = "POST"
wrk.body = '{"filename":"geosite.dat"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-API-Token"] = "%(token)s"
local keyed = %(keyed)s
local n = 0
request = function()
  if keyed then
    n = n + 1
    wrk.headers["Idempotency-Key"] = string.format("%(prefix)s-%%d", n)
  end
  return wrk.format()
end
"""


def wrk_round(box, pid, keyed, prefix, seconds):
    """(requests a second, daemon CPU microseconds per request) of one run."""
    box.write_text("/tmp/keyed.lua", WRK_SCRIPT % {"token": TOKEN, "keyed": "true" if keyed else "false",
                                                   "prefix": prefix})
    ticks = cpu_ticks(pid)
    r = box.run(["wrk", "-t1", "-c16", f"-d{seconds}s", "-s", "/tmp/keyed.lua",
                 f"http://127.0.0.1:{PORT}/api/geo/delete"], timeout=seconds + 120)
    used = cpu_ticks(pid) - ticks
    out = r.stdout
    if "Non-2xx" in out or r.returncode != 0:
        raise RuntimeError(f"wrk: {out}{r.stderr}")
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return rate, used / 100 * 1e6 / requests  # USER_HZ is 100 on Linux


def cost(box, pid, args):
    results = {False: [], True: []}
    for i in range(args.rounds):
        for keyed in (False, True):
            results[keyed].append(wrk_round(box, pid, keyed, f"r{i}", args.seconds))
    return {keyed: (statistics.median(r for r, _ in rows), statistics.median(c for _, c in rows))
            for keyed, rows in results.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    require_root("keyed_writes")
    with router_box() as box:
        daemon = None
        try:
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)
            rows = memory(box, pid)
            costs = cost(box, pid, args)
        finally:
            if daemon is not None:
                daemon.stop()
    _, rss0, anon0 = rows[0]
    print(f"store of outcomes: {KEYS} keys of {KEY_LENGTH} bytes, bodies of {BODY_CAP} bytes "
          f"(the cap), targets of {TARGET_PAD / 1024:.0f} KiB")
    print(f"{'':32}{'RSS':>12}{'Anonymous':>12}{'above before':>16}")
    for name, rss, anon in rows:
        print(f"{name:32}{rss / 1024:8.2f} MiB{anon / 1024:8.2f} MiB{(anon - anon0) / 1024:12.2f} MiB")
    print(f"(bodies alone: {KEYS * BODY_CAP / MiB:.2f} MiB)")
    plain_rate, plain_cpu = costs[False]
    keyed_rate, keyed_cpu = costs[True]
    print(f"POST /api/geo/delete (a missing file), wrk -t1 -c16, median of {args.rounds} runs of {args.seconds}s")
    print(f"  without a key   {plain_rate:9.0f} req/s   daemon CPU {plain_cpu:7.1f} us/request")
    print(f"  a new key each  {keyed_rate:9.0f} req/s   daemon CPU {keyed_cpu:7.1f} us/request")
    ratio = keyed_cpu / plain_cpu
    print(f"  keyed / plain: CPU per request {ratio:.2f} (target <= {CPU_RATIO_TARGET}: "
          f"{'ok' if ratio <= CPU_RATIO_TARGET else 'OVER'}), req/s {keyed_rate / plain_rate:.2f}")
    print(json.dumps({"memory": [{"name": n, "rss_kib": r, "anonymous_kib": a} for n, r, a in rows],
                      "cost": {"plain": {"rate": plain_rate, "cpu_us": plain_cpu},
                               "keyed": {"rate": keyed_rate, "cpu_us": keyed_cpu}}}))


if __name__ == "__main__":
    main()
