#!/usr/bin/python3
"""How soon the console's login card shows in a browser after navigation.
Runs the daemon in a router box with every fake (tests/e2e/box/scene.py)
and Debian's chromium through the browser suite's bridge (root; needs
`npm ci` in tests/console, which the build does).

  ZARN_HELPER_BIN=build/zarn-helper /usr/bin/python3 bench/console_browser.py [--runs 10]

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
from box.scene import DAEMON_PORT, Scene  # noqa: E402
from browser import Bridge, Page  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402

TARGET_MS = 1000
# Time stamps (ms since navigation start) of the moments that matter,
# recorded by the page itself before any of its own scripts run.
PROBE = """
(() => {
  const seen = {}
  window.__zarnTimes = seen
  new MutationObserver(() => {
    if (!seen.card && document.querySelector('input[type=password]')) seen.card = performance.now()
  }).observe(document, { childList: true, subtree: true })
})()
"""
FIGURES = """
const nav = performance.getEntriesByType('navigation')[0]
const api = (p) => performance.getEntriesByType('resource').find((e) => e.name.endsWith(p))
return {
  card: window.__zarnTimes.card,
  html: nav.responseEnd,
  dom: nav.domContentLoadedEventEnd,
  status: api('/api/status') ? api('/api/status').responseEnd : null,
  bytes: nav.transferSize,
}"""


def measure(bridge, origin, token, runs):
    rows = []
    for i in range(runs):
        page = Page(bridge, [origin], init=PROBE)
        try:
            page.goto(f"{origin}/?token={token}")
            page.wait_selector("input[type=password]")
            rows.append(page.evaluate(FIGURES))
            problems = page.problems()
            if problems:
                raise SystemExit(f"the page had problems: {problems}")
        finally:
            page.close()
    return rows


def line(name, values, target=None):
    values = [v for v in values if v is not None]
    med, worst = statistics.median(values), max(values)
    verdict = ""
    if target is not None:
        verdict = f"   (target < {target} ms: {'ok' if worst < target else 'OVER'})"
    return f"  {name:34s} median {med:7.1f} ms   max {worst:7.1f} ms{verdict}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("console_browser: needs root (it builds private namespaces)")
    internet = Internet(SITES)
    sweep_stale_work_roots()
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = scene = forwarder = None
    bridge = Bridge()
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), daemon=daemon_binary()).start()
        forwarder = Forwarder(box, DAEMON_PORT).start()
        scene = Scene(box).start(token="bench-console-token")
        measure(bridge, forwarder.origin, scene.token, 1)  # the browser's own start-up
        rows = measure(bridge, forwarder.origin, scene.token, args.runs)
        print(f"login card after navigation, {args.runs} fresh contexts, "
              f"index.html {rows[0]['bytes']} bytes on the wire")
        print(line("index.html received", [r["html"] for r in rows]))
        print(line("DOMContentLoaded done", [r["dom"] for r in rows]))
        print(line("login card in the page", [r["card"] for r in rows], TARGET_MS))
        print(line("GET /api/status answered", [r["status"] for r in rows]))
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
