#!/usr/bin/python3
"""Geo-data download in the router box: peak memory of a 60 MiB download
(streamed to a temp file, never held whole) and its time per MiB next to
`curl -o` from the same fake source. See bench/README.md.

Run as root after building (`build/zarn-helper`):
    /usr/bin/python3 bench/geo_download.py [--runs 5] [--megabytes 60]
"""
import argparse
import json
import os
import statistics
import time

from bench_box import MiB, PORT, TOKEN, require_root, reset_peak, router_box, start_daemon, status_kib
from fakes.geodata import CDN_HOST, GeoSource

URL = f"https://{CDN_HOST}/gh/MetaCubeX/meta-rules-dat@release/geoip.dat"


def update(box, files=("geoip.dat",)):
    r = box.http(PORT, "POST", "/api/geo/update", headers={"X-API-Token": TOKEN},
                 body={"files": list(files)}, timeout=300)
    if r.status != 200 or f"成功更新 {len(files)} " not in r.text:
        raise RuntimeError(f"geo update: {r.status} {r.text}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--megabytes", type=int, default=60)
    args = parser.parse_args()
    require_root("geo_download")
    with router_box() as box:
        daemon = None
        try:
            size = args.megabytes * MiB
            GeoSource(box).control({"geoip.dat": {"size": size}})
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)

            # One small download first, so the TLS set-up's one-off cost is in
            # the idle figure, as it is on a router that has fetched anything.
            GeoSource(box).control({"geoip.dat": {"size": 4096}})
            update(box)
            GeoSource(box).control({"geoip.dat": {"size": size}})
            time.sleep(0.3)
            idle = status_kib(pid, "VmRSS")
            reset_peak(pid)
            update(box)
            peak = status_kib(pid, "VmHWM")
            if os.path.getsize(box.path("/etc/zarn-helper/geoip.dat")) != size:
                raise RuntimeError("the downloaded file has the wrong size")

            ours, theirs = [], []
            for _ in range(args.runs):
                start = time.monotonic()
                update(box)
                ours.append(time.monotonic() - start)
                start = time.monotonic()
                r = box.run(["sh", "-c", f"curl -sSf -o /etc/zarn-helper/curl.dat '{URL}' && "
                                         "sync /etc/zarn-helper/curl.dat"], timeout=300)
                theirs.append(time.monotonic() - start)
                if r.returncode != 0:
                    raise RuntimeError(f"curl failed: {r.stderr}")

            # Every update request ends with the UCI refresh (eight uci runs; the
            # box's uci is a Python program): timed apart with an empty
            # selection, and taken out of the download figure.
            ucis = []
            for _ in range(args.runs):
                start = time.monotonic()
                update(box, files=())
                ucis.append(time.monotonic() - start)
            uci = statistics.median(ucis)

            per_mib_ours = (statistics.median(ours) - uci) / args.megabytes
            per_mib_curl = statistics.median(theirs) / args.megabytes
            ratio = per_mib_ours / per_mib_curl
            extra = (peak - idle) / 1024
            print(f"geoip.dat: {args.megabytes} MiB from the fake CDN, one row per request")
            print(f"idle RSS                        {idle / 1024:7.2f} MiB")
            print(f"peak RSS during the download    {peak / 1024:7.2f} MiB   (+{extra:.2f} MiB; target "
                  f"<= 1 MiB: {'ok' if extra <= 1 else 'OVER'})")
            print(f"update request, median of {args.runs}    {statistics.median(ours):7.3f} s   "
                  f"({', '.join(f'{t:.2f}' for t in ours)})")
            print(f"  of which the UCI refresh     ~{uci:7.3f} s   (empty selection, median of {args.runs})")
            print(f"daemon download per MiB        {per_mib_ours * 1000:7.2f} ms")
            print(f"curl -o per MiB, median of {args.runs}   {per_mib_curl * 1000:7.2f} ms   "
                  f"({', '.join(f'{t:.2f}' for t in theirs)} s)")
            print(f"ratio                           {ratio:7.2f} x   (target <= 1.5: "
                  f"{'ok' if ratio <= 1.5 else 'OVER'})")
            print(json.dumps({"idle_kib": idle, "peak_kib": peak, "daemon_s": ours, "uci_s": ucis,
                              "curl_s": theirs, "ratio": ratio}))
        finally:
            if daemon is not None:
                daemon.stop()


if __name__ == "__main__":
    main()
