"""The owner's settings survive a page that could not read them: whatever
the page met at its start (a failed settings read, a token that came by
message after the page loaded, a daemon that answered 500, a token refused
in the middle of a visit), one change sends the owner's saved record with
that one change, or nothing. Changes made while the proxy switch waits for
a slow start go out once, after it, with the switch as the daemon left it;
so do changes made while the page follows a start it did not ask for. A
save the daemon refuses is put back.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os
import threading

import pytest

from fakes.core import controller_log
from steps import (DASHBOARD, FETCH_LOG, IPV6, LOGIN_CARD, LONG, PROXY, answered, choose_locale,
                   close_notice, core_starts, core_switches, fetches, open_tab, owner_record,
                   page_shows_owner, quiet, record_with_a_gone_target, saved_settings, settings_posts,
                   sign_in_from_the_api, sign_in_from_the_page, wait_for)

NO_TOKEN = "text=缺少访问令牌"  # the banner of a page opened without a token
UNAUTHORIZED = json.dumps({"error": "Unauthorized",
                           "message": "未提供有效管理凭据或 Token 已失效，请通过 OpenWrt LuCI 界面安全访问"})
NO_ICON = '<link rel="icon" href="data:,">'
EMBED_HTML = ("<!doctype html>" + NO_ICON + "<title>router</title>"
              '<iframe id="console" src="{console}/" width="1000" height="760"></iframe>')
POST_TOKEN = "document.getElementById('console').contentWindow.postMessage({token: arg}, '*'); return 1"


def token_after_load(p, c, router, before_token=None):
    """Embedded in the router's page without a token; the router page posts
    it once the console has loaded (BEFORE_TOKEN runs just before)."""
    p.ignore(r"status of 401")
    p.goto(f"{router}/embed.html")
    frame = {"frame": c.origin}
    # without a token the daemon says nothing about the owner: no login card
    p.wait_selector(NO_TOKEN, **frame)
    assert p.count(selector=LOGIN_CARD, **frame) == 0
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
            choose_locale(p, menu)
            p.wait_text("The access token is no longer valid")
        for size in SIZES:
            p.viewport(**size)
            p.evaluate("window.scrollTo(0, 0); return 1")
            p.screenshot(path=os.path.join(shots, f"token-refused-{code}-{size['width']}x{size['height']}.png"))
    choose_locale(p, "简体中文")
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
        # The page could not read the record: it reads it again by itself,
        # and nothing is saved before.
        first = p.wait_request(r"^/api/settings$", since=mark, method="GET")
        assert first["status"] != 200, first
        answered(p, r"^/api/settings$", since=first["index"] + 1, method="GET")
        assert settings_posts(p, mark) == [], "nothing may be saved on a record never read"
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
    want = dict(record, enable_ipv6=True)
    if scene != "token refused mid-visit":
        answered(p, r"^/api/settings$", since=before, method="POST", timeout=LONG)
        assert settings_posts(p, mark) == [want], "every record sent is the saved one with the one change"
        wait_for(lambda: saved_settings(c.box) == want, "the change saved")
        return
    # A save reads the router's record first: refused, so nothing is sent;
    # the change stays on the page, marked unsaved, for when the token works again.
    answered(p, r"^/api/settings$", since=before, method="GET", status=401)
    p.wait_selector(f".row:has([aria-label='IPv6 代理']) .unsaved-tag", **frame)
    p.wait_selector(f"{IPV6}[checked=true]", **frame)
    assert settings_posts(p, mark) == [], "nothing sent while the token is refused"
    assert saved_settings(c.box) == record, "a refused request changes nothing"
    # The polls stayed stopped: no metrics read since the refusal, over a
    # span of two of its periods.
    p.evaluate("return new Promise((r) => setTimeout(() => r(1), 5500))")
    assert not [r for r in p.api_requests(refused_at) if r["url"].endswith("/api/metrics")]
    assert p.count(selector="[role=alert]") == 1, "said once"


def test_a_change_while_the_proxy_switch_waits_goes_out_after_it_with_the_outcome(console, page):
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    record = c.api("GET", "/api/settings").json()
    assert record["proxy_enabled"] is False
    # the redirect port never opens (nor the controller before 40 s): the daemon gives up
    core_switches(c, start_delay=40, redir=False)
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


def test_changes_made_while_the_switch_starts_the_core_go_out_once_after_its_reply(console, page):
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    record = c.api("GET", "/api/settings").json()
    assert record["proxy_enabled"] is False
    core_switches(c, start_hold=60)  # the core comes up once let go
    p = page(c, init=FETCH_LOG)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    mark = p.mark()
    p.click(PROXY)
    p.wait_text("启动中...")
    # The run mode, then the routing mode, while the core starts.
    p.click("button.mode:has-text('TUN 模式')")
    p.click("button.mode:has-text('全局模式')")
    p.wait_selector("button.mode[aria-pressed=true]:has-text('TUN 模式')")
    p.wait_selector("button.mode[aria-pressed=true]:has-text('全局模式')")
    # (the switch's save reads the router's record first, so it may leave after the clicks)
    p.wait_request(r"^/api/settings$", method="POST", since=mark, answered=False)
    (switch,) = fetches(p, "POST", "/api/settings")
    assert switch["end"] is None, "both changes made while the switch's save was under way"
    wait_for(lambda: core_starts(c), "the first start")
    core_switches(c, start_hold=0)  # the start ends, and the next one is quick
    first = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(first["body"]) == dict(record, proxy_enabled=True), "the switch's save alone"
    second = answered(p, r"^/api/settings$", since=first["index"] + 1, method="POST", timeout=LONG)
    assert json.loads(second["body"]) == dict(record, proxy_enabled=True, tun_mode="tun", routing_mode="global")
    switch, changes = fetches(p, "POST", "/api/settings")
    assert changes["start"] >= switch["end"], "sent after the switch's reply"
    quiet(p, second["index"] + 1)
    assert len(settings_posts(p, mark)) == 2, "nothing sent again"
    assert saved_settings(c.box) == dict(record, proxy_enabled=True, tun_mode="tun", routing_mode="global")
    assert len(core_starts(c)) == 2, "the switch's start and the changes' restart"


@pytest.mark.parametrize("end", ["the daemon gives up", "the core comes up"])
def test_a_page_opened_during_a_start_holds_changes_until_its_end(end, console, page):
    """The owner turned the proxy on elsewhere; the page opened meanwhile
    treats the start as its own switch under way."""
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    record = c.api("GET", "/api/settings").json()
    fails = end == "the daemon gives up"
    # no redirect port: the daemon gives up (after at least 30 s); or the core comes up once let go
    core_switches(c, **({"start_delay": 40, "redir": False} if fails else {"start_hold": 60}))
    p = page(c, init=FETCH_LOG)  # (the browser's side made ready before the start)
    reply = {}
    start = threading.Thread(target=lambda: reply.setdefault(
        "r", c.api("POST", "/api/settings", dict(record, proxy_enabled=True), timeout=150)))
    start.start()
    try:
        wait_for(lambda: c.api("GET", "/api/settings").json()["proxy_enabled"], "the start under way")
        p.goto(f"{c.origin}/?token={c.token}")
        close_notice(p)
        # While the daemon still tries, the page shows what its record says, starting.
        p.wait_selector(f"{PROXY}[checked=true]")
        assert p.count(selector=".top .dot.on") == 1
        p.wait_text("启动中...")
        mark = p.mark()
        p.click(IPV6)
        p.wait_selector(f"{IPV6}[checked=true]")
        if not fails:
            wait_for(lambda: core_starts(c), "the start's core launched")
            core_switches(c, start_hold=0)  # the start ends, and the change's restart is quick
        post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
        assert json.loads(post["body"]) == dict(record, proxy_enabled=not fails, enable_ipv6=True), \
            "the change goes out with the proxy as the start left it"
        if fails:
            p.wait_text("代理服务没能启动，路由器已将它关闭")
            p.wait_selector(f"{PROXY}[checked=false]")
            assert p.count(selector=".top .dot.on") == 0
            assert answered(p, r"^/api/status$", since=mark)
        wait_for(lambda: saved_settings(c.box) == dict(record, proxy_enabled=not fails, enable_ipv6=True),
                 "the change saved", timeout=150)
    finally:
        start.join(timeout=150)
    assert reply["r"].status == (500 if fails else 200)
    assert len(settings_posts(p, mark)) == 1
    (sent,) = fetches(p, "POST", "/api/settings")
    if fails:
        assert len(core_starts(c)) == 1, "no second start of a core that failed"
    else:
        answered_first = min(e["start"] for e in controller_log(c.box))
        assert sent["start"] >= answered_first * 1000, "sent once the core answered"
        assert len(core_starts(c)) == 2, "the start and the change's restart"


def test_a_refused_save_is_put_back(console, page):
    c = console()
    record = record_with_a_gone_target(c)
    p = page(c)
    p.ignore(r"status of 422", r"status of 401")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    page_shows_owner(p)

    # The owner points the rule elsewhere: the daemon refuses a target the core would not load.
    open_tab(p, "分流规则")
    row = "section.rule-table >> nth=0 >> .rule >> nth=5"
    p.fill(f"{row} >> input.payload", "new.example")
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    refused = answered(p, r"^/api/settings$", since=mark, method="POST", status=422, timeout=LONG)
    assert json.loads(refused["body"])["prepend_rules"][5] == "DOMAIN-SUFFIX,new.example,香港 01"
    p.wait_text("设置未保存：前置规则第 6 条")
    assert "香港 01" in p.text(selector=".toast.failure .text")
    # the typed row stays, marked as the one refused; the router keeps its record
    p.wait_until("const r = document.querySelectorAll('section.rule-table')[0].querySelectorAll('.rule')[5];"
                 " return r.classList.contains('refused') && r.querySelector('.unsaved-tag') !== null")
    assert p.evaluate("return document.querySelectorAll('section.rule-table')[0]"
                      ".querySelectorAll('input.payload')[5].value") == "new.example"
    assert saved_settings(c.box) == record

    # A save the token guard turns away: nothing is saved, and the owner's
    # change stays on the page, marked unsaved, to go out once the token works.
    open_tab(p, "网关代理")
    p.route(path=r"/api/settings$", method="POST", times=1, status=401, body=UNAUTHORIZED)
    mark = p.mark()
    p.click(IPV6)
    answered(p, r"^/api/settings$", since=mark, method="POST", status=401)
    p.wait_text("访问令牌已失效")
    assert saved_settings(c.box) == record, "nothing was saved"
    p.wait_text("修改还没有保存；令牌恢复后页面会自动保存")
    p.wait_selector(f"{IPV6}[checked=true]")
    assert saved_settings(c.box) == record, "nothing was saved"
