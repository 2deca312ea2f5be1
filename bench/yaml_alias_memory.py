#!/usr/bin/python3
"""Memory of subscriptions that use YAML anchors and aliases, in the router
box: the daemon's peak RSS (VmHWM) above its idle RSS.

1. The ordinary case: 20,000 vmess nodes each written {<<: *vm, …} over one
   six-key template (6.5 MiB) beside the same nodes written out plainly
   (7.7 MiB), each in a box of its own: peaks at the subscription fetch,
   POST /api/settings (proxy on: regeneration into the store, then a start
   the fake core fails at once) and a node import. Target: the anchored
   document's peaks within 10 % of its plain twin's.
2. The 632-byte "billion laughs" document of tests/e2e/test_yaml_aliases.py
   as the legacy subscription file (the one way it reaches the daemon now
   that a fetch refuses it): every route that reads it. Target: 16 MiB.
3. 4 MB of alias copies inside one node of a 280 KiB document, read the
   same way.
4. Anchors: documents that anchor many values, most without any alias
   (700,000 anchored scalars; 20,000 nodes each anchored; 14,000 nodes
   anchored inside an anchored list; and 387,000 anchored scalars each
   aliased once), each beside its plain twin and the costliest plain
   document of its own length (a list of one-letter scalars), each in a
   box of its own: peaks and what stays after the fetch, the group list,
   the settings save and the import. Target: no higher than the costliest
   plain document on every step, and nothing kept after it.
See bench/README.md.

Run as root after building (`build/zarn-helper`; ZARN_HELPER_BIN for
another build):
    /usr/bin/python3 bench/yaml_alias_memory.py [--only twins|laughs|anchors]
"""
import argparse
import json
import time

from bench_box import PORT, TOKEN, call, measure, require_root, reset_peak, router_box, start_daemon, status_kib
from fakes.core import FakeCore
from fakes.panel import PanelControl
from test_panel_account import install_values, signed_in_state
from test_yaml_aliases import (alias_document, anchored_nodes, anchored_scalars, one_letter_list, shared_anchors,
                               vmess_subscription)

TARGET_MIB = 16
TWIN_TARGET = 0.10
EXPECTED = {"fetch": 200, "settings": 500, "import": 200}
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
IMPORT = json.dumps([{"name": f"HK {i:03d}", "type": "trojan", "server": f"t{i}.example.com", "port": 443,
                      "password": f"pw{i:03d}"} for i in range(100)]).encode()


HARMLESS = ("proxies:\n  - {name: h1, type: ss, server: h.example, port: 443, cipher: aes-128-gcm, password: p}\n"
            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [h1]}\nrules:\n  - MATCH,Proxy\n")


def copies_in_a_node_document(nodes=3200, aliases=1000):
    """About 280 KiB whose aliases copy some 4 MB: one 4,000-byte text
    aliased 1,000 times inside a node, where the node list keeps it."""
    lines = ["mixed-port: 7890", "x-long: &x " + "y" * 4000, "proxies:",
             "  - {name: n0, type: ss, server: s0.example, port: 443, cipher: aes-128-gcm, password: p, "
             "plugin-opts: {a: [" + ", ".join(["*x"] * aliases) + "]}}"]
    lines += [f"  - {{name: n{i}, type: ss, server: s{i}.example, port: 443, cipher: aes-128-gcm, password: p}}"
              for i in range(1, nodes)]
    lines += ["proxy-groups:", "  - {name: Proxy, type: select, proxies: [n0]}", "rules:", "  - MATCH,Proxy"]
    return "\n".join(lines) + "\n"


def ask(box, method, path, body):
    r = box.http(PORT, method, path, headers={"X-API-Token": TOKEN}, body=body, timeout=600)
    return r.status, r.text[:160]


