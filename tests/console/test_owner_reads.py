"""What the owner reads and sees: long node and group names readable in
full (hover and long press), a group's type badge on one line, every tab
of the tab bar reachable on a 320-pixel phone, the locale's words for a
sync that never reached the router, a failed start's error kept until it is closed
(a long one and a short one, in Chinese and English), and the
two pop-ups of a first sign-in one after the other. Screenshots at 320×640,
390×844 and 1280×800, in Chinese and English.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

import pytest

from box.scene import SUBSCRIPTION
from steps import LONG, NOTICE_DIALOG, answered, close_notice, core_switches, open_tab, sign_in_from_the_api

LONG = 180000  # ms
SIZES = [{"width": 320, "height": 640}, {"width": 390, "height": 844}, {"width": 1280, "height": 800}]
LOCALES = {"zh-CN": {"nodes": "节点列表", "proxy": "网关代理", "sync": "同步订阅", "menu": "简体中文"},
           "en": {"nodes": "Nodes", "proxy": "Gateway", "sync": "Sync subscription", "menu": "English"}}
LONG_NODE = "新加坡 002 IEPL 专线 | 流媒体解锁 | 家宽原生 IP | 1.5 倍率"
LONG_GROUP = "自动优选 · 亚洲低延迟节点组 Asia Low Latency"
LONG_NAMES = SUBSCRIPTION.replace('"新加坡 01"', f'"{LONG_NODE}"').replace('"自动选择"', f'"{LONG_GROUP}"')


def shot(p, shots, name, size, whole=True):
    """WHOLE: the whole page, else what the screen shows (pop-ups, toasts)."""
    p.evaluate("window.scrollTo(0, 0); return new Promise((r) => requestAnimationFrame(() => r(1)))")
    p.screenshot(path=os.path.join(shots, f"{name}-{size['width']}x{size['height']}.png"), fullPage=whole)


def dashboard_with_long_names(console, page, size):
    """A signed-in dashboard whose subscription has a long node and group name."""
    c = console(subscription=LONG_NAMES)
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    p = page(c, viewport=size)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    return p


def choose_locale(p, code):
    p.click("button[aria-haspopup=menu]")
    p.click(f"[role=menuitemradio]:has-text('{LOCALES[code]['menu']}')")
    p.wait_until("return document.documentElement.lang === arg", arg=code)


# The tab bar: each tab inside the bar and the screen, its label not cut.
TAB_BAR = """
const nav = document.querySelector('nav.tabs')
const box = nav.getBoundingClientRect()
return {
  scrolls: nav.scrollWidth > nav.clientWidth + 1,
  tabs: [...nav.querySelectorAll('[role=tab]')].map((t) => {
    const r = t.getBoundingClientRect()
    return { label: t.textContent.trim(),
             inside: r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.right <= innerWidth,
             cut: t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 1 }
  }),
}"""

# A member chip and a group pill by their full names: is the name cut, what
# does the title say, on how many lines does the pill's badge sit.
NAMES = """
const chip = [...document.querySelectorAll('.nodes-tab .chip .pick')].find((b) => b.title === arg.node)
const pill = [...document.querySelectorAll('.nodes-tab .pill')].find((b) => b.title === arg.group)
const lines = (el) => { const r = document.createRange(); r.selectNodeContents(el); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size }
const name = chip?.querySelector('.name')
return {
  chip: Boolean(chip), chipCut: name ? name.scrollWidth > name.clientWidth : null,
  pill: Boolean(pill), badge: pill ? pill.querySelector('.badge').textContent.trim() : null,
  badgeLines: pill ? lines(pill.querySelector('.badge')) : null,
}"""


def test_long_names_badges_and_the_tab_bar_at_three_sizes_in_two_languages(console, page, shots):
    p = dashboard_with_long_names(console, page, SIZES[0])
    for code, words in LOCALES.items():
        if code != "zh-CN":
            choose_locale(p, code)
        for size in SIZES:
            p.viewport(**size)
            open_tab(p, words["proxy"])
            bar = p.evaluate(TAB_BAR)
            assert not bar["scrolls"] and all(t["inside"] and not t["cut"] for t in bar["tabs"]), (code, size, bar)
            shot(p, shots, f"tabs-proxy-{code}", size)
            open_tab(p, words["nodes"])
            p.wait_selector(".nodes-tab .chip", timeout=LONG)
            names = p.evaluate(NAMES, arg={"node": LONG_NODE, "group": LONG_GROUP})
            assert names["chip"] and names["pill"], names
            assert names["chipCut"], "the long name is cut on the chip; the title holds it whole"
            assert names["badge"] == {"zh-CN": "自动优选", "en": "Auto best"}[code], names
            assert names["badgeLines"] == 1, (code, size, names)
            shot(p, shots, f"nodes-long-names-{code}", size)


LONG_PRESS = """
const el = [...document.querySelectorAll(arg.selector)].find((b) => b.title === arg.name)
const r = el.getBoundingClientRect()
const at = { bubbles: true, cancelable: true, pointerType: 'touch', pointerId: 7, isPrimary: true,
             clientX: r.left + 8, clientY: r.top + 8 }
