"""A core install outlives the page that started it: after a reload, and
on a page that asks for a second install while one runs, the core tab shows
the running install's progress and takes its end, without a reload.

Every test also fails on what the page fixture watches (conftest.py)."""
import os
import threading

import pytest

from box.scene import CORE_PATH, PUBLISHED_VERSION, launcher_bytes
from fakes.codehost import CODE_HOST, MIRROR_HOSTS, OBJECTS_HOST
from steps import answered, open_tab, sign_in_from_the_api, wait_for

LONG = 180000  # ms
DOWNLOAD = "button:has-text('下载最新核心')"
INSTALLING = "button[disabled]:has-text('正在下载部署')"
READY = "核心已正常就绪"
RUNNING = ("fetching_release", "downloading", "extracting")


def slow_code_host(c):
    """A core large enough, served slowly enough, that its install takes a while."""
    c.scene.codehost.publish(launcher_bytes() + os.urandom(2 * 1024 * 1024), tag=PUBLISHED_VERSION)
    c.scene.codehost.control(hosts={h: {"chunk_delay": 0.4} for h in MIRROR_HOSTS + [CODE_HOST, OBJECTS_HOST]})


def to_core_tab(p, c):
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(".banner:has-text('尚未安装代理核心')")
    p.wait_selector("[role=dialog] button:has-text('前往下载')")
    p.click("[role=dialog] button:has-text('前往下载')")
    p.wait_selector("[role=tab][aria-selected=true]:has-text('核心管理')")
    p.wait_selector("[role=dialog][aria-label=欢迎使用] button.primary")
    p.click("[role=dialog][aria-label=欢迎使用] button.primary")
    p.wait_selector("[role=dialog]", state="detached")


@pytest.mark.parametrize("how", ["reload during the install", "second install asked while one runs"])
def test_the_core_tab_follows_an_install_it_did_not_start(how, console, page, shots):
    c = console(core_installed=False)
    slow_code_host(c)
    sign_in_from_the_api(c)
    p = page(c)
    to_core_tab(p, c)
    background = None
    if how == "reload during the install":
        mark = p.mark()
        p.click(DOWNLOAD)
        answered(p, r"^/api/core/progress$", since=mark)
        p.wait_until("const b = document.querySelector('.mirrors .progress b');"
                     "return b && parseInt(b.textContent, 10) > 5", timeout=LONG)
        p.ignore(r"ERR_ABORTED|Failed to fetch")  # the install request the reload leaves
        mark = p.mark()
        p.reload()
        open_tab(p, "核心管理")
    else:
        # The page must not learn of the other install before its own click:
        # its reads wait until the daemon has answered that click.
        reads = p.route(path=r"^/api/", method="GET", hold=True)
        p.ignore(r"ERR_ABORTED")  # a read held past its own limit
        reply = {}
        background = threading.Thread(target=lambda: reply.setdefault(
            "r", c.api("POST", "/api/core/install", {"mirror": "auto", "force": True}, timeout=200)))
        background.start()
        wait_for(lambda: c.api("GET", "/api/core/progress").json()["status"] in RUNNING, "the install under way")
        p.ignore(r"status of 500")
        mark = p.mark()
        p.click(DOWNLOAD)
        answered(p, r"^/api/core/install$", since=mark, method="POST", status=500)
        p.unroute(route=reads)
        # the refusal gives way to the install under way, followed below
    # The running install shows: the button held, the bar from the daemon's progress.
    p.wait_selector(INSTALLING, timeout=LONG)
    p.wait_until("return document.querySelector('.mirrors .progress b') !== null", timeout=LONG)
    if how == "reload during the install":
        for size in ({"width": 320, "height": 640}, {"width": 390, "height": 844}, {"width": 1280, "height": 800}):
            p.viewport(**size)
            p.evaluate("document.querySelector('.mirrors').scrollIntoView(); return 1")
            p.screenshot(path=os.path.join(shots, f"core-install-followed-{size['width']}x{size['height']}.png"))
    # Its end is taken without a reload.
    p.wait_text(READY, timeout=LONG)
    assert c.box.exists(CORE_PATH)
    assert p.count(selector=".banner:has-text('尚未安装代理核心')") == 0
    assert answered(p, r"^/api/status$", since=mark)
    if background:
        background.join(timeout=200)
        assert reply["r"].status == 200
