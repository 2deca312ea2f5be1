#!/usr/bin/python3
"""Memory of the routes that read the core's table of nodes, in the router
box: 20,000 imported nodes whose delay histories are full (10 tests, and 10
under "extra", as the core shows them after a while), so GET /proxies is a
reply of some 30 MiB. The daemon's peak RSS (VmHWM) above its idle RSS for
GET /api/nodes/meta, GET /api/proxy-groups and the delay test of every
node (POST /api/nodes/ping with an empty body). See bench/README.md.

Run as root after building (`build/zarn-helper`; ZARN_HELPER_BIN for
another build):
    /usr/bin/python3 bench/controller_reply_memory.py [--nodes 20000]
"""
import argparse
import json

from bench_box import MiB, PORT, TOKEN, call, measure, require_root, router_box, start_daemon
from core_helpers import SUBSCRIPTION
from fakes.core import FakeCore
from test_large_controller_reply import node_list

TARGET_MIB = 32
CONFIG = "/etc/zarn-helper"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=20000)
    args = parser.parse_args()
    require_root("controller_reply_memory")
    with router_box() as box:
        daemon = None
        try:
            core = FakeCore(box, f"{CONFIG}/core/mihomo")
            core.control(history=10)
            box.write_text(f"{CONFIG}/subscription.yaml", SUBSCRIPTION)
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)
            call(box, "POST", "/api/settings", {"proxy_enabled": True, "autostart": False})
            call(box, "POST", "/api/nodes", node_list(args.nodes))
            secret = box.read_text(f"{CONFIG}/.controller_secret").strip()
            reply = box.http(9097, "GET", "/proxies", headers={"Authorization": f"Bearer {secret}"}, timeout=120)
            size = len(reply.body)
            # Warm the local lane on a route that reads no table.
            if box.http(PORT, "POST", "/api/nodes", headers={"X-API-Token": TOKEN}, body=b"{").status != 400:
                raise RuntimeError("a broken node list was not refused")
            rows = []
            got = {}

            def meta():
                got["meta"] = len([n for n in call(box, "GET", "/api/nodes/meta").json() if n.startswith("HK ")])

            def groups():
                rows_ = call(box, "GET", "/api/proxy-groups").json()
                got["groups"] = max(len(g["all"]) for g in rows_)

            def ping():
                got["ping"] = len([d for n, d in call(box, "POST", "/api/nodes/ping", b"", timeout=900).json().items()
                                   if n.startswith("HK ") and d > 0])

            for name, work in [("GET /api/nodes/meta", meta), ("GET /api/proxy-groups", groups),
                               ("POST /api/nodes/ping (all nodes)", ping)]:
                rows.append((name, *measure(pid, work)))
            if got["meta"] != args.nodes or got["ping"] != args.nodes or got["groups"] < args.nodes:
                raise RuntimeError(f"not every node came through: {got}")
            print(f"{args.nodes} nodes with full delay histories: GET /proxies is {size / MiB:.1f} MiB")
            print(f"{'':34}{'time':>8}{'idle RSS':>12}{'peak above idle':>18}{'kept after':>13}")
            for name, t, idle, peak, kept in rows:
                verdict = "ok" if peak <= TARGET_MIB * 1024 else "OVER"
                print(f"{name:34}{t:7.2f}s{idle / 1024:9.2f} MiB{peak / 1024:11.2f} MiB {verdict:4}"
                      f"{kept / 1024:9.2f} MiB")
            print(f"(target: peak <= {TARGET_MIB} MiB above idle)")
            print(json.dumps({"reply_bytes": size, **{name: {"seconds": t, "idle_kib": idle, "peak_above_idle_kib": peak,
                                                             "kept_kib": kept} for name, t, idle, peak, kept in rows}}))
        finally:
            if daemon is not None:
                daemon.stop()


if __name__ == "__main__":
    main()
