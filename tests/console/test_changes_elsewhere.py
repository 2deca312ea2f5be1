"""Two pages (or a page and another device) on one router: what one does is
shown in the other within one poll, named as made elsewhere, and work the
other asks for while one runs follows that work. A second install refused
while the first one runs (before its progress says so) ends on that
install's outcome; two choices on one group land in the order clicked
(the first held by the network), and a choice, another account or a
sign-out made elsewhere shows without a click.

The other page is the test itself, through the API, as another device is.
Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os
import threading

from box.scene import EMAIL, PASSWORD, SUBSCRIPTION
from fakes.codehost import API_HOST
from steps import (LOGIN_CARD, LONG, PHONE, answered, choose_locale, close_notice, open_tab, owner_record, quiet,
                   sign_in_from_the_api, wait_for)
from test_install_outlives_page import READY

FAILURE = ".toast.failure"
UPGRADE = "button:has-text('立即升级核心')"
OTHER = "second@zarn.test"


def chip(name):
    return f".nodes-tab .chip:has-text('{name}') button.pick"


def node_tab(c, page, **view):
    """The owner's record on the router, and a page open on its node tab."""
    owner_record(c)
    p = page(c, **view)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "节点列表")
    p.wait_selector(chip("日本 01"), timeout=LONG)
    return p


def router_choice(c, group="Proxy"):
    return next(g["now"] for g in c.api("GET", "/api/proxy-groups").json() if g["name"] == group)


def test_a_second_install_refused_while_one_runs_ends_on_that_install(console, page):
    c = console()
    # the other device's install holds the install lock while its release lookup is slow
    c.scene.codehost.control(hosts={API_HOST: {"delay": 6}})
    owner_record(c, proxy_enabled=False)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "核心管理")
    p.click("button:has-text('检查更新')")
    p.wait_selector(UPGRADE, timeout=LONG)
    # The page must not learn of the other install before its own click:
    # its reads wait until the daemon has answered that click.
    reads = p.route(path=r"^/api/", method="GET", hold=True)
    p.ignore(r"ERR_ABORTED")  # a read held past its own limit
    reply = {}
    other = threading.Thread(target=lambda: reply.setdefault(
        "r", c.api("POST", "/api/core/install", {"mirror": "auto", "force": False}, timeout=200)))
    other.start()
    # Read, never asked: an install asked here to see whether the other one
    # runs could take the install lock just as the other arrives, and turn it away.
    wait_for(lambda: c.api("GET", "/api/core/progress").json()["status"] == "fetching_release",
             "the other install under way")
    p.ignore(r"status of 500")
    mark = p.mark()
    p.click(UPGRADE)
    answered(p, r"^/api/core/install$", since=mark, method="POST", status=500)
    p.unroute(route=reads)
    other.join(timeout=200)
    assert reply["r"].status == 200, reply["r"]
    p.wait_text(READY, timeout=LONG)
    assert p.count(selector=FAILURE) == 0, "the refusal gives way to the install's end"