el.dispatchEvent(new PointerEvent('pointerdown', at))
// the finger stays down for 700 ms: the press itself, not a wait for the page
await new Promise((done) => setTimeout(done, 700))
el.dispatchEvent(new PointerEvent('pointerup', at))
el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, clientX: at.clientX, clientY: at.clientY }))
return document.querySelector('.toast .text')?.textContent ?? null
"""


def test_a_long_press_shows_the_whole_name_and_picks_nothing(console, page):
    p = dashboard_with_long_names(console, page, SIZES[1])
    open_tab(p, "节点列表")
    p.wait_selector(".nodes-tab .chip", timeout=LONG)
    mark = p.mark()
    assert p.evaluate("return (async () => {" + LONG_PRESS + "})()",
                      arg={"selector": ".nodes-tab .chip .pick", "name": LONG_NODE}) == LONG_NODE
    assert p.evaluate("return (async () => {" + LONG_PRESS + "})()",
                      arg={"selector": ".nodes-tab .pill", "name": LONG_GROUP}) == LONG_GROUP
    # A pick would leave at once; two metrics polls later nothing has.
    first = answered(p, r"^/api/metrics$", since=mark)
    answered(p, r"^/api/metrics$", since=first["index"] + 1)
    assert not [r for r in p.api_requests(mark) if r["method"] == "POST"], "a long press picks nothing"
    assert p.count(selector=f".nodes-tab .pill.on[title='{LONG_GROUP}']") == 0


# How long the page asks about a sync whose reply is lost (console/src/api.js SYNC_LIMIT_MS).
SYNC_LIMIT_MS = 360000


@pytest.mark.parametrize("code", list(LOCALES))
def test_a_sync_that_never_reaches_the_router_in_the_locales_words(code, console, page):
    c = console()
    sign_in_from_the_api(c)
    p = page(c, viewport=SIZES[1])
    p.clock(install=True)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    if code != "zh-CN":
        choose_locale(p, code)
    p.route(path=r"/api/subscribe/fetch$", abort=True)
    p.ignore(r"ERR_FAILED")
    mark = p.mark()
    p.click(f"button:has-text('{LOCALES[code]['sync']}')")
    # the router, asked, never got it: it goes again with its key, lost again, until the sync's limit
    answered(p, r"^/api/outcome$", since=mark)
    p.clock(fastForward=SYNC_LIMIT_MS + 60000)
    want = {"zh-CN": "不知道「同步订阅」是否已完成：路由器没有收到它，再次发送也没送到",
            "en": ("Not known whether syncing the subscription went through: the router never got it, "
                   "and sending it again failed too")}[code]
    p.wait_text(want, timeout=LONG)
    assert "Failed to fetch" not in p.text(selector=".toast")
    sent = [r for r in p.api_requests(mark) if r["url"].endswith("/api/subscribe/fetch")]
    assert len(sent) >= 2, "sent again with its key"


# Starts that fail: the fake core's switch, the daemon's words, whether they are long.
FAILED_STARTS = {
    "long": ({"fail": "start"}, "核心启动失败", True),
    # the core is seen running, then ends without a word before its port opens
    "short": ({"fail": "quiet", "quiet_after": 3}, "核心转发端口 7892 未能监听", False),
}


@pytest.mark.parametrize("kind", list(FAILED_STARTS))
def test_a_failed_start_stays_until_it_is_closed_in_every_language(kind, console, page, shots):
    switches, words, long = FAILED_STARTS[kind]
    c = console()
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    core_switches(c, **switches)
    p = page(c, viewport=SIZES[0])
    p.ignore(r"status of 500")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    for code in LOCALES:
        if code != "zh-CN":
            choose_locale(p, code)
        mark = p.mark()
        p.click("role=switch >> nth=0")
        answered(p, r"^/api/settings$", since=mark, method="POST", status=500, timeout=LONG)
        p.wait_text(words)
        error = p.text(selector=".toast.failure .text")
        assert (len(error) > 40) == long, error
        # 8 s later it is still there, and the switch is back off.
        p.evaluate("return new Promise((r) => setTimeout(() => r(1), 8000))")
        assert p.text(selector=".toast.failure .text") == error
        assert p.evaluate("return document.querySelector('[role=switch]').getAttribute('aria-checked')") == "false"
        if long:
            for size in SIZES:
                p.viewport(**size)
                shot(p, shots, f"toast-long-error-{code}", size, whole=False)
        p.click(".toast.failure button.close")
        p.wait_selector(".toast.failure", state="detached")


def test_the_first_sign_in_without_a_core_shows_the_pop_ups_one_after_the_other(console, page, shots):
    c = console(core_installed=False)
    core_prompt = {"zh-CN": ("请先下载 Mihomo 核心", "稍后"), "en": ("Please download the Mihomo core first", "Later")}
    for code in LOCALES:
        p = page(c, viewport=SIZES[0], init=f"localStorage.setItem('app_locale', '{code}')")
        p.goto(f"{c.origin}/?token={c.token}")
        if code == "zh-CN":
            p.fill("input[type=email]", "owner@zarn.test")
            p.fill("input[type=password]", "correct horse")
            p.click("button.submit")
        # (signed in already for the second language: a fresh tab asks for both again)
        title, later = core_prompt[code]
        p.wait_selector(f"{NOTICE_DIALOG}[aria-label='{title}']", timeout=LONG)
        answered(p, r"^/api/user/notice/fetch$")
        for size in SIZES:
            p.viewport(**size)
            p.evaluate("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(1)), 300))")
            assert p.count(selector=NOTICE_DIALOG) == 1, "one pop-up at a time"
            shot(p, shots, f"popup-core-missing-{code}", size, whole=False)
        p.click(f"{NOTICE_DIALOG} button:has-text('{later}')")
        p.wait_selector(f"{NOTICE_DIALOG}[aria-label='{title}']", state="detached")
        p.wait_selector(f"{NOTICE_DIALOG}[aria-label='欢迎使用']")
        for size in SIZES:
            p.viewport(**size)
            assert p.count(selector=NOTICE_DIALOG) == 1
            shot(p, shots, f"popup-notice-{code}", size, whole=False)
        p.click(f"{NOTICE_DIALOG} button.primary")
        p.wait_selector(NOTICE_DIALOG, state="detached")