def path_figures(document, groups=False):
    """{step: (status and reply, seconds, idle KiB, peak above idle KiB,
    kept above idle KiB)} of a fetch, a settings save with the proxy on and
    an import of DOCUMENT (with GROUPS, a group list after the fetch, the
    core stopped, so it is read from the store)."""
    with router_box() as box:
        daemon = None
        try:
            core = FakeCore(box, f"{CONFIG}/core/mihomo")
            install_values(box)
            panel = PanelControl(box).set(**signed_in_state(), lines={"sub.test": shared_anchors()})
            daemon = start_daemon(box)
            pid = box.inner_pid(daemon.proc)
            call(box, "POST", "/api/auth/login", {"email": "me@x.test", "password": "p", "api_url": "panel-a.test"},
                 timeout=60)
            # Every route once on a small subscription, so lane threads and
            # their arenas are part of the idle figure.
            core.control(fail="start")
            call(box, "POST", "/api/subscribe/fetch", b"")
            ask(box, "POST", "/api/settings", SETTINGS)
            call(box, "POST", "/api/nodes", IMPORT)
            if groups:
                ask(box, "GET", "/api/proxy-groups", None)
            panel.set(lines={"sub.test": document})
            steps = {}
            plan = [("fetch", "POST", "/api/subscribe/fetch", b"")]
            if groups:
                plan.append(("groups", "GET", "/api/proxy-groups", None))
            plan += [("settings", "POST", "/api/settings", SETTINGS), ("import", "POST", "/api/nodes", IMPORT)]
            for name, method, path, body in plan:
                answer = []
                took, idle, peak, kept = measure(pid, lambda: answer.append(ask(box, method, path, body)))
                steps[name] = (answer[0], took, idle, peak, kept)
            return steps
        finally:
            if daemon is not None:
                daemon.stop()


def twin_peaks(document):
    return {step: figures[:4] for step, figures in path_figures(document).items()}


def report_twins():
    anchored, plain = vmess_subscription(), vmess_subscription(anchored=False)
    rows = {"anchored": twin_peaks(anchored), "plain": twin_peaks(plain)}
    length = len(anchored.encode()) / len(plain.encode())
    print(f"20,000 vmess nodes: anchored {len(anchored.encode()) / 2**20:.2f} MiB, "
          f"written out {len(plain.encode()) / 2**20:.2f} MiB (length ratio {length:.3f})")
    print(f"  {'step':10}{'anchored peak':>16}{'plain peak':>14}{'ratio':>8}{'per text MiB':>14}  verdict  "
          f"replies")
    figures = {}
    for step in ("fetch", "settings", "import"):
        a, p = rows["anchored"][step], rows["plain"][step]
        ratio = a[3] / p[3] if p[3] else float("inf")
        # "below": the anchored document costs less, as its text is shorter.
        verdict = "ok" if abs(ratio - 1) <= TWIN_TARGET else "below" if ratio < 1 else "OVER"
        print(f"  {step:10}{a[3] / 1024:12.2f} MiB{p[3] / 1024:10.2f} MiB{ratio:8.3f}{ratio / length:14.3f}  "
              f"{verdict:7}  {a[0][0]} / {p[0][0]} ({a[1]:.1f} s / {p[1]:.1f} s)")
        for twin, answer in (("anchored", a[0]), ("plain", p[0])):
            if answer[0] != EXPECTED[step]:
                print(f"    {twin} reply, not the {EXPECTED[step]} expected: {answer[1]}")
        figures[step] = {"anchored_peak_kib": a[3], "plain_peak_kib": p[3], "ratio": ratio,
                         "ratio_per_text_byte": ratio / length,
                         "anchored_status": a[0][0], "plain_status": p[0][0]}
    print(f"  (target: each ratio within {TWIN_TARGET:.0%} of 1; \"per text MiB\" divides it by the length "
          f"ratio; settings answer 500: the fake core is told to fail its start, after the regeneration "
          f"and the store write)")
    return figures


def aliased_pairs(size):
    """The subscription of anchored_scalars with its list written
    "&aN v, *aN, …" up to about SIZE bytes: every anchor aliased once, so
    each is kept."""
    items, n = [], 0
    total = len(anchored_scalars(0).encode())
    while True:
        item = f"&a{n} v, *a{n}"
        if total + len(item) + 2 > size:
            break
        items.append(item)
        total += len(item) + 2
        n += 1
    return anchored_scalars(0).replace("x-list: []", "x-list: [" + ", ".join(items) + "]")


def anchor_shapes():
    """(title, anchored document, its plain twin): the shapes of the issue
    that keep anchors without aliases, and one whose anchors are all
    aliased."""
    scalars = anchored_scalars()
    return [
        ("700,000 anchored scalars, no alias", scalars, anchored_scalars(anchored=False)),
        ("20,000 nodes each anchored, no alias", anchored_nodes(), anchored_nodes(own_anchors=False)),
        ("14,000 nodes and their list anchored, no alias", anchored_nodes(14000, list_anchor=True),
         anchored_nodes(14000, own_anchors=False)),
        ("anchored scalars each aliased once", aliased_pairs(len(scalars.encode())), None),
    ]


