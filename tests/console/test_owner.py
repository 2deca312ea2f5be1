"""A router owner's whole visit, start to end, through the page only: sign
in, install the core, sync, proxy on, pick a node, test delays, check the
services, manage geo files, switch the routing mode, edit a rule, proxy
off, sign out. Each step is checked where it lands: in the daemon's files,
the fake core's controller log, the box's firewall and routing.

The test also fails on what the page fixture watches (conftest.py)."""
import json
import os

from box.scene import CONFIG_DIR, CORE_PATH, EMAIL, PASSWORD, PUBLISHED_VERSION, launcher_bytes
from core_helpers import takeover_present
from fakes.codehost import CODE_HOST, MIRROR_HOSTS, OBJECTS_HOST
from fakes.core import controller_log
from steps import (DASHBOARD, NOTICE_DIALOG, answered, open_tab, saved_settings, wait_for)

LONG = 180000  # ms: installs, core starts and service checks on a loaded machine
NODE = "日本 01"

# Records every percent the install bar shows and when the install reply
# arrived; the console calls the page's fetch, so wrapping it sees the reply.
WATCH_INSTALL = """
window.__bar = []
window.__installReplied = null
const read = () => {
  const b = document.querySelector('.mirrors .progress b')
  const v = b ? parseInt(b.textContent, 10) : null
  if (v !== null && window.__bar[window.__bar.length - 1]?.v !== v) {
    window.__bar.push({ v, replied: window.__installReplied !== null })
  }
}
new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true })
const fetchBefore = window.fetch
window.fetch = async (...args) => {
  const reply = await fetchBefore(...args)
  if (String(args[0]).endsWith('/api/core/install')) window.__installReplied = performance.now()
  return reply
}
return 1
"""


def api_posts(p, path, since):
    return [r for r in p.api_requests(since) if r["method"] == "POST" and r["url"].endswith(path)]


def switch(p, name):
    """Presses the on/off switch labelled NAME and waits for the save it sends."""
    mark = p.mark()
    p.click(f"role=switch[name=\"{name}\"]")
    return answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)


