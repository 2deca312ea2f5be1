"""Core starts followed to facts: a start another device asked for that
fails, or one whose status read is lost on the way, is never shown as a
start, and the page ends with the switch as the router left it; this
page's own start whose reply is lost ends on the reply the router kept,
its reason said; a proxy turned off elsewhere while this page's start
runs is shown off and named as a change made elsewhere, not as a failed
start; this page's own start that failed at once, its reply held past the
save's time limit, says the router's reason, not a network error.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import threading

from steps import (LONG, PROXY, answered, close_notice, core_switches, held_save, owner_record, page_shows_owner,
                   saved_settings, settings_posts, wait_for)
from test_router_changes import BACK_IN_VIEW, GAVE_UP, SAVE_LIMIT_MS, signed_in_with_the_proxy_off, starting

STARTED = "代理服务已成功启动！"
OFF_ELSEWHERE = "代理服务已在其他页面或设备上关闭"


def seen_script(texts):
    """A script each document runs first: records which of TEXTS the page
    ever showed (a passing line goes after 2.2 s), for `seen`."""
    return """
window.__seen = {}
new MutationObserver(() => {
  const text = document.body ? document.body.innerText : ''
  for (const t of %s) if (text.includes(t)) window.__seen[t] = true
}).observe(document, { childList: true, subtree: true, characterData: true })
""" % json.dumps(texts, ensure_ascii=False)


SEEN = seen_script([STARTED, OFF_ELSEWHERE, GAVE_UP])


def seen(p, text):
    return p.evaluate("return window.__seen[arg] === true", arg=text)


# The daemon's reason for a start whose redirect port never opened in time.
KEPT_REASON = "核心转发端口 7892 未能监听"
LOSE_ONE_STATUS = dict(path=r"/api/status$", method="GET", times=1, abort=True)


def in_background(fn):
    """Runs FN (a request of another device that waits for a start) beside the test."""
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    return t


def opened(c, page):
    p = page(c, init=SEEN)
    p.ignore(r"ERR_FAILED", r"ERR_CONNECTION_RESET", r"status of 500")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    return p


def ends_off_without_a_start(c, p, said=GAVE_UP):
    p.wait_text(said, timeout=LONG)
    p.wait_selector(f"{PROXY}[checked=false]")
    p.wait_selector(".proxy-tab .busy", state="detached")
    assert not seen(p, STARTED), "never said started"
    wait_for(lambda: saved_settings(c.box)["proxy_enabled"] is False, "the router turned the proxy off")


def test_a_restart_elsewhere_that_fails_is_followed_to_the_proxy_turned_off(console, page):
    c = console()
    owner_record(c)
    p = opened(c, page)
    page_shows_owner(p)
    core_switches(c, fail="start")
    other = in_background(lambda: c.api("POST", "/api/service/restart", timeout=180))
    wait_for(lambda: starting(c), "the restart under way")
    p.evaluate(BACK_IN_VIEW)
    p.wait_text("启动中...")
    ends_off_without_a_start(c, p)
    other.join(timeout=180)


def test_a_lost_status_read_never_ends_a_follow_as_a_start(console, page):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    core_switches(c, start_delay=45)  # the daemon gives up after about 30 s
    p = opened(c, page)
    p.wait_selector(f"{PROXY}[checked=false]")

    # Another device's start, followed back in view, one status read lost.
    other = in_background(lambda: c.api("POST", "/api/settings", dict(record, proxy_enabled=True), timeout=180))
    wait_for(lambda: starting(c), "the start under way")
    p.evaluate(BACK_IN_VIEW)
    p.wait_text("启动中...")
    p.route(**LOSE_ONE_STATUS)
    ends_off_without_a_start(c, p)
    other.join(timeout=180)

    # This page's own start, its reply cut after 1 s: the reply the router
    # kept says how it ended, with the router's reason.
    p.route(path=r"/api/settings$", method="POST", times=1, forward=True, dropAfter=1000)
    mark = p.mark()
    p.click(PROXY)
    p.wait_request(r"^/api/settings$", since=mark, method="POST")
    p.wait_text("启动中...")
    ends_off_without_a_start(c, p, said=KEPT_REASON)
    assert len(settings_posts(p, mark)) == 1, "not sent again"


def test_a_proxy_turned_off_elsewhere_during_this_pages_start_is_named_so(console, page):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    core_switches(c, start_delay=15)
    p = opened(c, page)
    p.wait_selector(f"{PROXY}[checked=false]")
    mark = p.mark()
    p.click(PROXY)
    wait_for(lambda: starting(c), "this page's start under way")
    assert c.api("POST", "/api/settings", dict(record, proxy_enabled=False), timeout=180).status == 200
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    p.wait_selector(f"{PROXY}[checked=false]", timeout=60000)
    p.wait_until("return window.__seen[arg] === true", arg=OFF_ELSEWHERE, timeout=60000)
    assert not seen(p, GAVE_UP), "not a failed start"
    assert saved_settings(c.box)["proxy_enabled"] is False


def test_a_start_that_failed_before_its_reply_was_given_up_says_the_routers_reason(console, page):
    c = console()
    signed_in_with_the_proxy_off(c)
    core_switches(c, fail="start")  # the core's config check fails: the start ends at once
    p = page(c, init=SEEN)
    p.ignore(r"ERR_FAILED", r"ERR_CONNECTION_RESET", r"ERR_ABORTED", r"status of 500")
    p.clock(install=True)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{PROXY}[checked=false]")
    # The router answers 500 with its reason, which never reaches the page:
    # the reply is held until the save's time limit has passed on the page's clock.
    held_save(p, PROXY)
    wait_for(lambda: saved_settings(c.box)["proxy_enabled"] is False and not starting(c), "the start failed")
    p.clock(fastForward=SAVE_LIMIT_MS + 5000)
    p.wait_text("核心启动失败", timeout=LONG)
    assert p.text(selector=".toast.failure .text").startswith("核心启动失败"), "the router's own reason"
    p.wait_selector(f"{PROXY}[checked=false]")
    p.wait_selector(".proxy-tab .busy", state="detached")
    assert not seen(p, STARTED)
