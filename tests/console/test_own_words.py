"""The page's own words and the rules as the core reads them: a sign-in
whose reply was lost while the panel refused it says the router's reason,
from the reply the router kept (not "unreachable"), in every language; the core tab in English names every
mirror in English and cuts no name at 1280 and 390 pixels; the daemon's
own default rules keep no-resolve apart from their policy, and a policy
chosen there is saved with it after the policy.

Every test also fails on what the page fixture watches (conftest.py)."""
import os

import pytest

from box.scene import EMAIL, PASSWORD
from steps import (DESKTOP, PHONE, LOGIN_CARD, answered, assert_no_horizontal_scroll, choose_locale,
                   close_notice, open_tab, saved_settings, sign_in_from_the_api, wait_for)

MENU = {"en": "English", "zh-CN": "简体中文"}


@pytest.mark.parametrize("code", list(MENU))
def test_a_refused_sign_in_whose_reply_is_lost_says_the_routers_reason(code, console, page, shots):
    c = console()
    c.scene.panel.set(login="message", login_message="密码错误")
    p = page(c, viewport=PHONE)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(LOGIN_CARD, timeout=90000)
    if code != "zh-CN":
        choose_locale(p, MENU[code])
    p.ignore(r"ERR_CONNECTION_RESET", r"ERR_FAILED")
    # the panel refuses the password; the daemon's reply never reaches the page
    p.route(path=r"^/api/auth/login$", method="POST", times=1, forward=True, dropAfter=300)
    p.fill("input[type=email]", EMAIL)
    p.fill("input[type=password]", PASSWORD)
    mark = p.mark()
    p.click("button.submit")
    answered(p, r"^/api/outcome$", since=mark)
    p.wait_selector(".login .error", timeout=90000)
    # the router's own words, as they came (the panel's reason in them)
    assert "密码错误" in p.text(selector=".login .error")
    assert c.api("GET", "/api/status").json()["auth"]["logged_in"] is False
    sent = [r for r in p.api_requests(mark) if r["url"].endswith("/api/auth/login")]
    assert len(sent) == 1, "not sent again"
    p.screenshot(path=os.path.join(shots, f"lost-sign-in-{code}-390x844.png"), fullPage=True)


# The mirror card's names: each inside its row, none cut short.
MIRROR_NAMES = """
return [...document.querySelectorAll('.mirrors .row .text b')].map((b) => ({
  name: b.textContent.trim(),
  cut: b.scrollWidth > b.clientWidth + 1,
}))
"""


@pytest.mark.parametrize("size", [DESKTOP, PHONE], ids=["1280x800", "390x844"])
def test_the_core_tab_in_english_names_every_mirror_in_full(size, console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    p = page(c, viewport=size)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    choose_locale(p, "English")
    open_tab(p, "Core")
    answered(p, r"^/api/core/mirrors$")
    p.click("button:has-text('Change mirror')")
    p.wait_selector(".mirrors .list")
    names = p.evaluate(MIRROR_NAMES)
    shown = [n["name"] for n in names]
    assert "Smart choice (recommended)" in shown and "GitHub direct" in shown, shown
    assert [n for n in names if n["cut"]] == [], names
    assert not any("直连" in n for n in shown), shown
    assert_no_horizontal_scroll(p, "core")
    p.evaluate("document.querySelector('.mirrors').scrollIntoView(); return 1")
    p.screenshot(path=os.path.join(shots, f"core-mirrors-en-{size['width']}x{size['height']}.png"))


DEFAULT_RULE = "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve"
ROWS = """
return [...document.querySelectorAll('section.rule-table')[0].querySelectorAll('.rule')].map((r) => [
  r.querySelector('input.payload').value, r.querySelector('select.policy').value,
  r.querySelector('.options')?.textContent.trim() ?? ''])
"""


def test_the_daemons_default_rules_keep_no_resolve_apart_from_the_policy(console, page, shots):
    c = console()
    sign_in_from_the_api(c)
    defaults = c.api("GET", "/api/settings").json()["prepend_rules"]
    assert DEFAULT_RULE in defaults, defaults
    at = defaults.index(DEFAULT_RULE)
    p = page(c, viewport=DESKTOP)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "分流规则")
    p.wait_selector("section.rule-table input.payload")
    assert p.evaluate(ROWS)[at] == ["192.168.0.0/16", "DIRECT", "no-resolve"]
    p.screenshot(path=os.path.join(shots, "rules-defaults-1280x800.png"), fullPage=True)

    picked = p.evaluate(
        "const s = document.querySelectorAll('section.rule-table')[0].querySelectorAll('select.policy')[arg];"
        " s.value = 'Proxy'; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value", arg=at)
    assert picked == "Proxy"
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=120000)
    want = list(defaults)
    want[at] = "IP-CIDR,192.168.0.0/16,Proxy,no-resolve"
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == want, "the rule saved with no-resolve after Proxy")
    # and back: the row is the daemon's own rule again
    p.evaluate(
        "const s = document.querySelectorAll('section.rule-table')[0].querySelectorAll('select.policy')[arg];"
        " s.value = 'DIRECT'; s.dispatchEvent(new Event('change', {bubbles: true})); return 1", arg=at)
    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=120000)
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == defaults, "the daemon's default rules again")
