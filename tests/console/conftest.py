"""Fixtures of the browser suite: the console in a real browser, against the
daemon in a router box with every fake (tests/e2e/box/scene.py).

  bridge    one Node bridge and headless chromium per test process (session)
  console   starts a scene and its forwarders: console(core_installed=False,
            nginx=True, official_url=…, notices=…) -> Console
  page      opens a fresh browser context: page(console) -> browser.Page;
            at the end of the test, anything the bridge recorded as a
            problem (page error, console error, CSP violation, a request to
            another origin, an API reply 404 or 501) fails the test
  site      site({path: html}) -> the origin of a small page server on
            this machine, for pages that embed the console
  shots     the folder for screenshots ($ZARN_CONSOLE_SHOTS or
            build/console-shots)

The black-box suite's fixtures (box, make_box, pki, the host check and the
failure reports) come from tests/e2e/conftest.py.
"""
import http.server
import importlib.util
import json
import os
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(REPO, "tests", "e2e")
sys.dont_write_bytecode = True
sys.path.insert(0, E2E)
sys.path.insert(0, HERE)

_spec = importlib.util.spec_from_file_location("e2e_conftest", os.path.join(E2E, "conftest.py"))
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)

# The black-box suite's fixtures and report hook, shared as they are.
host_untouched = e2e.host_untouched
pki = e2e.pki
make_box = e2e.make_box
box = e2e.box
pytest_runtest_makereport = e2e.pytest_runtest_makereport

from box.forwarder import Forwarder  # noqa: E402
from box.scene import DAEMON_PORT, Scene  # noqa: E402
from browser import Bridge, Page  # noqa: E402


class Console:
    """A scene seen from the host: ORIGIN reaches the daemon, NGINX_ORIGIN
    (when asked for) the box's nginx in front of it."""

    def __init__(self, scene, forwarder, nginx_forwarder):
        self.scene = scene
        self.box = scene.box
        self.token = scene.token
        self.origin = forwarder.origin
        self.nginx_origin = nginx_forwarder.origin if nginx_forwarder else None

    @property
    def daemon(self):
        return self.scene.daemon

    def api(self, method, path, body=None, timeout=60.0):
        return self.scene.api(method, path, body=body, timeout=timeout)


@pytest.fixture(scope="session")
def bridge():
    b = Bridge()
    yield b
    b.close()


@pytest.fixture
def console(box, request):
    made = []

    def start(*, nginx=False, token="console-token-0123", **options):
        main = Forwarder(box, DAEMON_PORT).start()
        made.append(main)
        front = None
        if nginx:
            front = Forwarder(box, None).start()  # nginx in the box listens on the same port
            made.append(front)
            options["nginx_port"] = front.port
        scene = Scene(box, **options)
        made.append(scene)
        e2e._add_report(request, "zarn-helper output",
                        lambda: scene.daemon.report() if scene.daemon else "(not started)")
        scene.start(token=token)
        return Console(scene, main, front)

    yield start
    for thing in reversed(made):
        thing.close()


@pytest.fixture
def page(bridge, request):
    seen = []  # problems of pages already closed
    current = []

    def finish():
        if current:
            p = current.pop()
            seen.extend(p.problems())
            p.close()

    def open_page(console, viewport=None, extra_origins=()):
        """A fresh context (the bridge keeps one: this closes the last)."""
        finish()
        allow = [console.origin] + ([console.nginx_origin] if console.nginx_origin else [])
        p = Page(bridge, allow + list(extra_origins), viewport)
        current.append(p)
        e2e._add_report(request, "browser requests", lambda: "\n".join(
            f"{r['method']} {r['url']} -> {r['status']} (auth {r['authorization']!r})"
            for r in p.requests()) if current and current[0] is p else "(page closed)")
        return p

    yield open_page
    finish()
    if seen:
        pytest.fail("the browser saw problems:\n" + "\n".join(
            f"  {x['kind']}: {x['text']}" for x in seen), pytrace=False)


class _Pages(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        body = self.pages.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        data = (body or "not here").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def site():
    """site({path: html}) -> the origin of a small web site on this
    machine's loopback (another origin than the console's)."""
    servers = []

    def start(pages):
        handler = type("Pages", (_Pages,), {"pages": dict(pages)})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.fixture
def shots():
    folder = os.environ.get("ZARN_CONSOLE_SHOTS") or os.path.join(REPO, "build", "console-shots")
    os.makedirs(folder, exist_ok=True)
    return folder


def api_json(reply):
    assert reply.status == 200, reply
    return json.loads(reply.body)
