"""Host-and-route dispatch for the fake internet.

A Site owns one or more host names and a table of routes. A route is a
method and a path pattern whose {placeholders} match one path segment
(`{rest*}` matches the remainder); the handler gets the Request and the
placeholders and returns a Reply. To fake a new service, add a Site in
fakes/sites.py: its names land in the box's /etc/hosts and in the test
certificate automatically.
"""
import json
import re
import urllib.parse


class Request:
    def __init__(self, method, host, target, headers, body, tls):
        self.method, self.host, self.headers, self.body, self.tls = method, host, headers, body, tls
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path or "/"
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}

    def json(self):
        return json.loads(self.body or b"null")


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, stream=None, length=None):
        """STREAM: an iterable of body chunks sent instead of BODY, with
        Content-Length LENGTH (None: none), then the connection closes."""
        self.status = status
        self.stream, self.length = stream, length
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        if body and "Content-Type" not in self.headers:
            self.headers["Content-Type"] = content_type


def json_reply(value, status=200, headers=None):
    return Reply(status, json.dumps(value, ensure_ascii=False), "application/json", headers)


def _compile(pattern):
    regex = re.sub(r"\{(\w+)\*\}", r"(?P<\1>.*)", pattern)
    regex = re.sub(r"\{(\w+)\}", r"(?P<\1>[^/]+)", regex)
    return re.compile("^" + regex + "$")


class Site:
    """A fake service reachable under NAMES over http and https."""

    def __init__(self, *names):
        self.names = names
        self.routes = []  # (method, compiled pattern, handler)

    def route(self, method, pattern):
        """Decorator: registers a handler(request, **placeholders) -> Reply."""
        def register(handler):
            self.routes.append((method, _compile(pattern), handler))
            return handler
        return register

    def dispatch(self, req):
        allowed = []
        for method, regex, handler in self.routes:
            m = regex.match(req.path)
            if not m:
                continue
            if method in (req.method, "*") or (method == "GET" and req.method == "HEAD"):
                return handler(req, **m.groupdict())
            allowed.append(method)
        if allowed:
            return Reply(405, "method not allowed\n", headers={"Allow": ",".join(allowed)})
        return Reply(404, "not found\n")


class Internet:
    """All sites by host name."""

    def __init__(self, sites):
        self.by_name = {}
        for site in sites:
            for name in site.names:
                self.by_name[name.lower()] = site

    def names(self):
        return sorted(self.by_name)

    def hosts_file(self):
        lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback"]
        lines += [f"127.0.0.1 {name}" for name in self.names()]
        return "\n".join(lines) + "\n"

    def dispatch(self, req):
        site = self.by_name.get(req.host.lower())
        if site is None:
            return Reply(421, f"no fake service for {req.host}\n")
        return site.dispatch(req)
