"""The console's shell in a real browser against the daemon in a box: the
token and the API client, the "/zarn-helper" prefix behind nginx, login,
logout, notices and the subscription sync, the cross-window token rule,
hostile panel texts, and the phone-sized layout.

Every test also fails on what the page fixture watches (conftest.py): page
errors, console errors, CSP violations, requests to other origins and API
replies 404 or 501."""
import json
import os

import pytest

from box.scene import EMAIL, PASSWORD
from steps import (DASHBOARD, NOTICE_DIALOG, PHONE, answered, page_width, sign_in_from_the_api,
                   sign_in_from_the_page, wait_for)

LOGIN_CARD = "input[type=password]"
NODES = ["香港 01", "日本 01", "新加坡 01"]  # the scene's subscription


def test_token_leaves_the_address_bar_and_a_reload_keeps_working(console, page):
    c = console()
    sign_in_from_the_api(c)
    # A setting away from its default, to see the page take the daemon's.
    assert c.api("POST", "/api/settings", {"routing_mode": "global"}).status == 200
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(DASHBOARD)
    assert p.url() == f"{c.origin}/", "the token must leave the address bar"
    for path in (r"^/api/status$", r"^/api/settings$"):
        assert answered(p, path, method="GET")["authorization"] == f"Bearer {c.token}"
    # What they said is on the page: the account (status) and the mode (settings).
    p.wait_text(EMAIL)
    p.wait_selector("button[aria-pressed=true]:has-text('全局模式')")
    # The metrics poll runs: a second request follows the first one.
    first = answered(p, r"^/api/metrics$")
    answered(p, r"^/api/metrics$", since=first["index"] + 1)

    mark = p.mark()
    p.reload()
    assert p.url() == f"{c.origin}/"
    assert answered(p, r"^/api/status$", since=mark)["authorization"] == f"Bearer {c.token}"
    assert answered(p, r"^/api/settings$", since=mark)["authorization"] == f"Bearer {c.token}"
    p.wait_selector(DASHBOARD)
    assert all(r["authorization"] == f"Bearer {c.token}" for r in p.api_requests()), p.api_requests()

    # Another tab without the parameter has no token: the API refuses it.
    other = page(c)
    other.ignore(r"status of 401")
    other.goto(f"{c.origin}/")
    assert answered(other, r"^/api/status$", status=401)["authorization"] is None
    # The daemon said nothing about the owner: no login card, but why.
    other.wait_text("缺少访问令牌")
    assert other.count(selector=LOGIN_CARD) == 0


def test_behind_the_routers_nginx_every_call_takes_the_prefix(console, page):
    c = console(nginx=True)
    sign_in_from_the_api(c)
    p = page(c)
    # The router's nginx answers /zarn-helper with a redirect to /zarn-helper/.
    p.goto(f"{c.nginx_origin}/zarn-helper?token={c.token}")
    p.wait_selector(DASHBOARD)
    assert p.url() == f"{c.nginx_origin}/zarn-helper/"
    for path in ("status", "settings", "metrics", "user/notice/fetch"):
        answered(p, rf"^/zarn-helper/api/{path}$", method="GET")
    calls = p.api_requests()
    assert calls and all(r["url"].startswith(f"{c.nginx_origin}/zarn-helper/api/") for r in calls), calls
    assert all(r["authorization"] == f"Bearer {c.token}" for r in calls)


