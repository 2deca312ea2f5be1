"""The owner's settings survive a page that could not read them: whatever
the page met at its start (a failed settings read, a token that came by
message after the page loaded, a daemon that answered 500, a token refused
in the middle of a visit), one change sends the owner's saved record with
that one change, or nothing. And a change made while the proxy switch
waits for a slow start goes out once, after it, with the switch as the
daemon left it.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os
import threading

import pytest

from steps import (DASHBOARD, answered, close_notice, saved_settings, sign_in_from_the_api,
                   sign_in_from_the_page, wait_for)

LONG = 180000  # ms: core starts on a loaded machine
IPV6 = 'role=switch[name="IPv6 代理"]'
PROXY = 'role=switch[name="代理总开关"]'
LOGIN_CARD = "input[type=password]"

# The owner's record: the proxy on, another port, five rules before and two
# after the subscription's own.
OWNER = {
    "proxy_enabled": True, "lan_port": 7900, "routing_mode": "rule", "tun_mode": "enhanced",
    "prepend_rules": ["DOMAIN-SUFFIX,example.com,Proxy", "DOMAIN-KEYWORD,video,Proxy",
                      "IP-CIDR,10.8.0.0/16,DIRECT,no-resolve", "DOMAIN,nas.example,DIRECT",
                      "GEOIP,JP,Proxy"],
    "append_rules": ["GEOIP,CN,DIRECT", "MATCH,Proxy"],
}
UNAUTHORIZED = json.dumps({"error": "Unauthorized",
                           "message": "未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问"})
NO_ICON = '<link rel="icon" href="data:,">'
EMBED_HTML = ("<!doctype html>" + NO_ICON + "<title>router</title>"
              '<iframe id="console" src="{console}/" width="1000" height="760"></iframe>')
POST_TOKEN = "document.getElementById('console').contentWindow.postMessage({token: arg}, '*'); return 1"


def owner_record(c):
    """Signs in, takes the subscription, saves OWNER; returns the daemon's record."""
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    r = c.api("POST", "/api/settings", OWNER, timeout=120)
    assert r.status == 200, r
    record = c.api("GET", "/api/settings").json()
    assert {k: record[k] for k in OWNER} == OWNER
    return record


def settings_posts(p, since=0):
    return [json.loads(r["body"]) for r in p.api_requests(since)
            if r["method"] == "POST" and r["url"].endswith("/api/settings")]


def page_shows_owner(p, frame):
    """The proxy tab shows the owner's record: the switch on, the port."""
    p.wait_selector(f"{PROXY}[checked=true]", **frame)
    p.wait_until("return document.querySelector('input[type=number]')?.value === '7900'", **frame)


def token_after_load(p, c, router, before_token=None):
    """Embedded in the router's page without a token; the router page posts
    it once the console has loaded (BEFORE_TOKEN runs just before)."""
    p.ignore(r"status of 401")
    p.goto(f"{router}/embed.html")
    frame = {"frame": c.origin}
    p.wait_selector(LOGIN_CARD, **frame)
    if before_token:
        before_token()
    p.evaluate(POST_TOKEN, arg=c.token)
    return frame


SCENES = ["first settings read fails", "first settings read answers 500", "token by message after load",
          "token by message after load, then sign-in", "token refused mid-visit"]


SIZES = [{"width": 320, "height": 640}, {"width": 390, "height": 844}, {"width": 1280, "height": 800}]


def shots_of_the_refusal(p, shots):
    """The banner of a refused token at three sizes, in Chinese and English."""
    for code, menu in (("zh-CN", None), ("en", "English")):
        if menu:
            p.click("button[aria-haspopup=menu]")
            p.click(f"[role=menuitemradio]:has-text('{menu}')")
            p.wait_text("The access token is no longer valid")
        for size in SIZES:
            p.viewport(**size)
            p.evaluate("window.scrollTo(0, 0); return 1")
            p.screenshot(path=os.path.join(shots, f"token-refused-{code}-{size['width']}x{size['height']}.png"))
    p.click("button[aria-haspopup=menu]")
    p.click("[role=menuitemradio]:has-text('简体中文')")
    p.viewport(width=1280, height=800)


