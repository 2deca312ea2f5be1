"""Failures that are no longer true go by themselves, and the failure box
fits a phone: "the settings are not read yet" goes once a read worked; a
core that fails to start is reported until the proxy is on again; a port
the daemon refuses stays through a save of another setting and goes once
a port is saved; a failed update check goes once a check worked. At
320×640 and 1280×800 the box covers at most a quarter of the screen
height, a long text scrolls within it to its last line, and its close
control is at least 44×44 px (measured in the browser). Screenshots
`failure-box-*`.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os

from steps import (DESKTOP, IPV6, LONG, PROXY, answered, close_notice, core_switches, open_tab, owner_record,
                   page_shows_owner)

SMALL = {"width": 320, "height": 640}
FAILURE = ".toast.failure"
QUIC = 'role=switch[name="禁用 QUIC 协议"]'
PORT = "input.port"
SETTINGS = r"^/api/settings$"
# a check that every download source failed, each named with its reason
LONG_REASON = "获取最新版本失败: 所有下载源均不可用：" + "；".join(
    f"{host} 连接超时（10 秒内没有响应）" for host in
    ("github.com", "ghproxy.example.net", "mirror.example.org", "gh.example.cn", "dl.example.com",
     "fastgit.example.io", "cdn.example.net", "hub.example.org"))

# The failure box as the browser lays it out; its text scrolled to the end
# shows its last character inside the box.
MEASURE = """
const box = document.querySelector('.toast.failure')
const text = box.querySelector('.text')
const close = box.querySelector('button.close').getBoundingClientRect()
const r = box.getBoundingClientRect()
text.scrollTop = text.scrollHeight
const end = document.createRange()
end.setStart(text.firstChild, text.firstChild.length - 1)
end.setEnd(text.firstChild, text.firstChild.length)
const last = end.getBoundingClientRect()
const shown = text.getBoundingClientRect()
const result = {
  height: r.height, top: r.top, bottom: r.bottom, screen: innerHeight, close: [close.width, close.height],
  scrolls: text.scrollHeight > text.clientHeight + 1, overflow: getComputedStyle(text).overflowY,
  lastShown: last.top >= shown.top - 1 && last.bottom <= shown.bottom + 1,
}
text.scrollTop = 0
return result
"""


def assert_fits(p, where):
    m = p.evaluate(MEASURE)
    assert m["height"] <= m["screen"] / 4 + 0.5, (where, "more than a quarter of the screen", m)
    assert 0 <= m["top"] and m["bottom"] <= m["screen"], (where, m)
    # (layout works in 1/64 px: a 44 px control may measure 43.99998)
    assert min(m["close"]) >= 44 - 1 / 64, (where, "the close control", m)
    assert m["lastShown"], (where, "the text's end can be scrolled to", m)
    if m["scrolls"]:
        assert m["overflow"] in ("auto", "scroll"), (where, m)
    return m


def change_port(p, port):
    p.fill(PORT, str(port))
    p.press(PORT, "Enter")


def test_failures_go_once_they_are_no_longer_true_and_the_box_fits_a_phone(console, page, shots):
    c = console()
    owner_record(c)
    p = page(c, viewport=SMALL)
    p.ignore(r"status of (422|500|502)", r"ERR_FAILED")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    page_shows_owner(p)

    # A save answered 500 whose read-back is lost: the change made meanwhile
    # finds the settings unread; that failure goes once the page has read them.
    # (Every read after the save is held until the change has been refused.)
    save = p.route(path=SETTINGS, method="POST", times=1, hold=True)
    mark = p.mark()
    p.click(IPV6)
    p.wait_request(SETTINGS, method="POST", since=mark, answered=False)
    reads = p.route(path=SETTINGS, method="GET", hold=True)
    mark = p.mark()
    p.release(route=save, status=500, contentType="text/plain; charset=utf-8", body="busy")
    p.wait_request(SETTINGS, method="GET", since=mark, answered=False)
    p.click(QUIC)
    p.release(route=reads, abort=True)
    p.wait_text("尚未读取到路由器的设置")
    mark = p.mark()
    p.unroute(route=reads)
    answered(p, SETTINGS, method="GET", since=mark, timeout=60000)
    p.wait_selector(FAILURE, state="detached")
    page_shows_owner(p)

    # A core that fails to start: reported until the proxy is on again.
    core_switches(c, fail="start")
    mark = p.mark()
    p.click(IPV6)
    answered(p, SETTINGS, method="POST", since=mark, status=500, timeout=LONG)
    p.wait_text("核心启动失败")
    assert_fits(p, "start failure")
    core_switches(c, fail="")
    p.wait_selector(f"{PROXY}[checked=false]")
    mark = p.mark()
    p.click(PROXY)
    answered(p, SETTINGS, method="POST", since=mark, timeout=LONG)
    p.wait_selector(FAILURE, state="detached")

    # A port the daemon refuses: its reason stays through a save of another
    # setting (the routing mode, switched live), and goes once a port is saved.
    mark = p.mark()
    change_port(p, 7892)
    answered(p, SETTINGS, method="POST", since=mark, status=422)
    p.wait_text("局域网代理端口 7892 已被核心自身的监听占用")
    refusal = p.text(selector=f"{FAILURE} .text")
    assert_fits(p, "port refusal")
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    answered(p, SETTINGS, method="POST", since=mark, timeout=LONG)
    p.wait_text("分流模式已动态切换为: 全局代理")
    assert p.text(selector=f"{FAILURE} .text") == refusal, "the port asked for is still refused"
    mark = p.mark()
    change_port(p, 7901)
    answered(p, SETTINGS, method="POST", since=mark, timeout=LONG)
    p.wait_selector(FAILURE, state="detached")

    # A long reason: at most a quarter of the screen, readable to its end;
    # it goes once an update check works.
    open_tab(p, "核心管理")
    check = p.route(path=r"/api/core/check-update$", status=502, contentType="application/json",
                    body=json.dumps({"message": LONG_REASON}))
    p.click("button:has-text('检查更新')")
    p.wait_text("获取最新版本失败")
    for size in (SMALL, DESKTOP):
        p.viewport(**size)
        m = assert_fits(p, size)
        if size == SMALL:
            assert m["scrolls"], ("a long text at 320 px scrolls within the box", m)
        # the box's own entrance over (the page's spinners never end)
        p.evaluate("return Promise.all(document.querySelector(arg).getAnimations().map((a) => a.finished))"
                   ".then(() => 1)", arg=FAILURE)
        p.screenshot(path=os.path.join(shots, f"failure-box-{size['width']}x{size['height']}.png"))
    p.unroute(route=check)
    mark = p.mark()
    p.click("button:has-text('检查更新')")
    answered(p, r"^/api/core/check-update$", since=mark, timeout=LONG)
    p.wait_selector(FAILURE, state="detached")