def test_login_notice_once_sync_and_logout(console, page):
    c = console()
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(LOGIN_CARD)
    # Nothing is sent without a password.
    p.fill("input[type=email]", EMAIL)
    p.click("button.submit")
    p.wait_text("请填写账号和密码")
    assert not [r for r in p.api_requests() if "/auth/login" in r["url"]]

    sign_in_from_the_page(p)
    login = answered(p, r"^/api/auth/login$", method="POST")
    assert json.loads(login["body"]) == {"api_url": "", "email": EMAIL, "password": PASSWORD}
    # The login pulls the subscription: the box's daemon now holds its nodes.
    answered(p, r"^/api/subscribe/fetch$", method="POST")
    nodes = c.api("GET", "/api/nodes").json()
    assert sorted(n["name"] for n in nodes) == sorted(NODES)

    # The panel's tagged notice pops up once; closing it remembers its id.
    p.wait_selector(f"{NOTICE_DIALOG}[aria-label=欢迎使用]")
    p.click(f"{NOTICE_DIALOG} button.primary")
    p.wait_selector(NOTICE_DIALOG, state="detached")

    # A reload after the panel changed the notice's text (same id): the
    # bar shows the new text, and the pop-up stays closed.
    c.scene.panel.set(notices={"data": [dict(c.scene.notices["data"][0], content="<p>第二版公告</p>")]})
    mark = p.mark()
    p.reload()
    answered(p, r"^/api/user/notice/fetch$", since=mark)
    p.wait_text("第二版公告")
    assert p.count(selector=NOTICE_DIALOG) == 0

    # The sync button.
    mark = p.mark()
    p.click("button:has-text('同步订阅')")
    answered(p, r"^/api/subscribe/fetch$", since=mark, method="POST")
    answered(p, r"^/api/proxy-groups$", since=mark)

    # Logout: back to the login card, signed out in the daemon too.
    mark = p.mark()
    p.click(DASHBOARD)
    answered(p, r"^/api/auth/logout$", since=mark, method="POST")
    p.wait_selector(LOGIN_CARD)
    assert c.api("GET", "/api/auth/status").json()["logged_in"] is False


# The embedding page (the router's own web interface, on another port of
# the same machine) and a sibling frame from yet another origin.
NO_ICON = '<link rel="icon" href="data:,">'
EMBED_HTML = "<!doctype html>" + NO_ICON + """<title>router</title>
<iframe id="console" src="{console}/" width="800" height="600"></iframe>
<iframe id="sibling" src="{sibling}/sibling.html"></iframe>"""


def test_token_from_the_embedding_frame_only(console, page, site):
    c = console()
    sign_in_from_the_api(c)
    sibling = site({"/sibling.html": "<!doctype html>" + NO_ICON + "<title>sibling</title>"})
    router = site({"/embed.html": EMBED_HTML.format(console=c.origin, sibling=sibling)})
    p = page(c, extra_origins=[router, sibling])
    p.ignore(r"status of 401")  # the console's first calls go out without a token
    p.goto(f"{router}/embed.html")
    frame = {"frame": c.origin}
    p.wait_text("缺少访问令牌", **frame)
    # Our own listener runs after the console's: once it saw a message, the
    # console has handled it.
    p.evaluate("window.__seen = []; addEventListener('message', (e) => __seen.push(e.data)); return 1", **frame)
    stored = "return sessionStorage.getItem('mihomo_api_token')"
    post = "document.getElementById('console').contentWindow.postMessage({token: arg}, '*'); return 1"

    p.evaluate("parent.frames[0].postMessage({token: 'SIBLING-TOKEN'}, '*'); return 1", frame=sibling)
    p.wait_until("return __seen.length === 1", **frame)
    assert p.evaluate(stored, **frame) is None, "a sibling frame's token must be ignored"
    for bad in ("x" * 513, "two words", "", "\u00e9t\u00e9"):
        p.evaluate(post, arg=bad)
    p.wait_until("return __seen.length === 5", **frame)
    assert p.evaluate(stored, **frame) is None, "only visible ASCII of 1-512 bytes is a token"

    mark = p.mark()
    p.evaluate(post, arg=c.token)
    p.wait_until(f"return sessionStorage.getItem('mihomo_api_token') === {json.dumps(c.token)}", **frame)
    # The token is used at once: what was refused without it is asked again.
    assert answered(p, r"^/api/status$", since=mark)["authorization"] == f"Bearer {c.token}"
    p.wait_selector(DASHBOARD, **frame)
    mark = p.mark()
    p.reload(**frame)
    assert answered(p, r"^/api/status$", since=mark)["authorization"] == f"Bearer {c.token}"
    p.wait_selector(DASHBOARD, **frame)
    assert not [r for r in p.requests() if r["authorization"] and "SIBLING" in r["authorization"]]


