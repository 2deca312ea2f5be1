"""Writes whose reply is lost, settled by what the router kept of their key
(the page never guesses from other reads): an install and a settings save
cut by a restart of the router's daemon (the install ends with it, said
so, and is not sent again; the save goes again and lands on the new run's
record; the page says once that the helper restarted, and stops reading
the install's progress); a choice whose reply is lost on a slow core ends
taken, and the page's own choice spread to a group after another device's
change there is not named as another device's; a start that fails says
the router's own reason, with its reply or without it, never that another
device turned the proxy off; a save cut before it reached the router
keeps the typed port marked until the router, asked, says it never got
it, and then goes again with the same key; a geo download the router kept
saying was still running ends, past its limit, with words that follow a
change of language. Screenshots at 390×844 and 1280×800: `helper-restarted-*`,
`outcome-not-known-*`.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os
import threading

from fakes.geodata import GeoSource
from steps import (DESKTOP, FETCH_LOG, IPV6, LONG, PHONE, PROXY, answered, choose_locale, close_notice, core_switches,
                   fetches, open_tab, owner_record, quiet, restart_daemon, saved_settings, wait_for)
from test_changes_elsewhere import GROUPED, chip, pill, router_choice
from test_install_outlives_page import DOWNLOAD, slow_code_host, to_core_tab
from test_router_changes import signed_in_with_the_proxy_off, starting
from test_start_facts import seen, seen_script

FAILURE = ".toast.failure .text"
OFF_ELSEWHERE = "代理服务已在其他页面或设备上关闭"
STARTED = "代理服务已成功启动！"
START_FAILED = "核心启动失败"
SEEN = seen_script([STARTED, OFF_ELSEWHERE, "网络请求失败"])


def shots_at(p, shots, name):
    for size in (PHONE, DESKTOP):
        p.viewport(**size)
        p.evaluate("window.scrollTo(0, 0); return new Promise((r) => requestAnimationFrame(() => r(1)))")
        p.screenshot(path=os.path.join(shots, f"{name}-{size['width']}x{size['height']}.png"))
    p.viewport(**DESKTOP)


def test_a_restart_ends_the_install_and_sends_the_save_again(console, page, shots):
    c = console(core_installed=False)
    slow_code_host(c)
    record = signed_in_with_the_proxy_off(c)
    p = page(c, init=FETCH_LOG)
    # (while the daemon is down the page's reads fail, and say so)
    p.ignore(r"net::ERR_", r"status of 412", r"Failed to fetch", r"加载策略组失败", r"获取公告接口失败")
    to_core_tab(p, c)
    # A settings save that has not reached the router when it restarts.
    held = p.route(path=r"^/api/settings$", method="POST", times=1, hold=True)
    open_tab(p, "网关代理")
    mark = p.mark()
    p.click(IPV6)
    p.wait_request(r"^/api/settings$", since=mark, method="POST", answered=False)
    # An install under way when the router's daemon restarts.
    open_tab(p, "核心管理")
    p.click(DOWNLOAD)
    p.wait_until("const b = document.querySelector('.mirrors .progress b');"
                 "return b && parseInt(b.textContent, 10) > 5", timeout=LONG)
    restart_daemon(c)
    p.release(route=held, abort=True)

    p.wait_text("「安装核心」随路由器上助手的重启中止", timeout=LONG)
    p.wait_text("路由器上的助手已重新启动（")
    p.wait_selector("button:not([disabled]):has-text('下载最新核心')")
    wait_for(lambda: saved_settings(c.box) == dict(record, enable_ipv6=True), "the save sent again, on the new run")
    p.wait_selector(".unsaved-tag", state="detached", timeout=LONG)
    saves = [f for f in fetches(p, "POST", "/api/settings")]
    assert [json.loads(f["body"])["enable_ipv6"] for f in saves] == [True] * len(saves)
    assert saves[0]["status"] == "failed" and saves[1]["status"] == 412 and saves[-1]["status"] == 200, saves
    assert len(fetches(p, "POST", "/api/core/install")) == 1, "the install is not sent again"
    assert p.count(selector="text=路由器上的助手已重新启动（") == 1, "said once"
    # The install's end was the router's: its progress is read no more.
    ended = p.mark()
    quiet(p, ended)
    reads = [r for r in p.api_requests(ended) if r["url"].endswith("/api/core/progress")]
    assert len(reads) <= 1, reads
    shots_at(p, shots, "helper-restarted")


NOTE = ".nodes-tab .away"


def test_choices_lost_on_a_slow_core_or_spread_after_another_devices_change(console, page):
    c = console(subscription=GROUPED)
    owner_record(c)
    for group, name in (("Games", "新加坡 01"), ("Proxy", "香港 01")):
        assert c.api("POST", "/api/proxy-groups/select", {"group": group, "name": name}).status == 200
    wait_for(lambda: router_choice(c, "Games") == "新加坡 01" and router_choice(c, "Proxy") == "香港 01",
             "Games on 新加坡 01, Proxy on 香港 01")
    p = page(c)
    p.ignore(r"ERR_CONNECTION_RESET")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "节点列表")
    p.wait_selector(chip("日本 01"), timeout=LONG)

    # The page picks Games → 日本 01, held on its way; meanwhile another device picks Proxy → 新加坡 01.
    held = p.route(path=r"^/api/proxy-groups/select$", method="POST", times=1, hold=True)
    p.click(pill("Games"))
    mark = p.mark()
    p.click(chip("日本 01"))
    p.wait_request(r"^/api/proxy-groups/select$", since=mark, method="POST", answered=False)
    assert c.api("POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "新加坡 01"}).status == 200
    p.wait_text("Proxy 已在其他页面或设备上切换为 新加坡 01", timeout=LONG)
    # The page's choice lands, and the router spreads it to Proxy: the page's own doing.
    p.release(route=held)
    p.wait_text("已成功切换为 日本 01", timeout=LONG)
    wait_for(lambda: router_choice(c, "Proxy") == "日本 01", "the page's choice spread to Proxy")
    p.click(pill("Proxy"))
    p.wait_selector(".nodes-tab .chip.current:has-text('日本 01')", timeout=LONG)
    quiet(p, p.mark())
    assert p.count(selector=f"{NOTE}:has-text('日本 01')") == 0, p.text(selector=NOTE)

    # A choice whose reply is lost while the core is slow to switch: taken, nothing failed.
    core_switches(c, routes={"PUT /proxies/Proxy": {"sleep": 1.5}})
    p.route(path=r"^/api/proxy-groups/select$", method="POST", times=1, forward=True, dropAfter=0)
    mark = p.mark()
    p.click(chip("香港 01"))
    p.wait_text("已成功切换为 香港 01", timeout=LONG)
    assert p.count(selector=".toast.failure") == 0
    assert router_choice(c, "Proxy") == "香港 01"
    p.wait_selector(".nodes-tab .chip.current:has-text('香港 01')", timeout=LONG)
    sent = [r for r in p.api_requests(mark) if r["method"] == "POST" and r["url"].endswith("/api/proxy-groups/select")]
    assert len(sent) == 1, "not sent again"


def test_a_failed_start_says_the_routers_reason_with_its_reply_or_without(console, page):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    core_switches(c, fail="start")
    p = page(c, init=SEEN)
    p.ignore(r"ERR_CONNECTION_RESET", r"status of 500")
    p.clock(install=True)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{PROXY}[checked=false]")

    # Its reply comes: the router's reason, and the switch off as the page's own outcome.
    mark = p.mark()
    p.click(PROXY)
    answered(p, r"^/api/settings$", since=mark, method="POST", status=500, timeout=LONG)
    p.wait_text(START_FAILED, timeout=LONG)
    p.wait_selector(f"{PROXY}[checked=false]")
    quiet(p, p.mark())
    p.click(".toast.failure button.close")

    # Its reply lost while the start runs, and another device changes QUIC meanwhile.
    core_switches(c, fail="start", start_hold=60)
    p.route(path=r"^/api/settings$", method="POST", times=1, forward=True, dropAfter=300)
    p.click(PROXY)
    p.wait_text("启动中...")
    wait_for(lambda: starting(c), "the start under way")
    other = {}
    quic = threading.Thread(target=lambda: other.setdefault("r", c.api(
        "POST", "/api/settings", dict(record, block_quic=not record["block_quic"]), timeout=180)))
    quic.start()
    core_switches(c, start_hold=0)
    quic.join(timeout=180)
    assert other["r"].status == 200, other["r"]
    wait_for(lambda: not starting(c) and saved_settings(c.box)["block_quic"] != record["block_quic"], "both done")
    p.clock(fastForward=31000)  # the page's next look at what the router kept
    p.wait_selector(".toast.failure", timeout=LONG)
    assert p.text(selector=FAILURE).startswith(START_FAILED), "the router's own reason, as with the reply"
    p.wait_selector(f"{PROXY}[checked=false]")
    p.wait_selector(".proxy-tab .busy", state="detached")
    quiet(p, p.mark())
    assert not seen(p, OFF_ELSEWHERE), "the page's own failed start, never another device's doing"
    assert not seen(p, STARTED)
    assert not seen(p, "网络请求失败")
    assert p.text(selector=FAILURE).startswith(START_FAILED)


PORT = "input.port"
# How long the page waits for a one-file geo download, then asks about it (console/src/api.js).
GEO_ONE_FILE_MS = 60000


def test_a_save_that_never_arrived_goes_again_and_work_without_an_outcome_says_so(console, page, shots):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    p = page(c, init=FETCH_LOG)
    p.ignore(r"ERR_FAILED", r"ERR_ABORTED", r"ERR_CONNECTION_RESET")
    p.clock(install=True)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{PROXY}[checked=false]")

    # The save of a typed port is cut before it reaches the router; the
    # page asks the router about it (held here a while).
    p.route(path=r"^/api/settings$", method="POST", times=1, abort=True)
    asked = p.route(path=r"^/api/outcome$", method="GET", times=1, hold=True)
    mark = p.mark()
    p.fill(PORT, "9100")
    p.press(PORT, "Enter")
    p.wait_request(r"^/api/outcome$", since=mark, method="GET", answered=False)
    assert p.evaluate("return document.querySelector('input.port').value") == "9100"
    p.wait_selector(".addr-title .unsaved-tag")
    # leaving now asks first; the owner stays
    p.evaluate("setTimeout(() => location.reload(), 0); return 1")
    wait_for(lambda: [d for d in p.dialogs() if d["type"] == "beforeunload"], "the leave-page prompt", timeout=30)
    assert p.evaluate("return document.querySelector('input.port').value") == "9100"
    # The router never got it: the save goes again with the same key.
    p.unroute(route=asked)
    wait_for(lambda: saved_settings(c.box) == dict(record, lan_port=9100), "the port saved")
    p.wait_selector(".addr-title .unsaved-tag", state="detached", timeout=LONG)
    first, again = fetches(p, "POST", "/api/settings")[-2:]
    assert first["status"] == "failed" and again["status"] == 200, (first, again)
    assert first["key"] and again["key"] == first["key"], "the same key"
    assert json.loads(again["body"]) == dict(record, lan_port=9100)
    assert p.count(selector=".toast.failure") == 0

    # A geo download the router keeps running past the page's limits (its
    # source holds the body; the page's clock jumped): not known, and why,
    # in the page's language as it changes.
    source = GeoSource(c.box)
    source.control({"all_cn.txt": {"size": 200000, "hold": "let-go"}})
    open_tab(p, "核心管理")
    row = ".geo .row:has-text('all_cn.txt')"
    p.wait_selector(f"{row} .state:not(.ready)")
    mark = p.mark()
    p.click(f"{row} button:has-text('下载')")
    p.wait_request(r"^/api/geo/update$", since=mark, method="POST", answered=False)
    p.clock(fastForward=GEO_ONE_FILE_MS + 1000)  # the page gives up waiting for the reply
    answered(p, r"^/api/outcome$", since=mark)
    p.clock(fastForward=GEO_ONE_FILE_MS + 31000)  # and asks past its limit
    words = {"简体中文": "不知道「下载 all_cn.txt」是否已完成：路由器一直说它仍在进行",
             "English": "Not known whether downloading all_cn.txt went through: the router kept saying it was still running",
             "繁體中文": "不知道「下載 all_cn.txt」是否已完成：路由器一直說它仍在進行"}
    p.wait_text(words["简体中文"], timeout=LONG)
    for label, text in words.items():
        choose_locale(p, label)
        assert p.text(selector=FAILURE) == text, label
        if label == "English":
            shots_at(p, shots, "outcome-not-known-en")
    choose_locale(p, "简体中文")
    source.release("let-go")
