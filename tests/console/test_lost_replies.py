"""Replies that go missing on their way back, and work the router could not
do: each action's outcome is the one the router kept of it. A sync, a geo
download and a geo delete whose replies are lost end as the router did
them (the nodes read again, the row ready or gone, no failure); a
sign-out cut before it reached the router goes again with its key and
signs out; a delay test with the proxy off (the router answers `{}` for a
group, -1 for one node) or whose reply is lost keeps the earlier delays,
says it was not run and never "测速完成"; an install whose reply is lost
1.5 s in ends on the installed core, never saying it does not know.

Every test also fails on what the page fixture watches (conftest.py)."""
from box.scene import CORE_PATH, PUBLISHED_VERSION
from steps import LOGIN_CARD, LONG, answered, close_notice, open_tab, sign_in_from_the_api, wait_for
from test_install_outlives_page import DOWNLOAD, READY, slow_code_host, to_core_tab

FAILURE = ".toast.failure"
NOT_RUN = "测速未进行"
TIMED_OUT = ".nodes-tab .chip .ping-timeout"


# Records whether the page ever said it does not know something.
SAID_UNKNOWN = """
window.__saidUnknown = false
new MutationObserver(() => {
  if (document.body && document.body.innerText.includes('不知道')) window.__saidUnknown = true
}).observe(document, { childList: true, subtree: true, characterData: true })
"""


def lose_reply(path, after):
    """The request reaches the daemon; its reply is lost AFTER ms later."""
    return dict(path=path, method="POST", times=1, forward=True, dropAfter=after)


def geo_row(name):
    return f".geo .row:has-text('{name}')"


def signed_in_page(c, p):
    """The page of an owner signed in with the subscription taken, the proxy off."""
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.ignore(r"ERR_CONNECTION_RESET", r"ERR_FAILED")


def test_a_sync_whose_reply_is_lost_reads_the_nodes_the_router_took(console, page):
    c = console()
    p = page(c)
    signed_in_page(c, p)
    before = c.api("GET", "/api/status").json()["auth"]["last_subscribe_time"]
    open_tab(p, "节点列表")
    p.wait_selector(".nodes-tab .chip")
    p.route(**lose_reply(r"^/api/subscribe/fetch$", 300))
    mark = p.mark()
    p.click(".nodes-tab button:has-text('更新节点')")
    answered(p, r"^/api/proxy-groups$", since=mark, timeout=LONG)
    assert c.api("GET", "/api/status").json()["auth"]["last_subscribe_time"] != before
    assert p.count(selector=FAILURE) == 0


def test_delay_tests_the_router_could_not_run_keep_the_earlier_delays(console, page):
    c = console()
    p = page(c)
    signed_in_page(c, p)
    open_tab(p, "节点列表")
    p.wait_selector(".nodes-tab .chip")
    # the proxy is off: the router answers {} for the group, -1 for one node
    p.click(".nodes-tab button:has-text('测速本组')")
    p.wait_until("return !document.querySelector('.nodes-tab .chip .ping-testing')")
    assert p.count(selector=TIMED_OUT) == 0, "no invented timeouts"
    assert p.count(selector=".toast:has-text('测速完成')") == 0
    p.wait_text(NOT_RUN)
    p.click(".nodes-tab .chip:has-text('香港 01') button.ping")
    p.wait_until("return !document.querySelector('.nodes-tab .chip .ping-testing')")
    assert p.count(selector=TIMED_OUT) == 0
    # a group test whose reply is lost
    p.click(f"{FAILURE} button")
    p.route(path=r"^/api/nodes/ping$", method="POST", times=1, abort=True)
    p.click(".nodes-tab button:has-text('测速本组')")
    p.wait_selector(FAILURE)
    p.wait_until("return !document.querySelector('.nodes-tab .chip .ping-testing')")
    assert p.count(selector=TIMED_OUT) == 0


def test_geo_actions_and_a_sign_out_whose_replies_are_lost_show_the_routers_records(console, page):
    c = console()
    p = page(c)
    signed_in_page(c, p)
    # A download, then a delete, whose replies are lost: the row shows what the router did.
    open_tab(p, "核心管理")
    p.wait_selector(f"{geo_row('all_cn.txt')} .state:not(.ready)")
    p.route(**lose_reply(r"^/api/geo/update$", 0))
    p.click(f"{geo_row('all_cn.txt')} button:has-text('下载')")
    p.wait_selector(f"{geo_row('all_cn.txt')} .state.ready", timeout=LONG)
    p.wait_selector(f"{geo_row('all_cn.txt')} button:not([disabled]):has-text('更新')", timeout=LONG)
    assert p.count(selector=FAILURE) == 0
    p.dialogs(accept=True)
    p.route(**lose_reply(r"^/api/geo/delete$", 0))
    p.click(f"{geo_row('all_cn.txt')} button:has-text('删除')")
    p.wait_selector(f"{geo_row('all_cn.txt')} .state:not(.ready)", timeout=LONG)
    rows = {r["name"]: r for r in c.api("GET", "/api/geo/status").json()}
    assert rows["all_cn.txt"]["exists"] is False
    assert p.count(selector=FAILURE) == 0

    # A sign-out cut before it reached the router: the router, asked, never
    # got it, so it goes again with its key and signs out.
    p.route(path=r"^/api/auth/logout$", method="POST", times=1, abort=True)
    mark = p.mark()
    p.click("button:has-text('退出')")
    p.wait_selector(LOGIN_CARD, timeout=LONG)
    assert c.api("GET", "/api/status").json()["auth"]["logged_in"] is False
    outs = [r for r in p.api_requests(mark) if r["url"].endswith("/api/auth/logout")]
    assert [r["status"] for r in outs][-1] == 200 and len(outs) == 2, outs
    assert p.count(selector=FAILURE) == 0
    assert p.count(selector="button:has-text('退出')") == 0, "no dashboard"


def test_an_install_whose_reply_is_lost_ends_on_the_installed_core(console, page):
    c = console(core_installed=False)
    slow_code_host(c)
    sign_in_from_the_api(c)
    p = page(c, init=SAID_UNKNOWN)
    to_core_tab(p, c)
    p.ignore(r"ERR_CONNECTION_RESET")
    p.route(**lose_reply(r"^/api/core/install$", 1500))
    p.click(DOWNLOAD)
    p.wait_text(READY, timeout=LONG)
    wait_for(lambda: c.box.exists(CORE_PATH), "the core in place")
    p.wait_text(PUBLISHED_VERSION.lstrip("v"))
    assert p.count(selector=FAILURE) == 0
    assert not p.evaluate("return window.__saidUnknown"), "never that it does not know"
