"""The fake internet: plain HTTP on 127.0.0.1:80 and TLS on 127.0.0.1:443.

Run inside a box (`python3 -B fakes/world.py SHARE`); requests are routed by
Host (or SNI) to the sites in fakes/sites.py. Every request is appended to
SHARE/world/requests.jsonl. SHARE/world/overrides.json, read on each request,
can replace a route's answer at run time: a list of
{"host", "path", ["method"], "status", ["body"], ["headers"]} or
{"host", "path", "drop": true} (connection closed without an answer);
a rule may also carry "query" (items the query must hold), "delay_ms" (the
head waits that long; without "status" the site's own answer follows) and
"stall_ms" (the body waits that long after the head). Each request's log
entry names the "peer" address it came from and the time ("at") it arrived.
The World class is the test side: start it in a box, read its log.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.sites import SITES  # noqa: E402
from fakes.web import Internet, Reply, Request  # noqa: E402

INTERNET = Internet(SITES)


def _override(share, req):
    try:
        with open(os.path.join(share, "world", "overrides.json")) as f:
            rules = json.load(f)
    except (FileNotFoundError, ValueError):
        return None
    for rule in rules:
        if rule["host"] == req.host and rule["path"] == req.path and \
                rule.get("method", req.method) == req.method and \
                all(req.query.get(k) == v for k, v in (rule.get("query") or {}).items()):
            return rule
    return None


def _remember_sni(sock, name, ctx):
    sock.sni = name  # Host-less requests fall back to it


def make_handler(share, tls):
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "fake-internet"

        def setup(self):
            if tls:
                self.request = tls.wrap_socket(self.request, server_side=True)
            super().setup()

        def log_message(self, *args):
            pass

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            host = (self.headers.get("Host") or getattr(self.request, "sni", None) or "").rsplit(":", 1)[0]
            if host.startswith("[") or host.count(":") > 1:
                host = self.headers.get("Host", "")
            req = Request(self.command, host, self.path, self.headers, body, bool(tls))
            with log_lock, open(os.path.join(share, "world", "requests.jsonl"), "a") as f:
                f.write(json.dumps({"method": req.method, "host": req.host, "path": req.path,
                                    "query": req.query, "tls": req.tls,
                                    "peer": self.client_address[0], "at": time.time(),
                                    "headers": dict(self.headers.items())},
                                   ensure_ascii=False) + "\n")
            rule = _override(share, req)
            if rule and rule.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if rule and rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000)
            if rule and "status" in rule:
                reply = Reply(rule["status"], rule.get("body", ""), headers=rule.get("headers"))
            else:
                try:
                    reply = INTERNET.dispatch(req)
                except Exception as e:  # a broken fake answers 500, visibly
                    reply = Reply(500, f"fake site error: {e!r}\n")
            self.send_response(reply.status)
            for k, v in reply.headers.items():
                self.send_header(k, v)
            if reply.stream is None:
                self.send_header("Content-Length", str(len(reply.body)))
            elif reply.length is not None:
                self.send_header("Content-Length", str(reply.length))
            self.end_headers()
            if rule and rule.get("stall_ms"):
                self.wfile.flush()
                time.sleep(rule["stall_ms"] / 1000)
            if reply.stream is not None:
                self.close_connection = True
                if self.command != "HEAD":
                    try:
                        for chunk in reply.stream:
                            self.wfile.write(chunk)
                    except OSError:
                        pass
            elif self.command != "HEAD":
                self.wfile.write(reply.body)

        do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _serve

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Real sites listen with a deep backlog; Python's default of 5 drops
    # connections that arrive together (a mirror test opens nine at once)
    # on a busy machine, and each comes back a second later.
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-handshake are normal


def serve(share):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(share, "tls", "server.crt"),
                        os.path.join(share, "tls", "server.key"))
    ctx.sni_callback = _remember_sni
    servers = [Server(("127.0.0.1", 80), make_handler(share, None)),
               Server(("127.0.0.1", 443), make_handler(share, ctx))]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


class World:
    """Test side of the fake internet running in BOX."""

    def __init__(self, box):
        self.box = box
        self.proc = None
        self._manual = []    # rules given to override()
        self._scripted = {}  # service -> rules its scripted word needs

    def start(self):
        self.proc = self.box.spawn(["/usr/bin/python3", "-B", "/run/zarn-box/e2e/fakes/world.py",
                                    "/run/zarn-box"], stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().strip()
        if line != "ready":
            raise RuntimeError(f"fake internet did not start: {line!r} {self.proc.stderr.read()}")
        return self

    def requests(self):
        """Every request served so far, oldest first, as dicts."""
        try:
            with open(self.box.share("world/requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def override(self, rules):
        """Replaces the run-time overrides (see the module comment)."""
        self._manual = list(rules)
        self._write_overrides()

    def script(self, service, word, hold_ms=10000):
        """Makes a probed SERVICE give WORD (see fakes/probe_sites.py);
        "timeout" holds its first request's head for HOLD_MS."""
        from fakes import probe_sites
        path = self.box.share("world/probe_script.json")
        try:
            with open(path) as f:
                words = json.load(f)
        except (OSError, ValueError):
            words = {}
        words[service] = word
        with open(path + ".tmp", "w") as f:
            json.dump(words, f)
        os.replace(path + ".tmp", path)
        self._scripted[service] = probe_sites.overrides_for(service, word, hold_ms)
        self._write_overrides()

    def _write_overrides(self):
        rules = [r for rs in self._scripted.values() for r in rs] + self._manual
        with open(self.box.share("world/overrides.json.tmp"), "w") as f:
            json.dump(rules, f)
        os.replace(self.box.share("world/overrides.json.tmp"), self.box.share("world/overrides.json"))


if __name__ == "__main__":
    serve(sys.argv[1])
