"""The views that depend on the router's settings while those are not read:
the core's state (running follows the proxy switch), the node groups (which
ones show follows the routing mode) and the service checks' exit (it starts
from the routing mode's group) say the settings are unread, never a default
taken for the router's value, until a read works. The status is read beside
the settings, so a settings read that hangs never holds the dashboard back.
Screenshots `unread-views-*` at 320×640 and 1280×800.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

from steps import (DESKTOP, FETCH_LOG, answered, close_notice, fetches, open_tab, owner_record,
                   sign_in_from_the_api)

SMALL = {"width": 320, "height": 640}

# A script each document runs first: when the dashboard first showed (ms
# since the epoch, as the fetch log), and what the first unread card said.
FIRST_SEEN = """
window.__seen = { dashboard: null, unread: null }
new MutationObserver(() => {
  const seen = window.__seen
  if (seen.dashboard === null && document.querySelector('.hero')) seen.dashboard = Date.now()
  const card = document.querySelector('.settings-unread')
  if (seen.unread === null && card) seen.unread = card.textContent.trim()
}).observe(document, { childList: true, subtree: true })
"""

CORE_PILL = ".core-tab .status .state"
CHAIN = ".unlock-tab .chain"


def text_of(p, selector):
    return p.evaluate("return document.querySelector(arg)?.textContent.trim() ?? null", arg=selector)


def shots_of_the_views(p, shots, state):
    for size in (SMALL, DESKTOP):
        p.viewport(**size)
        for label, name in (("节点列表", "nodes"), ("解锁检测", "unlock"), ("核心管理", "core")):
            open_tab(p, label)
            p.evaluate("window.scrollTo(0, 0); return 1")
            p.screenshot(path=os.path.join(shots, f"unread-views-{state}-{name}-{size['width']}x{size['height']}.png"),
                         fullPage=True)
    p.viewport(**SMALL)


def test_a_hung_settings_read_never_holds_the_dashboard_back(console, page):
    c = console()
    sign_in_from_the_api(c)
    p = page(c, viewport=SMALL, init=FETCH_LOG + FIRST_SEEN)
    # The first settings read hangs: the dashboard comes with the status, its
    # settings views saying the record is being read.
    held = p.route(path=r"/api/settings$", method="GET", times=1, hold=True)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(".hero")
    read = fetches(p, "GET", "/api/settings")[0]
    seen = p.evaluate("return window.__seen")
    assert read["end"] is None or seen["dashboard"] < read["end"], ("the dashboard waited for the settings", read, seen)
    assert seen["unread"] is not None and "正在读取路由器的设置" in seen["unread"], seen
    p.release(route=held)
    close_notice(p)
    p.wait_until("return document.querySelector('input.port')?.value === '7893'")
    assert p.count(selector=".settings-unread") == 0


def test_views_say_the_settings_are_unread_until_a_read_works(console, page, shots):
    c = console()
    owner_record(c, routing_mode="global")
    p = page(c, viewport=SMALL)
    # Every settings read answered 500: each view says so, and none shows a
    # default as the router's value.
    failing = p.route(path=r"/api/settings$", method="GET", status=500,
                      contentType="text/plain; charset=utf-8", body="busy")
    p.ignore(r"status of 500")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    answered(p, r"^/api/settings$", method="GET", status=500)
    p.wait_selector(".proxy-tab .settings-unread:has-text('无法读取路由器的设置')")
    open_tab(p, "核心管理")
    assert text_of(p, CORE_PILL) == "已安装核心 · 代理状态未读取"
    open_tab(p, "节点列表")
    answered(p, r"^/api/proxy-groups$")
    p.wait_selector(".nodes-tab .settings-unread:has-text('分流模式未能读取')")
    assert p.count(selector=".nodes-tab .pill") == 0, "no group is offered for a routing mode not read"
    assert "策略组" not in (text_of(p, ".nodes-tab h2 small") or "")
    open_tab(p, "解锁检测")
    assert text_of(p, f"{CHAIN} .unread") == "分流模式未能读取"
    assert p.count(selector=f"{CHAIN} .step") == 0 and "未获取到策略组" not in text_of(p, CHAIN)
    assert p.count(selector=".unlock-tab button:has-text('一键检测'):not([disabled])") == 0
    shots_of_the_views(p, shots, "unread")

    # Once a read works, the router's values: the core runs, global mode
    # offers its one group, the exit starts from it.
    p.unroute(route=failing)
    answered(p, r"^/api/settings$", since=p.mark(), method="GET", timeout=60000)
    open_tab(p, "核心管理")
    p.wait_until("return document.querySelector(arg)?.textContent.trim() === '运行中 (PID 生效)'", arg=CORE_PILL)
    open_tab(p, "节点列表")
    p.wait_selector(".nodes-tab .pill[title=GLOBAL]")
    assert p.count(selector=".nodes-tab .pill") == 1
    open_tab(p, "解锁检测")
    p.wait_until("return document.querySelector(arg)?.textContent.trim() === 'GLOBAL'", arg=f"{CHAIN} .step")
    shots_of_the_views(p, shots, "read")
