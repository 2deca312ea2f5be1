"""The router's record changes behind the page, and replies go missing:
a save carries the owner's changes on the record the router holds at that
moment (never an older one the page read before); a page back in view
reads again; a save whose reply is lost, or that gets none within its
time limit, ends on the reply the router kept of it (a start's failure
with the router's reason) and is never sent again; changes waiting behind a start are marked unsaved on their
controls and leaving the page asks first; a running core whose node list
fails is no start; a refused rules save keeps every typed row, the refused
one marked. Screenshots at 320×640 and 1280×800: `unsaved-*`,
`rules-refused-*`.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os

from steps import (FETCH_LOG, IPV6, LONG, PROXY, answered, close_notice, core_starts, core_switches, fetches,
                   gone_target_after, held_save, open_tab, owner_record, page_shows_owner, saved_settings, settings_posts,
                   sign_in_from_the_api, wait_for)
from test_router_reads import first_seen

QUIC = 'role=switch[name="禁用 QUIC 协议"]'
TUN = "button.mode:has-text('TUN 模式')"
UNSAVED = ".unsaved-tag"
SIZES = [{"width": 320, "height": 640}, {"width": 1280, "height": 800}]
SAVE_LIMIT_MS = 300000  # the page's time limit for a settings save (console/src/api.js)
NETWORK_FAIL = "text=网络请求失败"
GAVE_UP = "代理服务没能启动，路由器已将它关闭"
# The daemon's reply to a save lost on its way back: the daemon gets the
# request, the page's connection is reset 300 ms later.
LOSE_REPLY = dict(path=r"/api/settings$", method="POST", times=1, forward=True, dropAfter=300)


def row_of(switch_name):
    """The settings row holding the switch SWITCH_NAME."""
    return f".row:has([aria-label='{switch_name}'])"


def shots_at(p, shots, name):
    for size in SIZES:
        p.viewport(**size)
        p.evaluate("window.scrollTo(0, 0); return new Promise((r) => requestAnimationFrame(() => r(1)))")
        p.screenshot(path=os.path.join(shots, f"{name}-{size['width']}x{size['height']}.png"), fullPage=True)
    p.viewport(width=1280, height=800)


def signed_in_with_the_proxy_off(c):
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    record = c.api("GET", "/api/settings").json()
    assert record["proxy_enabled"] is False
    return record


def starting(c):
    return c.api("GET", "/api/status").json()["openclash"]["starting"]


BACK_IN_VIEW = """
for (const state of ['hidden', 'visible']) {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true })
  Object.defineProperty(document, 'hidden', { value: state === 'hidden', configurable: true })
  document.dispatchEvent(new Event('visibilitychange'))
}
return 1"""


def test_saves_are_built_on_the_routers_record_and_one_that_never_answers_is_given_up(console, page):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    p = page(c, init=FETCH_LOG)
    p.clock(install=True)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{PROXY}[checked=false]")

    # A save the daemon takes but never answers: a later change waits behind it.
    held = held_save(p, IPV6)
    wait_for(lambda: saved_settings(c.box) == dict(record, enable_ipv6=True), "the daemon took it")
    p.click(QUIC)
    p.wait_selector(f"{row_of('禁用 QUIC 协议')} {UNSAVED}")
    # Not given up before the daemon's longest start could have ended (5 s
    # before the save's own limit, counted from when it went out: the page's
    # clock runs on meanwhile, as fast or slow as the machine)...
    (sent,) = fetches(p, "POST", "/api/settings")
    ahead = sent["start"] + SAVE_LIMIT_MS - 5000 - p.evaluate("return Date.now()")
    assert ahead > 0, ahead
    p.clock(fastForward=ahead)
    p.evaluate("return new Promise((r) => setTimeout(() => r(1), 0))")
    (waiting,) = fetches(p, "POST", "/api/settings")
    assert waiting["end"] is None, "still waiting for its reply"
    # ...past its limit the reply counts as lost: the record says the daemon has it.
    p.clock(fastForward=10000)
    second = answered(p, r"^/api/settings$", since=held["index"] + 1, method="POST", timeout=60000)
    assert json.loads(second["body"]) == dict(record, enable_ipv6=True, block_quic=False)
    p.wait_selector(UNSAVED, state="detached")
    assert p.count(selector=".toast.failure") == 0, "nothing failed"
    assert saved_settings(c.box) == dict(record, enable_ipv6=True, block_quic=False)
    record = saved_settings(c.box)

    # Another page turns the proxy on and picks TUN; this page still shows
    # the proxy off. Its next change goes out on the router's record.
    other = dict(record, proxy_enabled=True, tun_mode="tun")
    assert c.api("POST", "/api/settings", other, timeout=120).status == 200
    mark = p.mark()
    p.click(QUIC)
    post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(post["body"]) == dict(other, block_quic=True), "never the older record the page showed"
    p.wait_selector(f"{PROXY}[checked=true]")
    p.wait_selector(f"{TUN}[aria-pressed=true]")
    wait_for(lambda: saved_settings(c.box) == dict(other, block_quic=True), "the change saved")

    # Changed again behind the page: shown once the page is back in view, without a save.
    assert c.api("POST", "/api/settings", dict(other, block_quic=True, lan_port=7901), timeout=120).status == 200
    posts = len(settings_posts(p))
    p.evaluate(BACK_IN_VIEW)
    p.wait_until("return document.querySelector('input[type=number]')?.value === '7901'")
    assert len(settings_posts(p)) == posts


def test_changes_behind_a_start_are_marked_and_a_lost_reply_is_followed_to_the_starts_end(console, page, shots):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    core_switches(c, start_hold=60)  # the core comes up once let go
    p = page(c, init=FETCH_LOG)
    p.ignore(r"ERR_CONNECTION_RESET", r"ERR_FAILED", r"status of 500")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)

    # Run mode and IPv6 changed while the switch's start runs: marked unsaved, not current.
    mark = p.mark()
    p.click(PROXY)
    p.wait_text("启动中...")
    p.click(TUN)
    p.click(IPV6)
    p.wait_selector(f"{TUN} {UNSAVED}")
    p.wait_selector(f"{row_of('IPv6 代理')} {UNSAVED}")
    assert p.count(selector=f"{TUN}:has-text('当前')") == 0
    shots_at(p, shots, "unsaved")
    # Leaving now asks first; the owner stays.
    p.evaluate("setTimeout(() => location.reload(), 0); return 1")
    wait_for(lambda: [d for d in p.dialogs() if d["type"] == "beforeunload"], "the leave-page prompt", timeout=30)
    p.wait_selector(f"{TUN} {UNSAVED}")
    core_switches(c, start_hold=0)
    first = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(first["body"]) == dict(record, proxy_enabled=True), "the switch's save alone"
    second = answered(p, r"^/api/settings$", since=first["index"] + 1, method="POST", timeout=LONG)
    want = dict(record, proxy_enabled=True, tun_mode="tun", enable_ipv6=True)
    assert json.loads(second["body"]) == want
    p.wait_selector(UNSAVED, state="detached")
    p.wait_selector(f"{TUN}:has-text('当前')")
    assert saved_settings(c.box) == want
    prompts = len(p.dialogs())
    p.reload()
    p.wait_selector(f"{PROXY}[checked=true]")
    assert len(p.dialogs()) == prompts, "nothing waited: no prompt"

    # Proxy off, then on again with its reply lost while the start fails:
    # the switch says it is starting until the reply the router kept says
    # how the start ended, in the router's words.
    mark = p.mark()
    p.click(PROXY)
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    p.wait_selector(f"{PROXY}[checked=false]")
    p.wait_selector(".proxy-tab .busy", state="detached")
    record = saved_settings(c.box)
    core_switches(c, fail="start", start_hold=60)  # the start fails once let go
    starts = len(core_starts(c))
    p.route(**LOSE_REPLY)
    mark = p.mark()
    p.click(PROXY)
    p.wait_text("启动中...")
    core_switches(c, start_hold=0)
    p.wait_text("核心启动失败", timeout=LONG)
    assert p.count(selector=NETWORK_FAIL) == 0, "the outcome, never a network failure"
    p.wait_selector(f"{PROXY}[checked=false]")
    assert p.count(selector=".top .dot.on") == 0
    assert starting(c) is False
    # The next change never sends the switch the router turned off.
    core_switches(c, fail=None)
    mark = p.mark()
    p.click(QUIC)
    post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(post["body"]) == dict(record, block_quic=False)
    assert len(core_starts(c)) == starts + 1, "the failed start only"

    # On again, its reply lost while the core is slow to come up: the page
    # says it is starting meanwhile, then the proxy is on and nothing failed.
    core_switches(c, start_hold=60)
    p.route(**LOSE_REPLY)
    mark = p.mark()
    p.click(PROXY)
    p.wait_text("启动中...")
    wait_for(lambda: starting(c) is True, "the daemon saying a start is under way", timeout=60)
    core_switches(c, start_hold=0)
    p.wait_text("代理服务已成功启动！", timeout=LONG)
    p.wait_selector(f"{PROXY}[checked=true]")
    assert p.count(selector=".toast.failure") == 0
    assert p.count(selector=".top .dot.on") == 1
    assert len(settings_posts(p, mark)) == 1, "the lost save was not sent again"
    assert saved_settings(c.box) == dict(record, block_quic=False, proxy_enabled=True)
    assert len(core_starts(c)) == starts + 2


def test_a_running_core_is_no_start_and_a_refused_rules_save_keeps_the_typed_rows(console, page, shots):
    c = console()
    record = owner_record(c)
    # The running core's node list fails: the page must not take that for a start.
    core_switches(c, answers={"GET /proxies": [503] * 500})
    p = page(c, init=FETCH_LOG + first_seen(".proxy-tab .busy"))
    p.ignore(r"status of 422")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    page_shows_owner(p)
    answered(p, r"^/api/status$")
    mark = p.mark()
    p.click(IPV6)
    post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(post["body"]) == dict(record, enable_ipv6=True)
    assert not [r for r in p.api_requests() if "/api/nodes/meta" in r["url"]], "no node list read"
    assert p.evaluate("return window.__firstSeen[arg]", arg=".proxy-tab .busy") is None, "never said starting"
    wait_for(lambda: saved_settings(c.box) == dict(record, enable_ipv6=True), "the change saved")

    # A rule whose node an import took away: the owner edits it and adds
    # three, and the save is refused.
    record = gone_target_after(c, dict(record, enable_ipv6=True))
    p.reload()
    page_shows_owner(p)
    open_tab(p, "分流规则")
    table = "section.rule-table >> nth=0"
    rows = f"{table} >> .rule"
    p.fill(f"{rows} >> nth=5 >> input.payload", "new.example")
    for _ in range(3):
        p.click(f"{table} >> button.add")
    p.evaluate("const s = document.querySelectorAll('section.rule-table')[0].querySelectorAll('.rule')[7]"
               ".querySelector('select.type'); s.value = 'IP-CIDR'; s.dispatchEvent(new Event('change')); return 1")
    for i, payload in ((6, "a.example"), (7, "10.9.0.0/16"), (8, "b.example")):
        p.fill(f"{rows} >> nth={i} >> input.payload", payload)
    typed = ["DOMAIN-SUFFIX,new.example,香港 01", "DOMAIN-SUFFIX,a.example,Proxy", "IP-CIDR,10.9.0.0/16,Proxy",
             "DOMAIN-SUFFIX,b.example,Proxy"]
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    refused = answered(p, r"^/api/settings$", since=mark, method="POST", status=422, timeout=LONG)
    assert json.loads(refused["body"])["prepend_rules"][5:] == typed
    p.wait_text("设置未保存：前置规则第 6 条")
    payloads = ("return [...document.querySelectorAll('section.rule-table')[0].querySelectorAll('input.payload')]"
                ".map((i) => i.value)")
    assert p.evaluate(payloads)[5:] == ["new.example", "a.example", "10.9.0.0/16", "b.example"], \
        "nothing typed is lost"
    marks = ("return [...document.querySelectorAll('section.rule-table')[0].querySelectorAll('.rule')]"
             ".map((r) => [Boolean(r.querySelector('.unsaved-tag')), r.classList.contains('refused')])")
    assert p.evaluate(marks) == [[False, False]] * 5 + [[True, True]] + [[True, False]] * 3
    assert saved_settings(c.box) == record
    shots_at(p, shots, "rules-refused")

    # Pointed at a target the core has, and saved: every mark goes.
    p.evaluate("const s = document.querySelectorAll('section.rule-table')[0].querySelectorAll('.rule')[5]"
               ".querySelector('select.policy'); s.value = 'DIRECT'; s.dispatchEvent(new Event('change')); return 1")
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    p.wait_selector(f"section.rule-table {UNSAVED}", state="detached")
    assert p.count(selector="section.rule-table .rule.refused") == 0
    typed[0] = "DOMAIN-SUFFIX,new.example,DIRECT"
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == record["prepend_rules"][:5] + typed,
             "the rows saved")