def test_owner_scenario_from_sign_in_to_sign_out(console, page):
    c = console(core_installed=False)
    box = c.box
    # A core large enough, served slowly enough, that the bar has time to rise.
    c.scene.codehost.publish(launcher_bytes() + os.urandom(640 * 1024), tag=PUBLISHED_VERSION)
    c.scene.codehost.control(hosts={h: {"chunk_delay": 0.3} for h in MIRROR_HOSTS + [CODE_HOST, OBJECTS_HOST]})

    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")

    # Sign in: the prompt to get the core, then (one after the other) the
    # panel's notice, which pops up once.
    p.fill("input[type=email]", EMAIL)
    p.fill("input[type=password]", PASSWORD)
    p.click("button.submit")
    p.wait_selector(DASHBOARD, timeout=LONG)
    p.wait_selector(f"{NOTICE_DIALOG}[aria-label='请先下载 Mihomo 核心']")
    answered(p, r"^/api/user/notice/fetch$")
    p.evaluate("return new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(1)), 300))")
    assert p.count(selector=NOTICE_DIALOG) == 1, "one pop-up at a time"
    p.click(f"{NOTICE_DIALOG} button:has-text('前往下载')")
    p.wait_selector("[role=tab][aria-selected=true]:has-text('核心管理')")
    p.wait_selector(f"{NOTICE_DIALOG}[aria-label='请先下载 Mihomo 核心']", state="detached")
    p.wait_selector(f"{NOTICE_DIALOG}[aria-label=欢迎使用]")
    assert p.count(selector=NOTICE_DIALOG) == 1
    p.click(f"{NOTICE_DIALOG}[aria-label=欢迎使用] button.primary")
    p.wait_selector(NOTICE_DIALOG, state="detached")

    # Install the core from the core tab.
    p.evaluate(WATCH_INSTALL)
    mark = p.mark()
    p.click("button:has-text('下载最新核心')")
    install = answered(p, r"^/api/core/install$", since=mark, method="POST", timeout=LONG)
    assert json.loads(install["body"]) == {"mirror": "auto", "force": False}
    p.wait_until("return window.__bar.some((x) => x.v === 100)")
    bar = p.evaluate("return window.__bar")
    before = [x["v"] for x in bar if not x["replied"]]
    assert before[0] == 5 and all(v < 100 for v in before), bar
    assert any(5 < v < 100 for v in before), f"the bar never rose before the reply: {bar}"
    assert before == sorted(before), f"the bar went back: {bar}"
    assert box.exists(CORE_PATH)
    p.wait_text("核心已正常就绪", timeout=LONG)
    assert answered(p, r"^/api/core/progress$", since=mark)

    # The notice was seen: a reload does not pop it up again.
    mark = p.mark()
    p.reload()
    answered(p, r"^/api/user/notice/fetch$", since=mark)
    p.wait_selector(DASHBOARD)
    assert p.count(selector=NOTICE_DIALOG) == 0

    # Sync the subscription.
    mark = p.mark()
    p.click("button:has-text('同步订阅')")
    answered(p, r"^/api/subscribe/fetch$", since=mark, method="POST", timeout=LONG)
    answered(p, r"^/api/proxy-groups$", since=mark)

    # Proxy on: the takeover appears in the box.
    open_tab(p, "网关代理")
    saved = switch(p, "代理总开关")
    assert json.loads(saved["body"])["proxy_enabled"] is True
    wait_for(lambda: takeover_present(box), "the takeover")
    p.wait_selector("role=switch[name=\"代理总开关\"][checked=true]", timeout=LONG)

    # Pick a node in a group: the core's controller gets it, the settings
    # file records the manual choice, and keeps it when another setting changes.
    open_tab(p, "节点列表")
    p.wait_selector(f".nodes-tab .chip:has-text('{NODE}')", timeout=LONG)
    mark = p.mark()
    p.click(f".nodes-tab .chip:has-text('{NODE}') button.pick")
    select = answered(p, r"^/api/proxy-groups/select$", since=mark, method="POST")
    assert json.loads(select["body"]) == {"group": "Proxy", "name": NODE}
    wait_for(lambda: any(e["method"] == "PUT" and e["path"].endswith("/proxies/Proxy")
                         and json.loads(e["body"] or "{}").get("name") == NODE
                         for e in controller_log(box)), "the switch at the core's controller")
    wait_for(lambda: saved_settings(box).get("node_select_mode") == "manual", "the manual choice saved")
    assert saved_settings(box)["selected_node"] == NODE
    p.wait_selector(f".nodes-tab .chip.current:has-text('{NODE}')")

    open_tab(p, "网关代理")
    saved = switch(p, "禁用 QUIC 协议")
    sent = json.loads(saved["body"])
    assert (sent["block_quic"], sent["node_select_mode"], sent["selected_node"]) == (False, "manual", NODE)
    wait_for(lambda: saved_settings(box)["block_quic"] is False, "the QUIC setting saved")
    assert (saved_settings(box)["node_select_mode"], saved_settings(box)["selected_node"]) == ("manual", NODE)

    # A group delay test.
    open_tab(p, "节点列表")
    mark = p.mark()
    p.click("button:has-text('测速本组')")
    ping = answered(p, r"^/api/nodes/ping$", since=mark, method="POST", timeout=LONG)
    assert json.loads(ping["body"]) == {"group": "Proxy"}
    p.wait_until("return document.querySelectorAll('.nodes-tab .chip .delay').length >= 3")

    # The full service check: thirteen cards, each with a status.
    open_tab(p, "解锁检测")
    mark = p.mark()
    p.click("button:has-text('一键检测')")
    probe = answered(p, r"^/api/service-probe$", since=mark, method="POST", timeout=LONG)
    assert json.loads(probe["body"]) == {"proxy-name": "", "names": [], "timeout": 10000}
    p.wait_text("上次检测", timeout=LONG)
    statuses = p.evaluate("return [...document.querySelectorAll('.unlock-tab .service .status')]"
                          ".map((e) => e.textContent.trim())")
    assert len(statuses) == 13 and all(s not in ("", "待检测", "检测中") for s in statuses), statuses

    # Download two geo files, delete one (after the confirmation).
    open_tab(p, "核心管理")
    answered(p, r"^/api/geo/status$")
    for name in ("all_cn.txt", "all_cn_ipv6.txt"):
        p.click(f".geo .row:has-text('{name}') .text")
    mark = p.mark()
    p.click("button:has-text('下载勾选项 (2)')")
    update = answered(p, r"^/api/geo/update$", since=mark, method="POST", timeout=LONG)
    assert json.loads(update["body"]) == {"files": ["all_cn.txt", "all_cn_ipv6.txt"]}
    for name in ("all_cn.txt", "all_cn_ipv6.txt"):
        p.wait_selector(f".geo .row:has-text('{name}') .state.ready", timeout=LONG)
        assert box.exists(f"{CONFIG_DIR}/{name}")
    p.dialogs(accept=True)
    mark = p.mark()
    p.click(".geo .row:has-text('all_cn.txt') button:has-text('删除')")
    delete = answered(p, r"^/api/geo/delete$", since=mark, method="POST")
    assert json.loads(delete["body"]) == {"filename": "all_cn.txt"}
    assert p.dialogs()[-1] == {"type": "confirm", "message": "确定要删除 all_cn.txt 吗？"}
    p.wait_selector(".geo .row:has-text('all_cn.txt') .state:not(.ready)")
    assert not box.exists(f"{CONFIG_DIR}/all_cn.txt") and box.exists(f"{CONFIG_DIR}/all_cn_ipv6.txt")

    # Global mode, applied to the running core; a second click sends nothing.
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    saved = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert json.loads(saved["body"])["routing_mode"] == "global"
    wait_for(lambda: any(e["method"] == "PATCH" and e["path"] == "/configs"
                         and json.loads(e["body"] or "{}").get("mode") == "global"
                         for e in controller_log(box)), "the mode at the core's controller")
    p.wait_selector("button.mode[aria-pressed=true]:has-text('全局模式')")
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    # A save would leave within 120 ms; two metrics polls later (2.5 s apart) none has.
    first = answered(p, r"^/api/metrics$", since=mark)
    answered(p, r"^/api/metrics$", since=first["index"] + 1)
    assert api_posts(p, "/api/settings", mark) == []

    # Edit and save a custom rule.
    open_tab(p, "分流规则")
    p.click("button:has-text('添加前置规则')")
    p.fill("input[placeholder='例如 google.com 或 1.1.1.1/32'] >> nth=-1", "example.org")
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    saved = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert "DOMAIN-SUFFIX,example.org,Proxy" in json.loads(saved["body"])["prepend_rules"]
    wait_for(lambda: "DOMAIN-SUFFIX,example.org,Proxy" in saved_settings(box)["prepend_rules"],
             "the rule saved")

    # Proxy off: the takeover is gone.
    open_tab(p, "网关代理")
    saved = switch(p, "代理总开关")
    assert json.loads(saved["body"])["proxy_enabled"] is False
    wait_for(lambda: not takeover_present(box), "the takeover gone")

    # Sign out.
    mark = p.mark()
    p.click(DASHBOARD)
    answered(p, r"^/api/auth/logout$", since=mark, method="POST")
    p.wait_selector("input[type=password]")
    assert c.api("GET", "/api/auth/status").json()["logged_in"] is False
