#!/usr/bin/python3
"""Core install in the router box: peak memory of a download+unpack and its
wall time next to `curl | gunzip` of the same address. See bench/README.md.

Run as root after building (`build/zarn-helper`, `build/core_launcher`):
    /usr/bin/python3 bench/core_install.py [--runs 5] [--megabytes 30]
"""
import argparse
import json
import os
import random
import statistics
import time

from bench_box import MiB, PORT, TOKEN, require_root, reset_peak, router_box, start_daemon, status_kib
from box.daemon import daemon_binary
from fakes.codehost import MIRROR_HOSTS, CodeHost

MIRROR = f"https://{MIRROR_HOSTS[0]}/"
ASSET_URL = ("https://github.com/MetaCubeX/mihomo/releases/download/v1.19.40/"
             "mihomo-linux-amd64-compatible-v1.19.40.gz")


def launcher():
    path = os.environ.get("ZARN_CORE_LAUNCHER") or os.path.join(
        os.path.dirname(daemon_binary()), "core_launcher")
    with open(path, "rb") as f:
        return f.read()


def core_bytes(megabytes):
    """A runnable stand-in core of MEGABYTES that gzip shrinks to about 40 %."""
    rng = random.Random(7)
    size = megabytes * MiB
    body = b"".join(rng.randbytes(4096) + b"\0" * 6144 for _ in range(size // 10240 + 1))[:size]
    return launcher() + body


def api(box, method, path, body=None):
    r = box.http(PORT, method, path, headers={"X-API-Token": TOKEN}, body=body, timeout=300)
    if r.status != 200:
        raise RuntimeError(f"{method} {path}: {r.status} {r.text}")
    return r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--megabytes", type=int, default=30)
    args = parser.parse_args()
    require_root("core_install")
    with router_box() as box:
        daemon = None
        try:
            host = CodeHost(box)
            core = core_bytes(args.megabytes)
            host.publish(core)
            archive = len(host.archive())
            daemon = start_daemon(box)
            time.sleep(0.5)
            pid = box.inner_pid(daemon.proc)

            cold = status_kib(pid, "VmRSS")
            api(box, "GET", "/api/core/check-update")
            time.sleep(0.2)
            idle = status_kib(pid, "VmRSS")
            reset_peak(pid)
            api(box, "POST", "/api/core/install", {"mirror": MIRROR, "force": True})
            peak = status_kib(pid, "VmHWM")
            # The latency test of an automatic install: nine TLS requests at once.
            reset_peak(pid)
            base = status_kib(pid, "VmRSS")
            api(box, "POST", "/api/core/mirrors/ping")
            ping_peak = status_kib(pid, "VmHWM") - base

            ours, theirs = [], []
            url = MIRROR + ASSET_URL
            for _ in range(args.runs):
                start = time.monotonic()
                api(box, "POST", "/api/core/install", {"mirror": MIRROR, "force": True})
                ours.append(time.monotonic() - start)
                start = time.monotonic()
                r = box.run(["sh", "-c", f"curl -sSf '{url}' | gunzip > /tmp/core.bench && sync /tmp/core.bench"],
                            timeout=300)
                theirs.append(time.monotonic() - start)
                if r.returncode != 0:
                    raise RuntimeError(f"curl | gunzip failed: {r.stderr}")

            # The install ends with the update check of the route (a lookup and
            # one run of the new core's "-v"); shown apart, since it is no
            # download work and the stand-in core is a Python program.
            checks = []
            for _ in range(args.runs):
                start = time.monotonic()
                api(box, "GET", "/api/core/check-update?mirror=" + MIRROR)
                checks.append(time.monotonic() - start)

            ratio = statistics.median(ours) / statistics.median(theirs)
            extra = (peak - idle) / 1024
            print(f"core: {len(core) / MiB:.1f} MiB, archive {archive / MiB:.1f} MiB, one fake mirror, force true")
            print(f"idle RSS before any request     {cold / 1024:7.2f} MiB")
            print(f"idle RSS after one check-update {idle / 1024:7.2f} MiB   (cold first-TLS cost "
                  f"{(idle - cold) / 1024:+.2f} MiB)")
            print(f"peak RSS during the install     {peak / 1024:7.2f} MiB   (+{extra:.2f} MiB; target "
                  f"<= 2 MiB: {'ok' if extra <= 2 else 'OVER'})")
            print(f"peak RSS during a mirror ping   +{ping_peak / 1024:.2f} MiB over {base / 1024:.2f} MiB "
                  f"(nine requests at once; not a target)")
            print(f"install wall time, median of {args.runs}  {statistics.median(ours):7.3f} s   "
                  f"({', '.join(f'{t:.2f}' for t in ours)})")
            print(f"curl | gunzip, median of {args.runs}      {statistics.median(theirs):7.3f} s   "
                  f"({', '.join(f'{t:.2f}' for t in theirs)})")
            print(f"ratio                           {ratio:7.2f} x   (target <= 1.2: "
                  f"{'ok' if ratio <= 1.2 else 'OVER'})")
            check = statistics.median(checks)
            print(f"  of which the closing update check ~{check:.3f} s; without it "
                  f"{(statistics.median(ours) - check) / statistics.median(theirs):.2f} x")
            print(json.dumps({"idle_cold_kib": cold, "idle_kib": idle, "peak_kib": peak, "ping_peak_extra_kib": ping_peak,
                              "install_s": ours, "curl_gunzip_s": theirs, "ratio": ratio, "check_update_s": checks}))
        finally:
            if daemon is not None:
                daemon.stop()


if __name__ == "__main__":
    main()