def test_choices_land_in_order_and_changes_elsewhere_show_without_a_click(console, page):
    c = console()
    p = node_tab(c, page)

    # The first choice held by the network, the second clicked meanwhile: the router ends on the second.
    held = p.route(path=r"^/api/proxy-groups/select$", method="POST", times=1, hold=True)
    mark = p.mark()
    p.click(chip("日本 01"))
    first = p.wait_request(r"^/api/proxy-groups/select$", since=mark, method="POST", answered=False)
    p.click(chip("新加坡 01"))
    # the page's reads of the groups wait until the other device has chosen too
    reads = p.route(path=r"^/api/proxy-groups$", method="GET", hold=True)
    p.release(route=held)
    answered(p, r"^/api/proxy-groups/select$", since=first["index"] + 1, method="POST", timeout=LONG)
    wait_for(lambda: router_choice(c) == "新加坡 01", "the last click on the router")
    p.wait_selector(".nodes-tab .chip.current:has-text('新加坡 01')")
    assert router_choice(c) == "新加坡 01"
    p.wait_request(r"^/api/proxy-groups$", since=first["index"] + 1, method="GET", answered=False, timeout=LONG)

    # A choice made elsewhere before the page has read its own back (as on a busy machine).
    assert c.api("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "香港 01"}).status == 200
    p.unroute(route=reads)
    p.wait_selector(".nodes-tab .chip.current:has-text('香港 01')", timeout=LONG)
    p.wait_text("Proxy 已在其他页面或设备上切换为 香港 01")


def test_another_account_and_a_sign_out_elsewhere_show_without_a_click(console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    p = page(c, viewport={"width": 390, "height": 844})
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_text(EMAIL)
    # Another account signed in elsewhere, then a sign-out elsewhere.
    c.scene.panel.set(user={"email": OTHER, "transfer_enable": 100 * 1024 ** 3, "plan_id": 1})
    r = c.api("POST", "/api/auth/login", {"api_url": "", "email": OTHER, "password": PASSWORD}, timeout=90)
    assert r.status == 200, r
    p.wait_text(OTHER, timeout=LONG)
    p.wait_text(f"已在其他页面或设备上切换为账号 {OTHER}")
    p.screenshot(path=os.path.join(shots, "account-changed-elsewhere-390x844.png"))
    assert p.count(selector=f".account:has-text('{EMAIL}')") == 0
    assert c.api("POST", "/api/auth/logout").status == 200
    p.wait_selector(LOGIN_CARD, timeout=LONG)
    p.wait_text("已在其他页面或设备上退出登录")
    p.screenshot(path=os.path.join(shots, "signed-out-elsewhere-390x844.png"))
    assert p.count(selector="button:has-text('退出')") == 0, "no dashboard"


def test_a_port_being_typed_stays_while_a_change_elsewhere_is_shown(console, page):
    c = console()
    record = owner_record(c, proxy_enabled=False)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    quic = 'role=switch[name="禁用 QUIC 协议"]'
    # The owner has typed a port and not yet pressed Enter when another
    # device's change reaches the page and the view is drawn again.
    p.fill("input.port", "7901")
    flipped = not record["block_quic"]
    assert c.api("POST", "/api/settings", dict(record, block_quic=flipped), timeout=120).status == 200
    p.wait_selector(f"{quic}[checked={str(flipped).lower()}]", timeout=LONG)
    assert p.evaluate("return document.querySelector('input.port').value") == "7901"
    mark = p.mark()
    p.press("input.port", "Enter")
    r = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    sent = json.loads(r["body"])
    assert sent["lan_port"] == 7901 and sent["block_quic"] == flipped, sent
    now = c.api("GET", "/api/settings").json()
    assert (now["lan_port"], now["block_quic"]) == (7901, flipped)


# Three groups holding the same nodes, as a panel's streaming and game groups do:
# the router spreads a choice to every group listing its node.
GROUPED = SUBSCRIPTION.replace(
    '  - {name: "自动选择"',
    '  - {name: Streaming, type: select, proxies: ["香港 01", "新加坡 01"]}\n'
    '  - {name: Games, type: select, proxies: ["日本 01", "新加坡 01"]}\n'
    '  - {name: "自动选择"')


def pill(name):
    return f".nodes-tab .pill:has-text('{name}')"


def test_choices_in_several_groups_land_in_the_order_clicked(console, page):
    c = console(subscription=GROUPED)
    p = node_tab(c, page)

    # Streaming → 新加坡 held by the network, Streaming → 香港 and Proxy → 日本 clicked meanwhile.
    held = p.route(path=r"^/api/proxy-groups/select$", method="POST", times=1, hold=True)
    mark = p.mark()
    p.click(pill("Streaming"))
    p.click(chip("新加坡 01"))
    p.wait_request(r"^/api/proxy-groups/select$", since=mark, method="POST", answered=False)
    p.click(chip("香港 01"))
    p.click(pill("Proxy"))
    p.click(chip("日本 01"))
    p.release(route=held)
    p.wait_text("已成功切换为 日本 01", timeout=LONG)
    wait_for(lambda: router_choice(c) == "日本 01", "the last click on the router")
    sent = [json.loads(r["body"]) for r in p.requests(since=mark)
            if r["method"] == "POST" and r["url"].endswith("/api/proxy-groups/select")]
    assert [(s["group"], s["name"]) for s in sent][-1] == ("Proxy", "日本 01"), sent
    # the router's spreading of the last choice is done once the file holds it; the page agrees
    wait_for(lambda: router_choice(c, "Games") == "日本 01", "the last click spread to Games")
    assert router_choice(c) == "日本 01"
    p.wait_selector(".nodes-tab .chip.current:has-text('日本 01')")
    assert p.count(selector="text=已在其他页面或设备上") == 0

    # Repeated clicks on one node send it once.
    mark = p.mark()
    held = p.route(path=r"^/api/proxy-groups/select$", method="POST", times=1, hold=True)
    p.click(chip("新加坡 01"))
    p.wait_request(r"^/api/proxy-groups/select$", since=mark, method="POST", answered=False)
    for name in ["香港 01", "香港 01", "新加坡 01", "新加坡 01"]:
        p.click(chip(name))
    p.release(route=held)
    p.wait_text("已成功切换为 新加坡 01", timeout=LONG)
    quiet(p, p.mark())
    sent = [json.loads(r["body"])["name"] for r in p.requests(since=mark)
            if r["method"] == "POST" and r["url"].endswith("/api/proxy-groups/select")]
    assert sent == ["新加坡 01"], sent
    assert router_choice(c) == "新加坡 01"


NOTE = ".nodes-tab .away"
ELSEWHERE = {"简体中文": "Proxy 已在其他页面或设备上切换为 香港 01",
             "English": "Proxy was switched to 香港 01 on another page or device",
             "繁體中文": "Proxy 已在其他頁面或裝置上切換為 香港 01"}


def test_only_what_was_done_elsewhere_is_named_so_in_every_language(console, page, shots):
    c = console()
    p = node_tab(c, page, viewport=PHONE)
    p.click(chip("日本 01"))
    p.wait_text("已成功切换为 日本 01", timeout=LONG)

    # The page's own mode switches, one of them restarting the core: nothing is another device's.
    open_tab(p, "网关代理")
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    mark = p.mark()
    p.click("button.mode:has-text('TUN 模式')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    wait_for(lambda: not c.api("GET", "/api/status").json()["openclash"]["starting"], "the core started", 180)
    open_tab(p, "节点列表")
    quiet(p, p.mark())
    quiet(p, p.mark())
    assert p.count(selector=NOTE) == 0, p.text(selector=NOTE)

    # Back in rule mode, a choice made elsewhere: named, in view on a phone, in each language.
    open_tab(p, "网关代理")
    mark = p.mark()
    p.click("button.mode:has-text('智能模式')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    open_tab(p, "节点列表")
    quiet(p, p.mark())
    p.evaluate("window.scrollTo(0, 0)")  # the tab as it opens
    assert c.api("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "香港 01"}).status == 200
    p.wait_text(ELSEWHERE["简体中文"], timeout=LONG)
    for label, text in ELSEWHERE.items():
        choose_locale(p, label)
        p.wait_text(text)
        box = p.evaluate("const r = document.querySelector('.nodes-tab .away').getBoundingClientRect();"
                         " return [r.top, r.bottom, window.innerHeight, window.scrollY]")
        assert box[0] >= 0 and box[1] <= box[2] and box[3] == 0, (label, box)
        p.screenshot(path=os.path.join(shots, f"choice-elsewhere-{label}-390x844.png"))
