"""Every text from outside that the console shows, made hostile: it shows
as text, no script runs, no event handler or script address reaches the
page, and no Content-Security-Policy violation is reported (the page
fixture fails on one).

One row per text. Node and group names come from the panel's subscription
through the daemon; the notice and the official address from the panel
(test_shell.py covers their markup); the rest are the daemon's replies,
answered in the browser with the hostile text where the daemon itself
would never carry it (its app name, its mirror table) or where only an
outside program writes it (a core's version line, a probed service's
answer, a failing step's message)."""
import json

import pytest

from box.scene import SUBSCRIPTION
from steps import NOTICE_DIALOG, close_notice, open_tab, sign_in_from_the_api

LONG = 180000  # ms
MARK = "<script>window.__zarnPwned=2</script>"
HOSTILE = ("x<img src=x onerror=window.__zarnPwned=1>" + MARK +
           "<svg onload=window.__zarnPwned=3>{{constructor.constructor(`window.__zarnPwned=4`)()}}")
SCRIPT_URL = "javascript:window.__zarnPwned=5//"
HOSTILE_NAMES = (SUBSCRIPTION.replace('"日本 01"', f"'{HOSTILE}'")
                 .replace('"自动选择"', f"'{HOSTILE} group'"))

# Where the page could have let it run: a marker set, an element with an
# event-handler attribute, a script address, a script element of its own.
FOUND = """
const all = [...document.querySelectorAll('*')]
const text = document.body.innerText + ' ' +
  [...document.querySelectorAll('input, textarea, select, option')].map((e) => e.value).join(' ') + ' ' +
  all.map((e) => e.getAttribute('title') || '').join(' ')
return {
  marker: window.__zarnPwned ?? null,
  handlers: all.filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).length,
  scriptUrls: all.filter((e) => /^\\s*javascript:/i.test(e.getAttribute('href') || e.getAttribute('src') || '')).length,
  scripts: document.scripts.length,
  shown: text.includes(arg),
}"""


def json_reply(body, status=200):
    return {"status": status, "contentType": "application/json", "body": json.dumps(body)}


def text_reply(body, status, kind="text/plain; charset=utf-8"):
    return {"status": status, "contentType": kind, "body": body}


def status_with(c, **changes):
    """The daemon's status reply with some fields replaced."""
    s = c.api("GET", "/api/status").json()
    for path, value in changes.items():
        node = s
        *parents, last = path.split(".")
        for p in parents:
            node = node[p]
        node[last] = value
    return s


def settings_with(c, **changes):
    return dict(c.api("GET", "/api/settings").json(), **changes)


# What the owner does to see a row's text: (step, argument) pairs.
row_node_and_group_names = [
    ("tab", "节点列表"), ("selector", ".nodes-tab .chip"),
    ("click", f".nodes-tab .pill[title='{HOSTILE} group']"),
    ("click", ".nodes-tab .chip .pick >> nth=0"),  # a pick's toast names the node
    ("selector", ".toast:has-text('切换')"), ("tab", "解锁检测"), ("selector", ".unlock-tab")]
row_rule_texts = [("tab", "分流规则"), ("selector", ".rules-tab input")]
row_service_check = [("tab", "解锁检测"), ("click", "button:has-text('一键检测')"), ("text", "上次检测")]
row_core_tab = [("tab", "核心管理"), ("click", "button:has-text('检查更新')"), ("text", "有新版本"),
                ("click", "button:has-text('切换镜像源')"), ("selector", ".mirrors .list")]
row_nothing = []
row_sync_error = [("click", "button:has-text('同步订阅')"), ("text", "同步订阅失败")]
row_settings_error = [("click", 'role=switch[name="IPv6 代理"]'), ("selector", ".toast")]
row_html_error = [("tab", "节点列表"), ("selector", ".nodes-tab .chip"), ("click", "button:has-text('测速本组')"),
                  ("text", "测速失败: 502")]
row_login_error = [("fill", ("input[type=email]", "owner@zarn.test")), ("fill", ("input[type=password]", "wrong")),
                   ("click", "button.submit"), ("selector", ".login .error")]
row_install_error = [("tab", "核心管理"), ("click", "button:has-text('强制重新下载')"), ("selector", ".toast")]


def do(p, steps):
    for step, arg in steps:
        if step == "tab":
            open_tab(p, arg)
        elif step == "click":
            p.click(arg)
        elif step == "fill":
            p.fill(*arg)
        elif step == "text":
            p.wait_text(arg, timeout=LONG)
        else:
            p.wait_selector(arg, timeout=LONG)


