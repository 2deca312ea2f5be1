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

A whole run of the suite also checks that its pages, together, called
every route of the console's API table (CONSOLE_ROUTES) at least once.

The black-box suite's fixtures (box, make_box, pki, the host check and the
failure reports) come from tests/e2e/conftest.py.
"""
import http.server
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import threading
import urllib.parse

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
from browser import Bridge, BridgeError, Page  # noqa: E402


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


# Every API call of the console (method, path): the views' calls of the
# console's API table, and the outcome route a lost write's reply is asked
# for. A full run fails unless its pages reached them all.
CONSOLE_ROUTES = {
    ("GET", "/api/status"), ("GET", "/api/settings"), ("POST", "/api/settings"),
    ("GET", "/api/metrics"), ("GET", "/api/proxy-groups"), ("GET", "/api/nodes/meta"),
    ("POST", "/api/proxy-groups/select"), ("POST", "/api/nodes/ping"),
    ("POST", "/api/subscribe/fetch"), ("POST", "/api/auth/login"), ("POST", "/api/auth/logout"),
    ("GET", "/api/user/notice/fetch"), ("POST", "/api/service-probe"), ("GET", "/api/geo/status"),
    ("POST", "/api/geo/update"), ("POST", "/api/geo/delete"), ("GET", "/api/core/mirrors"),
    ("POST", "/api/core/mirrors/ping"), ("GET", "/api/core/check-update"),
    ("POST", "/api/core/install"), ("GET", "/api/core/progress"), ("POST", "/api/service/restart"),
    ("GET", "/api/outcome"),
}
ROUTE_LOG = "ZARN_CONSOLE_ROUTE_LOG"  # folder where each test process notes the routes its pages reached


def reached_routes(requests):
    """(method, path) of the API requests a route answered (not the token
    guard's 401), without the "/zarn-helper" prefix and the query."""
    found = set()
    for r in requests:
        path = urllib.parse.urlsplit(r["url"]).path
        path = path[len("/zarn-helper"):] if path.startswith("/zarn-helper/") else path
        if path.startswith("/api/") and isinstance(r["status"], int) and r["status"] != 401:
            found.add((r["method"], path))
    return found


def pytest_configure(config):
    if not hasattr(config, "workerinput") and ROUTE_LOG not in os.environ:
        os.environ[ROUTE_LOG] = tempfile.mkdtemp(prefix="zarn-console-routes-")
        config._zarn_route_log = os.environ[ROUTE_LOG]


def _whole_suite(config):
    o = config.option
    if o.keyword or o.markexpr or getattr(o, "deselect", None) or getattr(o, "lf", False):
        return False
    args = [os.path.abspath(a) for a in config.args] or [os.getcwd()]
    return args == [HERE]


def pytest_sessionfinish(session, exitstatus):
    folder = getattr(session.config, "_zarn_route_log", None)
    if folder is None:
        return  # a worker, or the folder belongs to an outer run
    try:
        if exitstatus != 0 or not _whole_suite(session.config):
            return
        reached = set()
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                reached |= {tuple(line.split(" ", 1)) for line in f.read().splitlines() if line}
        missing = sorted(CONSOLE_ROUTES - reached)
        if missing:
            reporter = session.config.pluginmanager.get_plugin("terminalreporter")
            reporter.write_line("no page of the suite called these routes of the console's API: " +
                                ", ".join(f"{m} {p}" for m, p in missing), red=True)
            session.exitstatus = pytest.ExitCode.TESTS_FAILED
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        os.environ.pop(ROUTE_LOG, None)


def _note_routes(p):
    folder = os.environ.get(ROUTE_LOG)
    if folder and os.path.isdir(folder):
        with open(os.path.join(folder, f"{os.getpid()}.log"), "a", encoding="utf-8") as f:
            f.writelines(f"{m} {path}\n" for m, path in sorted(reached_routes(p.requests())))


@pytest.fixture
def page(bridge, request):
    seen = []  # problems of pages already closed
    current = []

    def finish():
        if current:
            p = current.pop()
            seen.extend(p.problems())
            _note_routes(p)
            p.close()

    def open_page(console, viewport=None, extra_origins=(), init=None):
        """A fresh context (the bridge keeps one: this closes the last);
        INIT: a script every document runs before its own."""
        finish()
        allow = [console.origin] + ([console.nginx_origin] if console.nginx_origin else [])
        p = Page(bridge, allow + list(extra_origins), viewport, init)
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


@pytest.fixture
def other_page(request):
    """A second device: its own browser (a bridge of its own), for scenes
    with two pages open at once. other_page(console) -> browser.Page."""
    bridges = []
    pages = []

    def open_other(console, viewport=None, init=None):
        b = Bridge()
        bridges.append(b)
        p = Page(b, [console.origin], viewport, init)
        pages.append(p)
        return p

    yield open_other
    seen = []
    for p in pages:
        try:
            seen.extend(p.problems())
            _note_routes(p)
            p.close()
        except BridgeError:
            pass
    for b in bridges:
        b.close()
    if seen:
        pytest.fail("the other browser saw problems:\n" + "\n".join(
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
