"""The owner's changes that could not be saved yet: kept through a refused
token, and a change of the same field made elsewhere meanwhile shown beside
the router's value and asked about, in three languages at 390×844
(screenshots `kept-conflict-*`); the page comes back by itself once the
token works; a port typed without Enter and a typed rule script keep the
leave prompt.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

from steps import LONG, PHONE, answered, choose_locale, close_notice, open_tab, saved_settings, settings_posts, \
    sign_in_from_the_api, wait_for

PORT = "input.port"
TUN = "button.mode:has-text('TUN 模式')"
CONFLICT = "section.conflict"
UNAUTHORIZED = '{"error":"Unauthorized","message":"未提供有效管理凭据或 Token 已失效"}'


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
    # 9100 and picks TUN; both stay, marked unsaved.
    mark = p.mark()
    refused = p.route(path=r"^/api/", status=401, body=UNAUTHORIZED)
    p.ignore(r"status of 401")
    p.wait_text("访问令牌已失效", timeout=LONG)
    p.fill(PORT, "9100")
    p.press(PORT, "Enter")
    p.click(TUN)
    p.wait_selector(f"{TUN} .unsaved-tag")
    p.wait_text("令牌恢复后页面会自动保存")
    # Meanwhile another device saves port 7950 and the mixed mode.
    elsewhere = dict(record, lan_port=7950, tun_mode="mixed")
    assert c.api("POST", "/api/settings", elsewhere).status == 200
    p.unroute(route=refused)

    # The page asks again by itself: the two fields are asked about, never sent over.
    p.wait_selector(CONFLICT, timeout=LONG)
    p.wait_text("访问令牌已失效", state="detached")
    p.wait_selector(f"{CONFLICT} [data-field=lan_port]:has-text('9100'):has-text('7950')")
    p.wait_selector(f"{CONFLICT} [data-field=tun_mode]:has-text('TUN 模式'):has-text('混合模式')")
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

    # A rules save meanwhile sends neither field; then the owner keeps the
    # page's port and takes the router's mode.
    open_tab(p, "分流规则")
    before = p.mark()
    p.click("button.save:has-text('保存')")
    p.click(f"{CONFLICT} [data-field=lan_port] button.primary")
    sent = answered(p, r"^/api/settings$", since=before, method="POST")
    assert [dict(b) for b in settings_posts(p, before)] == [dict(elsewhere, lan_port=9100)], sent
    p.click(f"{CONFLICT} [data-field=tun_mode] button:not(.primary)")
    p.wait_selector(CONFLICT, state="detached")
    wait_for(lambda: saved_settings(c.box)["lan_port"] == 9100, "the port kept")
    assert saved_settings(c.box)["tun_mode"] == "mixed"
    p.wait_selector(".unsaved-tag", state="detached")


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