def test_requests_cut_by_the_tests_own_reload_are_no_fault_of_the_page(console, page, site):
    c = console()
    sign_in_from_the_api(c)
    router = site({"/embed.html": "<!doctype html>" + NO_ICON +
                   f'<title>router</title><iframe id="console" src="{c.origin}/"></iframe>'})
    p = page(c, extra_origins=[router])
    p.ignore(r"status of 401")  # the framed console's first calls go out without a token
    notice = r"^/api/user/notice/fetch$"
    for frame in ({"frame": c.origin}, {}):
        # The notice read held, so it is still under way when its document goes.
        held = p.route(path=notice, hold=True)
        mark = p.mark()
        if frame:
            p.goto(f"{router}/embed.html")
            p.wait_text("缺少访问令牌", **frame)
            p.evaluate("document.getElementById('console').contentWindow.postMessage({token: arg}, '*');"
                       " return 1", arg=c.token)
        else:
            p.goto(f"{c.origin}/?token={c.token}")
        cut = p.wait_request(notice, since=mark, answered=False)
        p.reload(**frame)
        p.unroute(route=held)
        # the reads under way were cut; the new document's own read is answered
        since = cut["index"]
        while (read := p.wait_request(notice, since=since))["status"] != 200:
            assert read["status"].startswith("failed"), read
            since = read["index"] + 1
        assert since > cut["index"], "cut by the reload"
        p.evaluate("return 1", **frame)
        assert p.problems() == [], frame
    # The same read lost while its document stays is a fault the page shows.
    lost = p.route(path=notice, abort=True, times=1)
    mark = p.mark()
    p.reload()
    assert p.wait_request(notice, since=mark)["status"].startswith("failed")
    p.unroute(route=lost)
    said = lambda x: x["kind"] == "console.warning" and "获取公告接口失败" in x["text"]  # noqa: E731
    wait_for(lambda: any(map(said, p.problems())), "the page's report of the lost read")
    assert [x["text"] for x in p.problems(take=True) if said(x) and "Failed to fetch" in x["text"]]


HOSTILE = ('<p>维护公告</p><script>window.__zarnPwned = 1</script>'
           '<img src="x" onerror="window.__zarnPwned = 2">'
           '<a href="javascript:window.__zarnPwned = 3">点这里</a>'
           '<iframe src="javascript:parent.__zarnPwned = 4"></iframe>'
           '<svg onload="window.__zarnPwned = 5"></svg>')
JS_URL = "javascript:window.__zarnPwned = 6"


def test_hostile_notice_and_official_address_run_nothing(console, page):
    c = console(notices={"data": [{"id": 66, "created_at": 1, "title": "公告", "content": HOSTILE,
                                   "img_url": JS_URL, "tags": "openclash"}]},
                official_url=JS_URL)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(LOGIN_CARD)
    sign_in_from_the_page(p)
    p.wait_selector(f"{NOTICE_DIALOG}[aria-label=公告]")
    p.wait_text("维护公告")
    p.click(f"{NOTICE_DIALOG} >> text=点这里")
    found = p.evaluate("""
        const all = [...document.querySelectorAll('*')]
        return {
          marker: window.__zarnPwned ?? null,
          jsLinks: all.filter((e) => /^\\s*javascript:/i.test(e.getAttribute('href') || e.getAttribute('src') || '')).length,
          handlers: all.filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).length,
          scripts: document.scripts.length,
          frames: document.querySelectorAll('iframe, svg[onload]').length,
          official: [...document.querySelectorAll('a')].filter((a) => a.textContent.includes('官方入口')).length,
        }""")
    assert found == {"marker": None, "jsLinks": 0, "handlers": 0, "scripts": 1, "frames": 0,
                     "official": 0}, found


def test_phone_screen_login_card_and_dashboard(console, page, shots):
    c = console()
    p = page(c, viewport=PHONE)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(LOGIN_CARD)
    p.screenshot(path=os.path.join(shots, "login-390x844.png"))
    scroll, body, width = page_width(p)
    assert scroll <= width and body <= width, (scroll, body, width)

    sign_in_from_the_page(p)
    p.wait_selector(NOTICE_DIALOG)
    p.click(f"{NOTICE_DIALOG} button.primary")
    p.wait_selector(NOTICE_DIALOG, state="detached")
    answered(p, r"^/api/metrics$")
    p.screenshot(path=os.path.join(shots, "dashboard-390x844.png"), fullPage=True)
    scroll, body, width = page_width(p)
    assert scroll <= width and body <= width, (scroll, body, width)


@pytest.fixture(autouse=True)
def _check_bridge_alive(bridge):
    yield
    assert bridge.proc.poll() is None, "the browser bridge died:\n" + bridge.stderr()
