"""Python side of the browser bridge (bridge.mjs): one Node process driving
one headless chromium, and the Page a test works with.

    page.goto(f"{origin}/?token=T")
    page.wait_text("登录")
    page.fill("input[type=password]", "secret")
    page.problems()   # what the bridge saw that fails a test

Each call waits for its answer; the bridge's own waits are bounded (30 s by
default), and a bridge that does not answer at all within `OP_LIMIT` fails
the call instead of hanging the suite.
"""
import json
import os
import select
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = os.environ.get("ZARN_NODE", "node")
OP_LIMIT = 180.0  # seconds; the bridge's own waits end long before


class BridgeError(AssertionError):
    pass


class Bridge:
    """The Node process and its browser (started on the first page)."""

    def __init__(self):
        if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
            raise BridgeError(f"playwright-core is not installed: run `npm ci` in {HERE} "
                              "(the build does it)")
        self._stderr = []
        self.proc = subprocess.Popen([NODE, os.path.join(HERE, "bridge.mjs")], cwd=HERE,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._drain, daemon=True).start()
        self._next = 0
        self._lock = threading.Lock()

    def _drain(self):
        for line in self.proc.stderr:
            self._stderr.append(line.rstrip("\n"))

    def stderr(self):
        return "\n".join(self._stderr[-50:])

    def call(self, op, **args):
        with self._lock:
            self._next += 1
            request = dict(args, id=self._next, op=op)
            try:
                self.proc.stdin.write(json.dumps(request) + "\n")
                self.proc.stdin.flush()
            except OSError as e:
                raise BridgeError(f"browser bridge gone ({e}):\n{self.stderr()}")
            ready, _, _ = select.select([self.proc.stdout], [], [], OP_LIMIT)
            line = self.proc.stdout.readline() if ready else ""
            if not line:
                raise BridgeError(f"browser bridge did not answer {op}:\n{self.stderr()}")
            answer = json.loads(line)
        if answer.get("id") != request["id"]:
            raise BridgeError(f"bridge answered {answer} to {request}")
        if not answer["ok"]:
            raise BridgeError(f"{op} {json.dumps(args, ensure_ascii=False)[:300]}: {answer['error']}")
        return answer["value"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Page:
    """One fresh browser context with one page. ALLOW: origins the page may
    reach (the daemon's forwarders); INIT: a script every document of the
    page runs before its own (for benchmarks' probes)."""

    def __init__(self, bridge, allow, viewport=None, init=None):
        self.bridge = bridge
        self.bridge.call("open", allow=list(allow), viewport=viewport, init=init)

    def __getattr__(self, op):
        # goto, reload, url, viewport, serve, click, fill, press, count,
        # text, wait_selector, wait_text, screenshot, requests, problems, …
        return lambda **args: self.bridge.call(op, **args)

    # Shorter forms of the common calls.
    def goto(self, url, **kw):
        return self.bridge.call("goto", url=url, **kw)

    def click(self, selector, **kw):
        return self.bridge.call("click", selector=selector, **kw)

    def fill(self, selector, value, **kw):
        return self.bridge.call("fill", selector=selector, value=value, **kw)

    def press(self, selector, key, **kw):
        return self.bridge.call("press", selector=selector, key=key, **kw)

    def wait_selector(self, selector, **kw):
        return self.bridge.call("wait_selector", selector=selector, **kw)

    def wait_text(self, text, **kw):
        return self.bridge.call("wait_text", text=text, **kw)

    def evaluate(self, body, arg=None, **kw):
        """Runs BODY (a function body; `arg` holds ARG) in the page."""
        return self.bridge.call("evaluate", body=body, arg=arg, **kw)

    def wait_until(self, body, arg=None, **kw):
        """Waits until BODY (a function body) returns something true."""
        return self.bridge.call("wait_function", body=body, arg=arg, **kw)

    def mark(self):
        """The number of requests so far, for wait_request(since=…)."""
        return len(self.bridge.call("requests"))

    def wait_request(self, path, **kw):
        """The first request (from `since` on) whose path and query match
        the regular expression PATH, once answered."""
        return self.bridge.call("wait_request", path=path, **kw)

    def api_requests(self, since=0):
        return [r for r in self.bridge.call("requests", since=since)
                if "/api/" in r["url"] or "/user/notice/fetch" in r["url"]]

    def ignore(self, *patterns):
        """Problems this test expects from now on (regular expressions)."""
        return self.bridge.call("ignore", patterns=list(patterns))

    def close(self):
        return self.bridge.call("close")
