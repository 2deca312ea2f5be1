"""What the page shows before it could read the router: settings it could
not read are said to be unread (never a default shown as the router's
value) and read again by itself; a status it could not read keeps the page
connecting (never the login card of a signed-in router) and is read again
by itself. Screenshots at 390×844 in Chinese and English:
`settings-unread-*`, `connecting-*`.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

import pytest

from steps import (DASHBOARD, IPV6, LOGIN_CARD, PHONE, answered, choose_locale, close_notice, open_tab,
                   owner_record, page_shows_owner, saved_settings, settings_posts, sign_in_from_the_api)

UNREAD = ".settings-unread"

# A script each document runs first: when a selector first matched (ms of
# the page's clock), without waiting for a test to look.
FIRST_SEEN = """
window.__firstSeen = {}
new MutationObserver(() => {
  for (const sel of %s) {
    if (!(sel in window.__firstSeen) && document.querySelector(sel)) window.__firstSeen[sel] = performance.now()
  }
}).observe(document, { childList: true, subtree: true })
"""


# And when each fetch began (ms of the same clock), failed ones included:
# the resource timing list leaves out a request that never got an answer.
# (In a block of its own: it goes beside other scripts that wrap fetch.)
FETCH_STARTS = """
{
  window.__fetchStarts = []
  const startsFetch = window.fetch
  window.fetch = function (input, init) {
    window.__fetchStarts.push({ url: String(input && input.url ? input.url : input), at: performance.now() })
    return startsFetch.apply(this, arguments)
  }
}
"""


def first_seen(*selectors):
    return FIRST_SEEN % repr(list(selectors)).replace("'", '"')


def started_at(p, path, n):
    """When the page started its N-th request (from 1) to an address ending
    with PATH (ms of the page's clock)."""
    return p.evaluate("return window.__fetchStarts"
                      ".filter((e) => new URL(e.url, location.href).pathname.endsWith(arg.path))[arg.n - 1]?.at ?? null",
                      arg={"path": path, "n": n})


def screenshots(p, folder, name):
    """The page at 390×844 in Chinese and in English (then back to Chinese)."""
    p.viewport(**PHONE)
    for code, menu in (("zh-CN", None), ("en", "English")):
        if menu:
            choose_locale(p, menu)
            p.wait_until("return document.documentElement.lang === arg", arg=code)
        p.evaluate("window.scrollTo(0, 0); return 1")
        p.screenshot(path=os.path.join(folder, f"{name}-{code}-390x844.png"))
    choose_locale(p, "简体中文")


@pytest.mark.parametrize("failure", ["every read answers 500", "the first read lost"])
def test_unread_settings_are_said_and_read_again_by_the_page(failure, console, page, shots):
    c = console()
    record = owner_record(c)
    p = page(c, init=first_seen(UNREAD) + FETCH_STARTS)
    if failure == "every read answers 500":
        route = p.route(path=r"/api/settings$", method="GET", status=500,
                        contentType="text/plain; charset=utf-8", body="busy")
        p.ignore(r"status of 500")
    else:
        p.ignore(r"ERR_FAILED")
    # The first read is held until the dashboard shows, then fails: a status
    # slower than the read's retry would leave the page connecting, with no
    # view to say anything in.
    held = p.route(path=r"/api/settings$", method="GET", times=1, hold=True)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(DASHBOARD)
    p.wait_request(r"^/api/settings$", method="GET", answered=False)
    if failure == "every read answers 500":
        p.release(route=held, status=500, contentType="text/plain; charset=utf-8", body="busy")
    else:
        p.release(route=held, abort=True)
    close_notice(p)
    # The page says so before it tries again, 2 s after the failure, without a click.
    first = p.wait_request(r"^/api/settings$", method="GET")
    assert first["status"] != 200, first
    second = p.wait_request(r"^/api/settings$", method="GET", since=first["index"] + 1)
    seen = p.evaluate("return window.__firstSeen[arg]", arg=UNREAD)
    again = started_at(p, "/api/settings", 2)
    assert again is not None, "the second read started"
    assert seen is not None and seen < again, ("the unread state before the next read", seen, again)
    if failure == "every read answers 500":
        assert second["status"] == 500
        # No default stands for the router's values: no switch, port or rule row, no mode marked.
        p.wait_selector(f".proxy-tab {UNREAD}")
        for gone in ("role=switch", "input[type=number]", "button.mode[aria-pressed=true]"):
            assert p.count(selector=gone) == 0, gone
        assert p.count(selector=".top .dot.unknown") == 1
        open_tab(p, "分流规则")
        p.wait_selector(f".rules-tab {UNREAD}")
        assert p.count(selector=".rules-tab input.payload") == 0
        open_tab(p, "网关代理")
        screenshots(p, shots, "settings-unread")
        p.unroute(route=route)
        answered(p, r"^/api/settings$", since=p.mark(), method="GET", timeout=60000)
    else:
        assert second["status"] == 200
    # The owner's record shows, and the next click is saved on it.
    page_shows_owner(p)
    assert p.count(selector=UNREAD) == 0
    open_tab(p, "分流规则")
    p.wait_until("return document.querySelectorAll('section.rule-table')[0]"
                 ".querySelectorAll('input.payload').length === 5")
    open_tab(p, "网关代理")
    assert settings_posts(p) == [], "nothing saved before the record was read"
    mark = p.mark()
    p.click(IPV6)
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=180000)
    assert settings_posts(p, mark) == [dict(record, enable_ipv6=True)]
    assert saved_settings(c.box) == dict(record, enable_ipv6=True)


def test_a_lost_status_read_keeps_the_page_connecting_until_the_router_answers(console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    p = page(c, init=first_seen(LOGIN_CARD))
    route = p.route(path=r"/api/status$", abort=True)
    p.ignore(r"ERR_FAILED")
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_text("正在连接路由器…")
    first = p.wait_request(r"^/api/status$")
    # Read again without a click; meanwhile the page says it keeps trying.
    p.wait_request(r"^/api/status$", since=first["index"] + 1)
    p.wait_text("暂时连不上路由器，页面会自动重试")
    assert p.count(selector=LOGIN_CARD) == 0
    screenshots(p, shots, "connecting")
    # Marked before the route goes: the page's next try may come at once.
    mark = p.mark()
    p.unroute(route=route)
    r = p.wait_request(r"^/api/status$", since=mark, timeout=60000)
    if r["status"] != 200:  # a try that was cut just before the route went
        r = p.wait_request(r"^/api/status$", since=r["index"] + 1, timeout=60000)
    assert r["status"] == 200, r
    p.wait_selector(DASHBOARD)
    close_notice(p)
    assert p.evaluate("return window.__firstSeen[arg]", arg=LOGIN_CARD) is None, \
        "the login card never showed on a signed-in router"
