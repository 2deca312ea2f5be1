"""Fake Mihomo core: the controller API (external-controller)."""
import json
import os
import socket
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler

import yaml

from fakes.mihomo_state import SHARE, control, load_config


def request_matches(want, method, path, raw):
    """WANT: "method", "path" (a trailing "*" matches any rest) and
    optionally "body", the JSON value the body must be."""
    pattern = want.get("path", "")
    if want.get("method", method) != method:
        return False
    if not (path.startswith(pattern[:-1]) if pattern.endswith("*") else path == pattern):
        return False
    if "body" in want:
        try:
            return json.loads(raw) == want["body"]
        except ValueError:
            return False
    return True


def answered(want):
    """True once a logged request matching WANT has been answered."""
    try:
        with open(os.path.join(SHARE, "fake-mihomo-api-ends.jsonl")) as f:
            ended = {json.loads(line)["id"] for line in f}
        with open(os.path.join(SHARE, "fake-mihomo-api.jsonl")) as f:
            entries = [json.loads(line) for line in f]
    except (OSError, ValueError):
        return False
    return any(e["id"] in ended and
               request_matches(want, e["method"], urllib.parse.urlsplit(e["path"]).path,
                               e["body"].encode())
               for e in entries)


def controller(state, secret):
    class Api(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, value=None, extra=b""):
            body = b"" if value is None else json.dumps(value, ensure_ascii=False).encode() + b"\n"
            self.send_response(status)
            if value is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body + extra)))
            self.end_headers()
            self.wfile.write(body + extra)

        def reply_bytes(self, status, body):
            """BODY: bytes, or a list of pieces sent one after another."""
            pieces = body if isinstance(body, list) else [body]
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(sum(map(len, pieces))))
            self.end_headers()
            for piece in pieces:
                self.wfile.write(piece)

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            rid = uuid.uuid4().hex
            try:
                with open(os.path.join(SHARE, "fake-mihomo-api.jsonl"), "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "body": raw.decode(errors="replace"),
                                        "id": rid, "start": time.time()},
                                       ensure_ascii=False) + "\n")
            except OSError:
                pass
            try:
                if secret and self.headers.get("Authorization") != f"Bearer {secret}" \
                        and query.get("token") != secret:
                    return self.reply(401, {"message": "Unauthorized"})
                return self.answer(url, query, raw)
            finally:
                try:
                    with open(os.path.join(SHARE, "fake-mihomo-api-ends.jsonl"), "a") as f:
                        f.write(json.dumps({"id": rid, "end": time.time()}) + "\n")
                except OSError:
                    pass

        def override(self, url):
            """A switch from control()["routes"]["METHOD /path"]: sleep (s),
            then drop the connection, or answer status with a raw body file."""
            rule = (control().get("routes") or {}).get(f"{self.command} {url.path}")
            if not rule:
                return False
            time.sleep(float(rule.get("sleep", 0)))
            if rule.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return True
            if rule.get("body_file"):
                with open(rule["body_file"], "rb") as f:
                    self.reply_bytes(int(rule.get("status", 200)), f.read())
                return True
            if "status" in rule:
                self.reply(int(rule["status"]), {"message": "override"})
                return True
            return False

        def hold(self, url, raw):
            """A switch from control()["holds"]: a request matching a hold's
            "match" waits, before it is answered as usual, until one
            matching its "until" has been answered (or, for an "until" of
            {"file": NAME}, until SHARE/NAME exists), at most "max" seconds.
            With "times": N only the first N requests it matches wait."""
            for i, rule in enumerate(control().get("holds") or []):
                if request_matches(rule["match"], self.command, url.path, raw):
                    if "times" in rule:
                        with state.lock:
                            key = ("hold", i, json.dumps(rule, sort_keys=True))
                            seen = state.answered.get(key, 0)
                            state.answered[key] = seen + 1
                        if seen >= int(rule["times"]):
                            return
                    until = rule["until"]
                    deadline = time.monotonic() + float(rule.get("max", 60))
                    while time.monotonic() < deadline and not (
                            os.path.exists(os.path.join(SHARE, until["file"])) if "file" in until
                            else answered(until)):
                        time.sleep(0.02)
                    return

        def answer(self, url, query, raw):
            self.hold(url, raw)
            if self.override(url):
                return None
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                return self.reply(400, {"message": "Body invalid"})
            parts = [urllib.parse.unquote(p) for p in url.path.strip("/").split("/") if p]
            if parts == ["memory"] and self.command == "GET":
                return self.stream_memory()
            if parts == ["connections"] and self.command == "GET":
                time.sleep(float(state.ctl.get("connections_delay_ms", 0)) / 1000)
            # Delay tests take their time outside the state lock, so tests
            # can run side by side as they do in the real core.
            if len(parts) == 3 and parts[0] in ("proxies", "group") and parts[2] == "delay":
                ctl = control()
                wanted = (ctl.get("delays") or {}).get(parts[1])
                if wanted == "hang":
                    time.sleep(float(ctl.get("hang_seconds", 30)))
                    return self.reply(504, {"message": "Timeout"})
                time.sleep(float(ctl.get("delay_sleep", 0)))
            scripted = (state.ctl.get("answers") or {}).get(f"{self.command} {url.path}")
            with state.lock:
                used = state.answered.get((self.command, url.path), 0)
                if scripted and used < len(scripted):
                    state.answered[(self.command, url.path)] = used + 1
                    return self.reply(int(scripted[used]), {"message": "scripted answer"})
                return self.route(parts, query, body)

        def stream_memory(self):
            """Like the real core: a line a second, the first with inuse 0, no end."""
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            inuse = 0
            try:
                while True:
                    line = json.dumps({"inuse": inuse, "oslimit": 0}).encode() + b"\n"
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                    self.wfile.flush()
                    inuse = 37 << 20
                    time.sleep(1)
            except OSError:
                self.close_connection = True

        def route(self, parts, query, body):
            m, s = self.command, state
            if parts == [] and m == "GET":
                return self.reply(200, {"hello": "mihomo"})
            if parts == ["version"] and m == "GET":
                return self.reply(200, {"meta": True, "version": s.ctl.get("version", "v1.19.0")})
            if parts == ["proxies"] and m == "GET":
                return self.reply_bytes(200, s.proxies_body())
            if len(parts) >= 2 and parts[0] == "proxies":
                proxy = s.proxies.get(parts[1])
                if proxy is None:
                    return self.reply(404, {"message": "resource not found"})
                if len(parts) == 2 and m == "GET":
                    return self.reply(200, proxy)
                if len(parts) == 2 and m == "PUT":
                    if proxy["type"] != "Selector":
                        return self.reply(400, {"message": "Must be a Selector"})
                    if body.get("name") not in proxy["all"]:
                        return self.reply(400, {"message": "Selector update error: proxy not exist"})
                    proxy["now"] = body["name"]
                    s.touch(parts[1])
                    return self.reply(204)
                if parts[2:] == ["delay"] and m == "GET":
                    if "url" not in query or not query.get("timeout", "").isdigit():
                        return self.reply(400, {"message": "Body invalid"})
                    d = s.delay(parts[1])
                    if d == "timeout":
                        return self.reply(504, {"message": "Timeout"})
                    if d == "error":
                        return self.reply(503, {"message": "An error occurred in the delay test"})
                    proxy["history"] = (proxy["history"] + [
                        {"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "delay": d}])[-10:]
                    s.touch(parts[1])
                    return self.reply(200, {"delay": d})
            if len(parts) == 3 and parts[0] == "group" and parts[2] == "delay" and m == "GET":
                group = s.proxies.get(parts[1])
                if group is None or "all" not in group:
                    return self.reply(404, {"message": "resource not found"})
                out = {}
                for name in group["all"]:
                    d = s.delay(name) if name in s.proxies else "error"
                    if d not in ("timeout", "error", "hang"):
                        out[name] = d
                return self.reply(200, out)
            if parts == ["connections"] and m == "GET":
                conns = [c["info"] for c in s.connections.values()]
                extra = int(s.ctl.get("connections_extra", 0))
                conns += [{"id": f"extra-{i}", "upload": 0, "download": 0, "chains": ["DIRECT"],
                           "metadata": {"host": f"h{i}.test"}} for i in range(extra)]
                return self.reply(200, {"downloadTotal": s.down, "uploadTotal": s.up,
                                        "connections": conns, "memory": 12 << 20})
            if parts[:1] == ["connections"] and m == "DELETE":
                for cid in list(s.connections) if len(parts) == 1 else parts[1:2]:
                    conn = s.connections.pop(cid, None)
                    for sock in (conn or {}).get("socks", []):
                        try:
                            sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                return self.reply(204)
            if parts == ["traffic"] and m == "GET":
                return self.reply(200, {"up": 0, "down": 0})
            if parts == ["configs"] and m == "GET":
                keys = ("port", "socks-port", "redir-port", "tproxy-port", "mixed-port",
                        "allow-lan", "bind-address", "mode", "log-level", "ipv6")
                return self.reply(200, {k: s.cfg.get(k) for k in keys})
            if parts == ["configs"] and m == "PATCH":
                s.cfg.update(body)
                return self.reply(204)
            if parts == ["configs"] and m == "PUT":
                if body.get("payload"):
                    cfg = yaml.safe_load(body["payload"])
                else:
                    cfg, err = load_config(body.get("path") or s.cfg["__path__"], s.ctl)
                    if err:
                        return self.reply(400, {"message": err})
                cfg["__path__"] = body.get("path") or s.cfg["__path__"]
                state.__init__(cfg, s.ctl)
                return self.reply(204)
            if parts == ["rules"] and m == "GET":
                rules = []
                for r in s.cfg.get("rules") or []:
                    f = [x.strip() for x in str(r).split(",")]
                    rules.append({"type": f[0], "payload": f[1] if len(f) > 2 else "",
                                  "proxy": f[-1], "size": -1})
                return self.reply(200, {"rules": rules})
            if parts == ["providers", "proxies"] and m == "GET":
                return self.reply(200, {"providers": {}})
            return self.reply(404, {"message": "resource not found"})

        do_GET = do_PUT = do_PATCH = do_DELETE = do_POST = handle_any

    return Api
