#!/usr/bin/python3
"""Memory of a subscription whose YAML aliases would expand far past its
size, in the router box: the daemon's peak RSS (VmHWM) above its idle RSS
on POST /api/settings (proxy on) and the routes that read the subscription
after it, with the document stored as the legacy subscription file (the
one way it reaches the daemon now that a fetch refuses it). Also a document
at the edge of the copy budget. See bench/README.md.

Run as root after building (`build/zarn-helper`; ZARN_HELPER_BIN for
another build):
    /usr/bin/python3 bench/yaml_alias_memory.py
"""
import json
import time

from bench_box import PORT, TOKEN, require_root, reset_peak, router_box, start_daemon, status_kib
from fakes.core import FakeCore
from test_yaml_aliases import alias_document

TARGET_MIB = 16
CONFIG = "/etc/zarn-helper"
SETTINGS = {"proxy_enabled": True, "autostart": False}
ROUTES = [
    ("POST /api/settings (proxy on)", "POST", "/api/settings", SETTINGS),
    ("GET /api/nodes", "GET", "/api/nodes", None),
    ("GET /api/proxy-groups", "GET", "/api/proxy-groups", None),
    ("POST /api/nodes (one node)", "POST", "/api/nodes",
     b'[{"name": "m1", "type": "ss", "server": "m.example", "password": "p"}]'),
    ("POST /api/settings again", "POST", "/api/settings", SETTINGS),
]


HARMLESS = ("proxies:\n  - {name: h1, type: ss, server: h.example, port: 443, cipher: aes-128-gcm, password: p}\n"
            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [h1]}\nrules:\n  - MATCH,Proxy\n")


def budget_edge_document(nodes=3200, aliases=1000):
    """About 280 KiB whose anchors and aliases copy nearly the most any
    document may (4 MiB reckoned): one 4,000-byte text aliased 1,000 times
    inside a node, where the node list keeps it."""
    lines = ["mixed-port: 7890", "x-long: &x " + "y" * 4000, "proxies:",
             "  - {name: n0, type: ss, server: s0.example, port: 443, cipher: aes-128-gcm, password: p, "
             "plugin-opts: {a: [" + ", ".join(["*x"] * aliases) + "]}}"]
    lines += [f"  - {{name: n{i}, type: ss, server: s{i}.example, port: 443, cipher: aes-128-gcm, password: p}}"
              for i in range(1, nodes)]
    lines += ["proxy-groups:", "  - {name: Proxy, type: select, proxies: [n0]}", "rules:", "  - MATCH,Proxy"]
    return "\n".join(lines) + "\n"


def call(box, method, path, body):
    r = box.http(PORT, method, path, headers={"X-API-Token": TOKEN}, body=body, timeout=600)
    return r.status, r.text[:160]


def run(document):
    """[(route, status, text, peak above idle KiB)], the sequence's peak and
    what is kept after it, above the idle RSS before it."""
    with router_box() as box:
        daemon = None
        try:
            FakeCore(box, f"{CONFIG}/core/mihomo")
            box.write_text(f"{CONFIG}/subscription.yaml", HARMLESS)
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)
            # Every route once on a harmless subscription, so lane threads
            # and their arenas are part of the idle figure; then the
            # document takes its place as the only subscription there is.
            for _, method, path, body in ROUTES:
                call(box, method, path, dict(SETTINGS, proxy_enabled=False) if path == "/api/settings" else body)
            box.run(["rm", "-f", f"{CONFIG}/subscribe.enc"], check=True)
            box.write_text(f"{CONFIG}/subscription.yaml", document)
            time.sleep(0.5)
            idle = status_kib(pid, "VmRSS")
            rows = []
            whole = 0
            for name, method, path, body in ROUTES:
                reset_peak(pid)
                status, text = call(box, method, path, body)
                peak = status_kib(pid, "VmHWM") - idle
                whole = max(whole, peak)
                rows.append((name, status, text, peak))
            time.sleep(0.5)
            return idle, rows, whole, status_kib(pid, "VmRSS") - idle
        finally:
            if daemon is not None:
                daemon.stop()


def report(title, document):
    idle, rows, whole, kept = run(document)
    print(f"{title}: {len(document.encode())} bytes, idle RSS {idle / 1024:.2f} MiB")
    print(f"  {'route':34}{'status':>7}{'peak above idle':>18}  reply")
    for name, status, text, peak in rows:
        print(f"  {name:34}{status:>7}{peak / 1024:14.2f} MiB  {text[:70]}")
    verdict = "ok" if whole <= TARGET_MIB * 1024 else "OVER"
    print(f"  highest peak {whole / 1024:.2f} MiB above idle ({verdict}, target <= {TARGET_MIB} MiB); "
          f"kept after the routes {kept / 1024:.2f} MiB")
    return {"bytes": len(document.encode()), "idle_kib": idle, "highest_peak_kib": whole, "kept_kib": kept,
            "routes": {name: {"status": status, "peak_above_idle_kib": peak} for name, status, _, peak in rows}}


def main():
    require_root("yaml_alias_memory")
    figures = {"aliases": report("six levels of aliases on two nodes", alias_document()),
               "edge": report("at the edge of the copy budget", budget_edge_document())}
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
