"""The owner's changes that could not be saved yet: kept through a refused
token, and a change of the same field made elsewhere meanwhile shown beside
the router's value and asked about, in three languages at 390×844
(screenshots `kept-conflict-*`); the page comes back by itself once the
token works, or once the embedding window posts the daemon's new token;
a port typed without Enter and a typed rule script keep the leave prompt.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

from box.daemon import Daemon
from steps import DESKTOP, LONG, PHONE, answered, choose_locale, close_notice, open_tab, quiet, saved_settings, \
    settings_posts, sign_in_from_the_api, wait_for

PORT = "input.port"
TUN = "button.mode:has-text('TUN 模式')"
GLOBAL = "button.mode:has-text('全局模式')"
CONFLICT = "section.conflict"
UNAUTHORIZED = '{"error":"Unauthorized","message":"未提供有效管理凭据或 Token 已失效"}'
# The router's page embeds the console with its token, and posts it a new one.
EMBED_HTML = ('<!doctype html><link rel="icon" href="data:,"><title>router</title>'
              '<iframe id="console" src="{console}/?token={token}" width="1000" height="760"></iframe>')
POST_TOKEN = "document.getElementById('console').contentWindow.postMessage({token: arg}, '*'); return 1"


def leave_prompts(p):
    return len([d for d in p.dialogs() if d["type"] == "beforeunload"])


def reload_asks_first(p, what):
    before = leave_prompts(p)
    p.evaluate("setTimeout(() => location.reload(), 0); return 1")
    wait_for(lambda: leave_prompts(p) > before, f"the leave-page prompt: {what}", timeout=30)


def test_a_kept_change_meets_a_change_elsewhere_as_a_question(console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    record = c.api("GET", "/api/settings").json()
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(TUN)

    # The router refuses the page's token for a while: the owner types port
    # 9100, picks TUN and the global mode; all stay, marked unsaved.
    mark = p.mark()
    refused = p.route(path=r"^/api/", status=401, body=UNAUTHORIZED)
    p.ignore(r"status of 401", r"加载策略组失败 Error: HTTP 401")  # (the group list a mode change reads)
    p.wait_text("访问令牌已失效", timeout=LONG)
    p.fill(PORT, "9100")
    p.press(PORT, "Enter")
    p.click(TUN)
    p.click(GLOBAL)
    p.wait_selector(f"{TUN} .unsaved-tag")
    p.wait_selector(f"{GLOBAL} .unsaved-tag")
    p.wait_text("令牌恢复后页面会自动保存")
    # Meanwhile another device saves port 7950, the mixed mode and the direct mode.
    elsewhere = dict(record, lan_port=7950, tun_mode="mixed", routing_mode="direct")
    assert c.api("POST", "/api/settings", elsewhere).status == 200
    p.unroute(route=refused)

    # The page asks again by itself: the three fields are asked about, never sent over.
    p.wait_selector(CONFLICT, timeout=LONG)
    p.wait_text("访问令牌已失效", state="detached")
    p.wait_selector(f"{CONFLICT} [data-field=lan_port]:has-text('9100'):has-text('7950')")
    p.wait_selector(f"{CONFLICT} [data-field=tun_mode]:has-text('TUN 模式'):has-text('混合模式')")
    p.wait_selector(f"{CONFLICT} [data-field=routing_mode]:has-text('全局模式'):has-text('直连模式')")
    after = p.mark()
    answered(p, r"^/api/metrics$", since=after)
    assert settings_posts(p, mark) == [], "nothing sent over the change made elsewhere"
    assert saved_settings(c.box)["lan_port"] == 7950

    p.viewport(**PHONE)
    for label, code in [("简体中文", "zh-CN"), ("English", "en"), ("繁體中文", "zh-TW")]:
        choose_locale(p, label)
        # the card's top just below the sticky header
        p.evaluate("const top = document.querySelector('section.conflict').getBoundingClientRect().top;"
                   " window.scrollTo(0, window.scrollY + top - 130);"
                   " return new Promise((r) => requestAnimationFrame(() => r(1)))")
        p.screenshot(path=os.path.join(shots, f"kept-conflict-{code}-390x844.png"))
        width = p.evaluate("return [document.documentElement.scrollWidth, window.innerWidth]")
        assert width[0] <= width[1], (code, width)
    choose_locale(p, "简体中文")

    # A rules save meanwhile sends none of them; then the owner answers by
    # keyboard, each answer's row going with the button that had the focus:
    # Enter keeps the page's port (the focus on to the next row's first
    # button), Space takes the router's routing mode (no row after it: the
    # card's heading), then its run mode (the card goes: the chosen tab).
    open_tab(p, "分流规则")
    before = p.mark()
    p.click("button.save:has-text('保存')")
    p.press(f"{CONFLICT} [data-field=lan_port] button.primary", "Enter")
    sent = answered(p, r"^/api/settings$", since=before, method="POST")
    assert [dict(b) for b in settings_posts(p, before)] == [dict(elsewhere, lan_port=9100)], sent
    p.wait_until("return document.activeElement?.matches('section.conflict [data-field=tun_mode] button.primary')")
    p.press(f"{CONFLICT} [data-field=routing_mode] button:not(.primary)", "Space")
    p.wait_selector(f"{CONFLICT} [data-field=routing_mode]", state="detached")
    p.wait_until("return document.activeElement?.matches('section.conflict > strong')")
    for size in (PHONE, DESKTOP):  # the heading with the focus (screenshots `kept-conflict-heading-*`)
        p.viewport(**size)
        p.evaluate("document.activeElement.scrollIntoView({block: 'center'}); return 1")
        p.screenshot(path=os.path.join(shots, f"kept-conflict-heading-{size['width']}x{size['height']}.png"))
    p.press(f"{CONFLICT} [data-field=tun_mode] button:not(.primary)", "Space")
    p.wait_selector(CONFLICT, state="detached")
    p.wait_until("return document.activeElement?.matches('[role=tab][aria-selected=true]')")
    wait_for(lambda: saved_settings(c.box)["lan_port"] == 9100, "the port kept")
    assert saved_settings(c.box)["tun_mode"] == "mixed"
    assert saved_settings(c.box)["routing_mode"] == "direct"
    p.wait_selector(".unsaved-tag", state="detached")


def restart_with_token(c, token):
    """Restarts the daemon with another console token (as after a reinstall)."""
    args = list(c.daemon.args)
    args[args.index("--api-token") + 1] = token
    c.scene.daemon.stop()
    c.scene.daemon = Daemon(c.box, args)
    c.scene.daemon.wait_ready()
    c.scene.token = c.token = token


def test_changes_kept_through_a_new_token_go_once_when_the_router_page_posts_it(console, page, site):
    c = console()
    sign_in_from_the_api(c)
    record = c.api("GET", "/api/settings").json()
    router = site({"/embed.html": EMBED_HTML.format(console=c.origin, token=c.token)})
    p = page(c, extra_origins=[router])
    p.goto(f"{router}/embed.html")
    frame = {"frame": c.origin}
    close_notice(p, **frame)
    p.wait_selector(TUN, **frame)

    # The daemon restarts with a new token (the page's requests meanwhile
    # held, then refused with the old one); the owner types port 9100 and
    # picks TUN; the page says they are saved once the token works.
    held = p.route(path=r"^/api/", hold=True)
    restart_with_token(c, "console-token-new-4567")
    p.ignore(r"status of 401")
    p.unroute(route=held)
    p.wait_text("访问令牌已失效", timeout=LONG, **frame)
    p.fill(PORT, "9100", **frame)
    p.press(PORT, "Enter", **frame)
    p.click(TUN, **frame)
    p.wait_selector(f"{TUN} .unsaved-tag", **frame)
    p.wait_text("令牌恢复后页面会自动保存", **frame)
    # Two more refused asks whether the token works (the second at least 4 s
    # after the first): the save's own try 2 s after it waited has found the
    # token refused, so only the posted token can send the changes now.
    waiting = p.mark()
    first = answered(p, r"^/api/status$", since=waiting, status=401)
    answered(p, r"^/api/status$", since=first["index"] + 1, status=401)
    assert settings_posts(p) == []

    # The router's page posts the new token: one save carries both changes.
    mark = p.mark()
    p.evaluate(POST_TOKEN, arg=c.token)
    sent = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    assert settings_posts(p, mark) == [dict(record, lan_port=9100, tun_mode="tun")], sent
    p.wait_selector(".unsaved-tag", state="detached", **frame)
    p.wait_text("访问令牌已失效", state="detached", **frame)
    quiet(p, sent["index"] + 1)
    assert len(settings_posts(p, mark)) == 1, "sent once"
    saved = saved_settings(c.box)
    assert (saved["lan_port"], saved["tun_mode"]) == (9100, "tun")


def test_typed_values_not_yet_saved_keep_the_leave_prompt(console, page):
    c = console()
    sign_in_from_the_api(c)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    # a port typed without Enter
    p.fill(PORT, "9200")
    reload_asks_first(p, "a port typed without Enter")
    p.wait_selector(f"{PORT}")
    assert p.evaluate("return document.querySelector('input.port').value") == "9200", "the owner stayed"
    p.press(PORT, "Enter")
    wait_for(lambda: saved_settings(c.box)["lan_port"] == 9200, "the port saved")
    # a typed rule script
    open_tab(p, "分流规则")
    p.click("[role=tab]:has-text('JavaScript')")
    p.fill("textarea.code", "function main(config) { return config }")
    reload_asks_first(p, "a typed rule script")