STEPS = ("fetch", "groups", "settings", "import")
NOISE = 0.03


def report_anchors():
    """Each shape, its plain twin and the costliest plain document of the
    shape's own length (a list of one-letter scalars), each in a box of its
    own: the peak and what stays after each step."""
    figures = []
    print("Anchors: peak above idle / kept half a second after, per step (MiB)")
    print(f"  {'document':58}{'bytes':>10}  " + "".join(f"{s:>16}" for s in STEPS))
    for title, anchored, twin in anchor_shapes():
        size = len(anchored.encode())
        rows = [("anchored: " + title, anchored), ("its plain twin", twin),
                ("costliest plain of that length", one_letter_list(size))]
        measured = {}
        for label, document in rows:
            if document is None:
                continue
            steps = path_figures(document, groups=True)
            measured[label] = steps
            cells = "".join(f"{steps[s][3] / 1024:8.1f} /{steps[s][4] / 1024:6.1f}" for s in STEPS)
            print(f"  {label[:58]:58}{len(document.encode()):>10}  {cells}")
            for step in STEPS:
                status, text = steps[step][0]
                expected = 200 if step in ("fetch", "groups", "import") else 500
                if status != expected:
                    print(f"    {step}: {status}, not the {expected} expected: {text}")
        anchored_steps = measured["anchored: " + title]
        costliest = measured["costliest plain of that length"]
        verdicts = []
        for step in STEPS:
            over = anchored_steps[step][3] - costliest[step][3]
            kept = anchored_steps[step][4]
            # The same document measured in two boxes differed by up to
            # 0.6 MiB (2.3 %: arenas, page rounding): within 3 % is the same.
            verdict = ("ok" if over <= 0 else f"ok (+{over} KiB)" if over <= costliest[step][3] * NOISE
                       else f"OVER by {over / 1024:.1f} MiB")
            verdicts.append(f"{step} {verdict}{'' if kept <= 1024 else f', {kept / 1024:.1f} MiB kept'}")
        print("    vs the costliest plain: " + "; ".join(verdicts))
        figures.append({"title": title, "bytes": size, "rows": {
            label: {step: {"status": f[0][0], "peak_kib": f[3], "kept_kib": f[4], "seconds": round(f[1], 1)}
                    for step, f in steps.items()} for label, steps in measured.items()}})
    print(f"  (target: the anchored document's peak no higher than the costliest plain document's of its "
          f"length on every step (within {NOISE:.0%}, the spread of one document in two boxes), and nothing "
          f"kept after it; settings answer 500: the fake core is told to fail its start, after the regeneration "
          f"and the store write)")
    return figures


def read_routes(document):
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
                ask(box, method, path, dict(SETTINGS, proxy_enabled=False) if path == "/api/settings" else body)
            box.run(["rm", "-f", f"{CONFIG}/subscribe.enc"], check=True)
            box.write_text(f"{CONFIG}/subscription.yaml", document)
            time.sleep(0.5)
            idle = status_kib(pid, "VmRSS")
            rows = []
            whole = 0
            for name, method, path, body in ROUTES:
                reset_peak(pid)
                status, text = ask(box, method, path, body)
                peak = status_kib(pid, "VmHWM") - idle
                whole = max(whole, peak)
                rows.append((name, status, text, peak))
            time.sleep(0.5)
            return idle, rows, whole, status_kib(pid, "VmRSS") - idle
        finally:
            if daemon is not None:
                daemon.stop()


def report_routes(title, document):
    idle, rows, whole, kept = read_routes(document)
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=("twins", "laughs", "anchors"))
    args = parser.parse_args()
    require_root("yaml_alias_memory")
    figures = {}
    if args.only in (None, "twins"):
        figures["twins"] = report_twins()
    if args.only in (None, "anchors"):
        figures["anchors"] = report_anchors()
    if args.only in (None, "laughs"):
        figures["aliases"] = report_routes("six levels of aliases on two nodes", alias_document())
        figures["copies"] = report_routes("4 MB of alias copies inside one node", copies_in_a_node_document())
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