@pytest.mark.parametrize("scene", SCENES)
def test_one_change_sends_the_saved_record_with_that_change(scene, console, page, site, shots):
    c = console()
    record = owner_record(c)
    router = site({"/embed.html": EMBED_HTML.format(console=c.origin)})
    p = page(c, extra_origins=[router])
    mark = p.mark()
    frame = {}
    lose_next_read = dict(path=r"/api/settings$", method="GET", times=1, abort=True)

    if scene == "first settings read fails":
        p.route(**lose_next_read)
        p.ignore(r"ERR_FAILED")
        p.goto(f"{c.origin}/?token={c.token}")
    elif scene == "first settings read answers 500":
        p.route(path=r"/api/settings$", method="GET", times=1, status=500,
                contentType="text/plain; charset=utf-8", body="busy")
        p.ignore(r"status of 500")
        p.goto(f"{c.origin}/?token={c.token}")
    elif scene == "token by message after load":
        frame = token_after_load(p, c, router)
    elif scene == "token by message after load, then sign-in":
        # Signed out in the daemon, and the read the token brings is lost
        # too: only the read after the sign-in brings the record.
        assert c.api("POST", "/api/auth/logout").status == 200
        p.ignore(r"ERR_FAILED")
        frame = token_after_load(p, c, router, before_token=lambda: p.route(**lose_next_read))
        p.wait_selector(LOGIN_CARD, **frame)
        sign_in_from_the_page(p, **frame)
    else:
        p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(DASHBOARD, **frame)
    close_notice(p, **frame)

    if scene.startswith("first settings read"):
        # The page could not read the record: the change is put back, the
        # read is tried again, and the owner is told.
        before = p.mark()
        p.click(IPV6, **frame)
        p.wait_text("已读取路由器的设置，请重新修改", **frame)
        assert settings_posts(p, before) == [], "nothing may be saved on a record never read"
        assert answered(p, r"^/api/settings$", since=before, method="GET")
    if scene == "token refused mid-visit":
        page_shows_owner(p, frame)
        first = answered(p, r"^/api/metrics$")
        p.route(path=r"^/api/", status=401, body=UNAUTHORIZED)
        p.ignore(r"status of 401")
        # The next read is refused (a metrics poll, or the settings read that
        # follows a start, whichever goes first): the page says so once and
        # stops polling. Reads sent before the route took hold may still come
        # back 200.
        p.wait_text("访问令牌已失效", timeout=LONG)
        refused = [r for r in p.api_requests(first["index"] + 1) if r["status"] == 401]
        assert refused, p.api_requests(first["index"] + 1)
        refused_at = p.mark()
        shots_of_the_refusal(p, shots)

    page_shows_owner(p, frame)
    before = p.mark()
    p.click(IPV6, **frame)
    status = 401 if scene == "token refused mid-visit" else 200
    answered(p, r"^/api/settings$", since=before, method="POST", status=status, timeout=LONG)
    want = dict(record, enable_ipv6=True)
    assert settings_posts(p, mark) == [want], "every record sent is the saved one with the one change"
    if status == 200:
        wait_for(lambda: saved_settings(c.box) == want, "the change saved")
        return
    assert saved_settings(c.box) == record, "a refused request changes nothing"
    # The polls stayed stopped: no metrics read since the refusal, over a
    # span of two of its periods.
    p.evaluate("return new Promise((r) => setTimeout(() => r(1), 5500))")
    assert not [r for r in p.api_requests(refused_at) if r["url"].endswith("/api/metrics")]
    assert p.count(selector="[role=alert]") == 1, "said once"


def slow_core(c, seconds=40):
    """The fake core opens its ports SECONDS late: the daemon gives up on it
    after about 30 s. (Its other switches, set by the scene, stay.)"""
    control = c.box.share("fake-mihomo.json")
    with open(control, encoding="utf-8") as f:
        switches = json.load(f)
    switches["start_delay"] = seconds
    with open(control, "w", encoding="utf-8") as f:
        json.dump(switches, f)


def core_starts(c):
    """The fake core's runs as a core (not its configuration checks)."""
    try:
        with open(c.box.share("fake-mihomo-runs.jsonl"), encoding="utf-8") as f:
            runs = [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
    return [r for r in runs if r["event"] == "start" and "-t" not in r["argv"] and "-v" not in r["argv"]]


def test_a_change_while_the_proxy_switch_waits_goes_out_after_it_with_the_outcome(console, page):
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    record = c.api("GET", "/api/settings").json()
    assert record["proxy_enabled"] is False
    slow_core(c)
    p = page(c)
    p.ignore(r"status of 500")  # the failed start's reply
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    mark = p.mark()
    p.click(PROXY)
    p.wait_text("启动中...")
    # The owner changes IPv6 while the core is being started.
    p.click(IPV6)
    p.wait_selector(f"{IPV6}[checked=true]")
    first = answered(p, r"^/api/settings$", since=mark, method="POST", status=500, timeout=LONG)
    assert json.loads(first["body"]) == dict(record, proxy_enabled=True), "the switch's save alone"
    second = answered(p, r"^/api/settings$", since=first["index"] + 1, method="POST", timeout=LONG)
    assert json.loads(second["body"]) == dict(record, enable_ipv6=True), \
        "the change goes out with the proxy off, as the daemon left it"
    p.wait_selector(f"{PROXY}[checked=false]")
    assert len(settings_posts(p, mark)) == 2
    assert saved_settings(c.box) == dict(record, enable_ipv6=True)
    assert len(core_starts(c)) == 1, "one start only"


def test_a_reload_during_a_slow_start_shows_how_it_ended(console, page):
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    slow_core(c)
    reply = {}
    start = threading.Thread(target=lambda: reply.setdefault(
        "r", c.api("POST", "/api/settings", {"proxy_enabled": True}, timeout=120)))
    start.start()
    try:
        wait_for(lambda: c.api("GET", "/api/settings").json()["proxy_enabled"], "the start under way")
        p = page(c)
        p.goto(f"{c.origin}/?token={c.token}")
        close_notice(p)
        # While the daemon still tries, the page shows what its record says.
        p.wait_selector(f"{PROXY}[checked=true]")
        assert p.count(selector=".top .dot.on") == 1
        mark = p.mark()
        # The daemon gives up about 30 s after the start: the page follows.
        p.wait_selector(f"{PROXY}[checked=false]", timeout=LONG)
        p.wait_text("代理服务没能启动，路由器已将它关闭")
        assert p.count(selector=".top .dot.on") == 0
        assert answered(p, r"^/api/status$", since=mark)
        assert settings_posts(p) == [], "the page only read"
    finally:
        start.join(timeout=150)
    assert reply["r"].status == 500
    assert saved_settings(c.box)["proxy_enabled"] is False
