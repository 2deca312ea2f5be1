"""The node, service-check and core tabs in a real browser against the
daemon in a box with the fake core running: what they show after their
actions, on a desktop and on a phone.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

from steps import (DESKTOP, PHONE, assert_no_horizontal_scroll, answered, close_notice, open_tab,
                   sign_in_from_the_api)

SERVICES = 13


def proxy_on_from_the_api(c):
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    r = c.api("POST", "/api/settings", {"proxy_enabled": True}, timeout=120)
    assert r.status == 200, r


def test_node_service_and_core_tabs_on_a_desktop_and_a_phone(console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    proxy_on_from_the_api(c)
    p = page(c, viewport=DESKTOP)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)

    open_tab(p, "节点列表")
    p.wait_selector(".nodes-tab .chip")
    mark = p.mark()
    p.click("button:has-text('测速本组')")
    answered(p, r"^/api/nodes/ping$", since=mark, method="POST")
    p.wait_until("return document.querySelectorAll('.nodes-tab .chip .delay').length >= 3")
    p.screenshot(path=os.path.join(shots, "nodes-1280x800.png"), fullPage=True)

    open_tab(p, "解锁检测")
    p.click("button:has-text('一键检测')")
    p.wait_text("上次检测", timeout=180000)
    statuses = p.evaluate("return [...document.querySelectorAll('.unlock-tab .service .status')]"
                          ".map((e) => e.textContent.trim())")
    assert len(statuses) == SERVICES and all(s not in ("", "待检测", "检测中") for s in statuses), statuses
    p.screenshot(path=os.path.join(shots, "unlock-1280x800.png"), fullPage=True)

    open_tab(p, "核心管理")
    mark = p.mark()
    p.click("button:has-text('检查更新')")
    answered(p, r"^/api/core/check-update$", since=mark)
    p.wait_text("有新版本")
    mark = p.mark()
    p.click("button:has-text('重启代理服务')")
    answered(p, r"^/api/service/restart$", since=mark, method="POST", timeout=180000)
    p.wait_selector("button:has-text('重启代理服务'):not([disabled])")
    p.click("button:has-text('切换镜像源')")
    mark = p.mark()
    p.click("button:has-text('测速节点')")
    answered(p, r"^/api/core/mirrors/ping$", since=mark, method="POST", timeout=120000)
    p.wait_selector(".mirrors .list .badge.fast")
    answered(p, r"^/api/geo/status$")
    p.screenshot(path=os.path.join(shots, "core-1280x800.png"), fullPage=True)

    p.viewport(**PHONE)
    for label, name in (("节点列表", "nodes"), ("解锁检测", "unlock"), ("核心管理", "core")):
        open_tab(p, label)
        assert_no_horizontal_scroll(p, name)
        p.screenshot(path=os.path.join(shots, f"{name}-390x844.png"), fullPage=True)
