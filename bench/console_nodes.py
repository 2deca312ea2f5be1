#!/usr/bin/python3
"""The console's node tab with a large subscription: 200 nodes in 10 groups.
How soon the members show after the group list arrives, and how long the
page's main thread is busy while a delay test of a 200-member group comes
back. Runs the daemon in a router box with every fake and the fake core
running (tests/e2e/box/scene.py), and Debian's chromium through the
browser suite's bridge (root; needs `npm ci` in tests/console, which the
build does).

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/console_nodes.py [--runs 5]

See bench/README.md for how to read the output.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "console"))

from box.daemon import daemon_binary  # noqa: E402
from box.forwarder import Forwarder  # noqa: E402
from box.sandbox import Box, sweep_stale_work_roots, work_root  # noqa: E402
from box.scene import DAEMON_PORT, EMAIL, PASSWORD, Scene  # noqa: E402
from browser import Bridge, Page  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402

RENDER_TARGET_MS = 500
NODES = 200
REGIONS = ["香港", "日本", "新加坡", "美国", "台湾", "韩国", "英国", "德国"]


def subscription():
    """200 nodes; Proxy and 自动选择 hold them all, eight regional groups a share each."""
    names = [f"{REGIONS[i % len(REGIONS)]} {i // len(REGIONS) + 1:02d}" for i in range(NODES)]
    lines = ["proxies:"]
    lines += [f'  - {{name: "{n}", type: ss, server: n{i}.example, port: 8388, cipher: aes-128-gcm, '
              f'password: demo}}' for i, n in enumerate(names)]
    quoted = ", ".join(f'"{n}"' for n in names)
    lines += ["proxy-groups:",
              f"  - {{name: Proxy, type: select, proxies: [{quoted}]}}",
              f'  - {{name: "自动选择", type: url-test, proxies: [{quoted}], '
              'url: "https://www.gstatic.com/generate_204", interval: 300}']
    for region in REGIONS:
        members = ", ".join(f'"{n}"' for n in names if n.startswith(region))
        lines.append(f'  - {{name: "{region}", type: select, proxies: [{members}]}}')
    lines += ["rules:", "  - MATCH,Proxy", ""]
    return "\n".join(lines)


# Before the page's own scripts: when the member chips first number N, and
# every long task (50 ms or more) of the main thread.
PROBE = """
(() => {
  const seen = { longTasks: [] }
  window.__zarn = seen
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) seen.longTasks.push({ start: e.startTime, ms: e.duration })
  }).observe({ entryTypes: ['longtask'] })
  new MutationObserver(() => {
    if (!seen.listed && document.querySelectorAll('.nodes-tab .chip').length >= %d) seen.listed = performance.now()
  }).observe(document, { childList: true, subtree: true })
})()
""" % NODES
RENDER = """
const groups = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/proxy-groups'))
return { reply: groups[0].responseEnd, listed: window.__zarn.listed }"""
MARK = "window.__zarn.from = performance.now(); return 1"
PING = """
const w = window.__zarn
const ping = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/nodes/ping')).pop()
const during = w.longTasks.filter((t) => t.start >= w.from)
return { reply: ping.responseEnd - w.from, longest: Math.max(0, ...during.map((t) => t.ms)),
         busy: during.reduce((a, t) => a + t.ms, 0) }"""
ALL_MEASURED = f"return document.querySelectorAll('.nodes-tab .chip .delay:not(.ping-testing)').length >= {NODES}"


def run_once(bridge, origin, token):
    page = Page(bridge, [origin], init=PROBE)
    try:
        page.goto(f"{origin}/?token={token}")
        page.click("[role=tab]:has-text('节点列表')")
        page.wait_until(f"return document.querySelectorAll('.nodes-tab .chip').length >= {NODES}", timeout=60000)
        render = page.evaluate(RENDER)
        page.evaluate(MARK)
        page.click("button:has-text('测速本组')")
        page.wait_request(r"^/api/nodes/ping$", method="POST", timeout=120000)
        page.wait_until(ALL_MEASURED, timeout=60000)
        ping = page.evaluate(PING)
        problems = page.problems()
        if problems:
            raise SystemExit(f"the page had problems: {problems}")
        return {"render": render["listed"] - render["reply"], **ping}
    finally:
        page.close()


def line(name, values, target=None):
    med, worst = statistics.median(values), max(values)
    verdict = f"   (target < {target} ms: {'ok' if worst < target else 'OVER'})" if target else ""
    return f"  {name:44s} median {med:7.1f} ms   max {worst:7.1f} ms{verdict}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("console_nodes: needs root (it builds private namespaces)")
    internet = Internet(SITES)
    sweep_stale_work_roots()
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = scene = forwarder = None
    bridge = Bridge()
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), daemon=daemon_binary()).start()
        forwarder = Forwarder(box, DAEMON_PORT).start()
        scene = Scene(box, notices={"data": []}, subscription=subscription()).start(token="bench-nodes")
        for method, path, body in (("POST", "/api/auth/login", {"api_url": "", "email": EMAIL, "password": PASSWORD}),
                                   ("POST", "/api/subscribe/fetch", None),
                                   ("POST", "/api/settings", {"proxy_enabled": True})):
            r = scene.api(method, path, body, timeout=180)
            if r.status != 200:
                raise SystemExit(f"{method} {path}: {r.status} {r.body[:300]!r}")
        run_once(bridge, forwarder.origin, scene.token)  # the browser's own start-up
        rows = [run_once(bridge, forwarder.origin, scene.token) for _ in range(args.runs)]
        print(f"node tab, {NODES} nodes in {2 + len(REGIONS)} groups, {args.runs} fresh contexts")
        print(line(f"{NODES} members shown after the groups reply", [r["render"] for r in rows], RENDER_TARGET_MS))
        print(line(f"delay test of {NODES}: reply after the click", [r["reply"] for r in rows]))
        print(line("  longest main-thread task meanwhile", [r["longest"] for r in rows]))
        print(line("  long tasks in all, click to every delay shown", [r["busy"] for r in rows]))
    finally:
        bridge.close()
        if forwarder is not None:
            forwarder.close()
        if scene is not None:
            scene.close()
        if box is not None:
            box.close()
        shutil.rmtree(work_root(), ignore_errors=True)


if __name__ == "__main__":
    main()