ROWS = {
    # row: (scene options, {route: reply}, signed in, the owner's steps, shown as text)
    "node and group names": ({"subscription": HOSTILE_NAMES}, {}, True, row_node_and_group_names, True),
    "rule texts": ({}, {"settings": lambda c: settings_with(
        c, prepend_rules=[f"DOMAIN-SUFFIX,{HOSTILE},Proxy"], append_rules=[f"GEOIP,{HOSTILE},DIRECT"])},
        True, row_rule_texts, True),
    "service-check rows": ({}, {
        "settings": lambda c: settings_with(c, proxy_enabled=True),
        "probe": lambda c: [{"name": "google", "status": HOSTILE, "region": HOSTILE, "delay": 12},
                            {"name": "github", "status": "available", "region": HOSTILE, "delay": 5},
                            {"name": HOSTILE, "status": "available", "region": "", "delay": 1}]},
        True, row_service_check, True),
    "version strings": ({}, {
        "status": lambda c: status_with(c, **{"core.version": HOSTILE, "core.path": HOSTILE}),
        "check": lambda c: {"installed": True, "remote_version": HOSTILE, "update_available": True}},
        True, row_core_tab, True),
    "mirror names and addresses": ({}, {
        "check": lambda c: {"installed": True, "remote_version": "v1.19.40", "update_available": True},
        "mirrors": lambda c: [{"id": "m1", "name": HOSTILE, "url": SCRIPT_URL + HOSTILE},
                              {"id": "m2", "name": "ok", "url": f"https://{HOSTILE}/"}]},
        True, row_core_tab, True),
    "app name and architecture": ({}, {"status": lambda c: status_with(
        c, app_name=HOSTILE, arch=HOSTILE, arch_display=HOSTILE, arch_pattern=HOSTILE)},
        True, row_core_tab, True),
    "e-mail": ({}, {"status": lambda c: status_with(c, **{"auth.email": HOSTILE})}, True, row_nothing, True),
    "error body as plain text": ({}, {"sync": lambda c: text_reply(HOSTILE, 500)}, True, row_sync_error, True),
    "error body as JSON": ({}, {"save": lambda c: json_reply({"message": HOSTILE, "success": False}, 500)},
                           True, row_settings_error, True),
    "error body as HTML": ({}, {"ping": lambda c: text_reply(HOSTILE, 502, "text/html")},
                           True, row_html_error, False),
    "login error": ({}, {"login": lambda c: text_reply(HOSTILE, 400)}, False, row_login_error, True),
    "install error": ({}, {"install": lambda c: json_reply({"error": HOSTILE, "success": False}, 500)},
                      True, row_install_error, True),
    "notice title": ({"notices": {"data": [{"id": 7, "created_at": 1, "title": HOSTILE, "content": HOSTILE,
                                           "img_url": SCRIPT_URL, "tags": "openclash"}]}},
                     {}, True, row_nothing, True),
}

# The route each reply stands in for.
ROUTES = {
    "status": ("GET", r"/api/status$"), "settings": ("GET", r"/api/settings$"),
    "probe": ("POST", r"/api/service-probe$"), "check": ("GET", r"/api/core/check-update"),
    "mirrors": ("GET", r"/api/core/mirrors$"), "sync": ("POST", r"/api/subscribe/fetch$"),
    "save": ("POST", r"/api/settings$"), "ping": ("POST", r"/api/nodes/ping$"),
    "login": ("POST", r"/api/auth/login$"), "install": ("POST", r"/api/core/install$"),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_hostile_text_shows_as_text_and_runs_nothing(row, console, page):
    options, replies, signed_in, steps, shown = ROWS[row]
    c = console(**options)
    if signed_in:
        sign_in_from_the_api(c)
        assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    p = page(c)
    p.ignore(r"status of (400|500|502)")
    for name, make in replies.items():
        method, path = ROUTES[name]
        reply = make(c)
        if not (isinstance(reply, dict) and "contentType" in reply):
            reply = json_reply(reply)
        p.route(path=path, method=method, **reply)
    p.goto(f"{c.origin}/?token={c.token}")
    if signed_in and row != "notice title":
        close_notice(p)
    elif row == "notice title":
        p.wait_selector(NOTICE_DIALOG)
    do(p, steps)
    found = p.evaluate(FOUND, arg=MARK)
    assert found == {"marker": None, "handlers": 0, "scriptUrls": 0, "scripts": 1, "shown": shown}, found
