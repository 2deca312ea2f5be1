#!/usr/bin/python3
"""Memory of the node routes in the router box: the daemon's peak RSS
(VmHWM) while it imports 20,000 realistic nodes (POST /api/nodes) and while
it lists them (GET /api/nodes), and what it keeps afterwards, each above its
idle RSS. See bench/README.md.

Run as root after building (`build/zarn-helper`):
    /usr/bin/python3 bench/nodes_memory.py [--nodes 20000] [--store-nodes 5000]
"""
import argparse
import json

from bench_box import MiB, PORT, TOKEN, call, measure, require_root, router_box, start_daemon

TARGET_MIB = 32
BODY_CAP = 2 * MiB


def subscription(nodes, groups=20, rules=2000):
    """A panel's subscription: NODES flow-style nodes shared out over GROUPS
    groups, RULES rules naming the groups and a catch-all."""
    lines = ["mixed-port: 7890", "mode: rule", "proxies:"]
    for i in range(nodes):
        lines.append(f"  - {{name: '旧节点 {i}', type: vmess, server: v{i}.example.com, port: 443, "
                     f"uuid: 00000000-0000-0000-0000-000000000000, alterId: 0, cipher: auto, "
                     f"network: ws, ws-opts: {{path: /p{i}}}}}")
    lines.append("proxy-groups:")
    for g in range(groups):
        lines += [f"  - name: 分组 {g}", "    type: select", "    proxies:"]
        lines += [f"      - 旧节点 {i}" for i in range(g, nodes, groups)]
    lines.append("rules:")
    lines += [f"  - DOMAIN-SUFFIX,site{r}.example.com,分组 {r % groups}" for r in range(rules)]
    lines.append("  - MATCH,分组 0")
    return "\n".join(lines) + "\n"


def node_list(count):
    """COUNT trojan nodes as a panel exports them: name, type, server, port
    and password (about 95 bytes each, so 20,000 fit the 2 MiB body cap)."""
    return json.dumps([{"name": f"HK {i:05d}", "type": "trojan", "server": f"t{i}.example.com",
                        "port": 443, "password": f"pw{i:05d}"}
                       for i in range(count)], separators=(",", ":")).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--store-nodes", type=int, default=5000)
    args = parser.parse_args()
    require_root("nodes_memory")
    body = node_list(args.nodes)
    if len(body) > BODY_CAP:
        raise SystemExit(f"the node list is {len(body)} bytes, over the {BODY_CAP}-byte body cap")
    with router_box() as box:
        daemon = None
        try:
            box.write_text("/etc/zarn-helper/subscription.yaml", subscription(args.store_nodes))
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)
            # Warm up both lanes (a refused body leaves the store alone), so
            # their threads and arenas are part of the idle figure.
            if box.http(PORT, "POST", "/api/nodes", headers={"X-API-Token": TOKEN}, body=b"{").status != 400:
                raise RuntimeError("a broken node list was not refused")
            call(box, "GET", "/api/nodes")
            rows = []
            t, idle, peak, kept = measure(pid, lambda: call(box, "POST", "/api/nodes", body))
            rows.append(("POST /api/nodes (import)", t, idle, peak, kept))
            count = []
            t, idle, peak, kept = measure(
                pid, lambda: count.append(len(call(box, "GET", "/api/nodes").json())))
            if count != [args.nodes]:
                raise RuntimeError(f"the list holds {count} nodes, not {args.nodes}")
            rows.append(("GET /api/nodes (list)", t, idle, peak, kept))
            print(f"{args.nodes} nodes posted ({len(body) / MiB:.2f} MiB body) into a stored subscription "
                  f"of {args.store_nodes} nodes, 20 groups, 2,000 rules")
            print(f"{'':28}{'time':>8}{'idle RSS':>12}{'peak above idle':>18}{'kept after':>13}")
            for name, t, idle, peak, kept in rows:
                verdict = "ok" if peak <= TARGET_MIB * 1024 else "OVER"
                print(f"{name:28}{t:7.2f}s{idle / 1024:9.2f} MiB{peak / 1024:11.2f} MiB {verdict:4}"
                      f"{kept / 1024:9.2f} MiB")
            print(f"(target: peak <= {TARGET_MIB} MiB above idle; what is kept after the reply shows "
                  f"that freed memory went back to the system)")
            print(json.dumps({name: {"seconds": t, "idle_kib": idle, "peak_above_idle_kib": peak,
                                     "kept_kib": kept} for name, t, idle, peak, kept in rows}))
        finally:
            if daemon is not None:
                daemon.stop()


if __name__ == "__main__":
    main()
