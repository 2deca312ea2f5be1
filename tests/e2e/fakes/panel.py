"""Fake V2Board panels, DNS-over-HTTPS resolvers and bootstrap sources.

The sites are dumb on purpose: every answer comes from the per-test state
file SHARE/panel.json, which a test writes through `PanelControl` (the
envelopes and encrypted records are sealed by the test itself). Keys:

  panels        host names that answer /api/v1/guest/comm/config (default:
                panel-a.test, panel-b.test)
  token         the token a login hands out; user routes want it as the bare
                Authorization value
  login         "token" (default), "message" or "html"
  login_message the panel's error text for login "message"
  login_forms   body forms that may log in: ["form", "json"] by default
  user, subscribe, notices   the JSON bodies of user/info, getSubscribe
                (both under "data") and notice/fetch (whole body)
  lines         host -> body text of /api/v1/client/subscribe?token=…
  doh           resolver host -> name -> reply object
  sources       path -> body text of a bootstrap URL source on boot.test

Delays, drops, other statuses and redirects come from the world's
overrides (fakes/world.py).
"""
import json
import os

from fakes.web import Reply, Site, json_reply

SHARE = "/run/zarn-box"
PANEL_HOSTS = ("panel-a.test", "panel-b.test", "dead.test", "slow.test", "other.test", "sub.test",
               "xn--msvw97h.test")  # 面板.test, reached by its ASCII form
RESOLVERS = ("dns.google", "cloudflare-dns.com")


def state():
    try:
        with open(os.path.join(SHARE, "panel.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


panel = Site(*PANEL_HOSTS)
resolvers = Site(*RESOLVERS)
sources = Site("boot.test")


@panel.route("GET", "/api/v1/guest/comm/config")
def guest_config(req):
    if req.host in state().get("panels", ["panel-a.test", "panel-b.test"]):
        return json_reply({"data": {"app_name": "fake panel", "is_telegram": 0}})
    return Reply(404, "not found\n")


def _login(req):
    s = state()
    form = "json" if "json" in req.headers.get("Content-Type", "") else "form"
    if form not in s.get("login_forms", ["form", "json"]):
        return Reply(502, "<html>bad gateway</html>", "text/html")
    mode = s.get("login", "token")
    if mode == "message":
        return json_reply({"message": s.get("login_message", "密码错误")}, status=400)
    if mode == "html":
        return Reply(502, "<html>bad gateway</html>", "text/html")
    return json_reply({"data": {"auth_data": s.get("token", "T-secret-token"), "is_admin": 0}})


panel.route("POST", "/api/v1/passport/auth/login")(_login)
panel.route("POST", "/passport/auth/login")(_login)


def _authorized(req):
    return req.headers.get("Authorization") == state().get("token", "T-secret-token")


@panel.route("GET", "/api/v1/user/{what}")
def user(req, what):
    if not _authorized(req):
        return json_reply({"message": "未登录或登陆已过期"}, status=403)
    s = state()
    if what == "info":
        return json_reply({"data": s.get("user", {})})
    if what == "getSubscribe":
        return json_reply({"data": s.get("subscribe", {})})
    return Reply(404, "not found\n")


@panel.route("GET", "/api/v1/user/notice/fetch")
def notices(req):
    if not _authorized(req):
        return json_reply({"message": "未登录或登陆已过期"}, status=403)
    return json_reply(state().get("notices", {"data": []}))


@panel.route("GET", "/api/v1/client/subscribe")
def line(req):
    s = state()
    if req.query.get("token") != s.get("token", "T-secret-token"):
        return Reply(403, "bad token\n")
    body = s.get("lines", {}).get(req.host)
    if body is None:
        return Reply(404, "no line here\n")
    return Reply(200, body, "text/plain; charset=utf-8")


def _doh(req):
    reply = state().get("doh", {}).get(req.host, {}).get(req.query.get("name", ""), {"Status": 3})
    return json_reply(reply, headers={"Content-Type": "application/dns-json"})


resolvers.route("GET", "/resolve")(_doh)
resolvers.route("GET", "/dns-query")(_doh)


@sources.route("GET", "/{path*}")
def source(req, path):
    body = state().get("sources", {}).get(path)
    if body is None:
        return Reply(404, "not found\n")
    return Reply(200, body)


class PanelControl:
    """Test side: writes the state file of the fakes above."""

    def __init__(self, box):
        self.box = box
        self.state = {}

    def set(self, **values):
        self.state.update(values)
        path = self.box.share("panel.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(self.state, f, ensure_ascii=False)
        os.replace(path + ".tmp", path)
        return self
