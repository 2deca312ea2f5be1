"""The proxy and rules tabs in a real browser against the daemon in a box:
the switches, run and routing modes (the current one sends nothing, a
routing-mode change on a running proxy is applied live), the queued save,
the LAN address, custom rules reaching helper_settings.json, the rule
script in its worker under the page's policy, the locales, and both tabs
on a phone and a desktop screen.

Every test also fails on what the page fixture watches (conftest.py): page
errors, console errors, CSP violations, requests to other origins and API
replies 404 or 501."""
import json
import os

import pytest

from box.scene import CONFIG_DIR, EMAIL, PASSWORD
from steps import quiet, settings_posts, shared_log

DASHBOARD = "text=退出"
PHONE = {"width": 390, "height": 844}
DESKTOP = {"width": 1280, "height": 800}
SETTINGS = r"^/api/settings$"


def signed_in(console, **options):
    """A scene whose account is signed in and whose subscription is stored."""
    c = console(**options)
    r = c.api("POST", "/api/auth/login", {"api_url": "", "email": EMAIL, "password": PASSWORD}, timeout=90)
    assert r.status == 200, r
    r = c.api("POST", "/api/subscribe/fetch", timeout=90)
    assert r.status == 200, r
    return c


def open_dashboard(c, page, viewport=None):
    p = page(c, viewport=viewport)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector(DASHBOARD, timeout=90000)
    # The panel's notice pops up once; out of the way.
    p.wait_selector("[role=dialog]", timeout=90000)
    p.click("[role=dialog] button.primary")
    p.wait_selector("[role=dialog]", state="detached")
    return p


def answered(p, path, since=0, method=None, status=200):
    r = p.wait_request(path, since=since, method=method, timeout=120000)
    assert r["status"] == status, r
    return r


def saved(c):
    return json.loads(c.box.read_text(f"{CONFIG_DIR}/helper_settings.json"))


def tab(p, name):
    p.click(f"nav.tabs button[role=tab]:has-text('{name}')")


def switch(label):
    return f"[role=switch][aria-label='{label}']"


def choose(p, table, field, row, value):
    """Picks VALUE in the FIELD select ("type" or "policy") of ROW of rule
    TABLE (0 prepend, 1 append), with the change event a person's pick sends."""
    picked = p.evaluate(
        "const s = document.querySelectorAll('section.rule-table')[arg.table]"
        ".querySelectorAll('select.' + arg.field)[arg.row]; s.value = arg.value;"
        " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value",
        arg={"table": table, "field": field, "row": row, "value": value})
    assert picked == value, (table, field, row, value)


def shoot(p, folder, name):
    """A full-page screenshot once the toast has gone (it covers content)."""
    p.wait_selector(".toast", state="detached", timeout=60000)
    p.screenshot(path=os.path.join(folder, name), fullPage=True)


def no_horizontal_scroll(p):
    scroll, body, width = p.evaluate("return [document.documentElement.scrollWidth,"
                                     " document.body.scrollWidth, window.innerWidth]")
    assert scroll <= width and body <= width, (scroll, body, width)


def controller_patches(c):
    """PATCH /configs bodies the fake core's controller received."""
    return [json.loads(e["body"]) for e in shared_log(c, "fake-mihomo-api.jsonl")
            if e["method"] == "PATCH" and e["path"] == "/configs"]


def test_settings_without_the_proxy_port_copy_and_one_save_for_three_changes(console, page):
    c = signed_in(console)
    p = open_dashboard(c, page)
    port = "input.port"
    assert p.evaluate(f"return document.querySelector('{port}').value") == "7893"
    assert "192.168.1.1:" in p.text(selector="label.addr-field")  # the page is opened as 127.0.0.1

    # A port outside 1024-65535 falls back to 7893, which is in force: nothing to send.
    mark = p.mark()
    p.fill(port, "80")
    p.press(port, "Enter")
    p.wait_until(f"return document.querySelector('{port}').value === '7893'")
    quiet(p, mark)
    assert settings_posts(p, mark) == []
    p.fill(port, "9000")
    p.press(port, "Enter")
    answered(p, SETTINGS, since=mark, method="POST")
    assert [b["lan_port"] for b in settings_posts(p, mark)] == [9000]
    assert saved(c)["lan_port"] == 9000

    # The copy button copies host and port (no Clipboard API on plain http).
    p.evaluate("window.__copied = null; document.addEventListener('copy', (e) => {"
               " window.__copied = e.target.value }); return 1")
    p.click("button.copy")
    p.wait_until("return window.__copied !== null")
    assert p.evaluate("return window.__copied") == "192.168.1.1:9000"
    p.wait_selector("button.copy:has-text('已复制')")

    # Three switches flipped at once: one request carrying all three.
    mark = p.mark()
    p.evaluate("for (const l of arg) document.querySelector(`[role=switch][aria-label='${l}']`).click(); return 1",
               arg=["禁用 QUIC 协议", "IPv6 代理", "禁止设备私自加密解析"])
    answered(p, SETTINGS, since=mark, method="POST")
    quiet(p, mark)
    sent = settings_posts(p, mark)
    assert len(sent) == 1, sent
    assert (sent[0]["block_quic"], sent[0]["enable_ipv6"], sent[0]["block_dot"]) == (False, True, False)
    assert len(sent[0]) == 16 and sent[0]["lan_port"] == 9000
    on_disk = saved(c)
    assert (on_disk["block_quic"], on_disk["enable_ipv6"], on_disk["block_dot"]) == (False, True, False)


def test_proxy_on_routing_mode_live_and_run_mode(console, page):
    c = signed_in(console)
    p = open_dashboard(c, page)

    mark = p.mark()
    p.click(switch("代理总开关"))
    r = answered(p, SETTINGS, since=mark, method="POST", status=200)
    assert json.loads(r["body"])["proxy_enabled"] is True
    answered(p, r"^/api/status$", since=r["index"])
    p.wait_selector(switch("代理总开关") + "[aria-checked=true]:not([disabled])")
    status = json.loads(c.api("GET", "/api/status").body)
    assert status["openclash"]["running"] is True, status

    # Global on a running proxy is applied live: the core's controller is patched.
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    r = answered(p, SETTINGS, since=mark, method="POST")
    assert json.loads(r["body"])["routing_mode"] == "global"
    answered(p, r"^/api/proxy-groups$", since=r["index"])
    p.wait_selector("button.mode[aria-pressed=true]:has-text('全局模式'):not(:has(.spinner))")
    assert controller_patches(c)[-1] == {"mode": "global"}
    assert saved(c)["routing_mode"] == "global"

    # The current mode again: nothing is sent.
    mark = p.mark()
    p.click("button.mode:has-text('全局模式')")
    quiet(p, mark)
    assert settings_posts(p, mark) == []

    # The same for the run mode; another run mode restarts the core with it.
    p.click("button.mode:has-text('增强模式')")
    quiet(p, mark)
    assert settings_posts(p, mark) == []
    p.click("button.mode:has-text('混合模式')")
    r = answered(p, SETTINGS, since=mark, method="POST")
    assert json.loads(r["body"])["tun_mode"] == "mixed"
    assert saved(c)["tun_mode"] == "mixed" and saved(c)["proxy_enabled"] is True
    p.wait_selector("button.mode[aria-pressed=true]:has-text('混合模式')")

    # Off again, from the same switch.
    mark = p.mark()
    p.click(switch("代理总开关"))
    r = answered(p, SETTINGS, since=mark, method="POST")
    assert json.loads(r["body"])["proxy_enabled"] is False
    p.wait_selector(switch("代理总开关") + "[aria-checked=false]:not([disabled])")
    assert saved(c)["proxy_enabled"] is False


PREPEND = ["IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "DOMAIN-SUFFIX,lan.test,DIRECT"]
APPEND = ["GEOIP,CN,DIRECT"]


def rules_tab_with(console, page, append):
    """The rules tab of a page on a router holding PREPEND and APPEND; returns (console, page)."""
    c = signed_in(console)
    r = c.api("POST", "/api/settings", {"prepend_rules": PREPEND, "append_rules": append})
    assert r.status == 200, r
    p = open_dashboard(c, page)
    tab(p, "分流规则")
    return c, p


def test_custom_rules_edited_and_saved_reach_the_settings_file(console, page):
    c, p = rules_tab_with(console, page, APPEND)
    pre, post = "section.rule-table >> nth=0", "section.rule-table >> nth=1"
    p.wait_selector(f"{pre} >> input.payload")
    # The four-part rule's no-resolve is an option of it, not its policy.
    assert p.evaluate("return [...document.querySelectorAll('section.rule-table')[0]"
                      ".querySelectorAll('input.payload')].map((i) => i.value)") == [
        "192.168.0.0/16", "lan.test"]

    p.click(f"{pre} >> button.add")
    p.click(f"{pre} >> button.add")  # left empty: dropped on save
    p.fill(f"{pre} >> .rule >> nth=2 >> input.payload", "example.org")
    choose(p, 0, "policy", 2, "REJECT")
    p.click(f"{pre} >> .rule >> nth=1 >> button.remove")  # lan.test goes
    p.click(f"{post} >> button.add")
    choose(p, 1, "type", 1, "MATCH")
    p.wait_selector(f"{post} >> .rule >> nth=1 >> input.payload[disabled]")

    mark = p.mark()
    p.click("button:has-text('保存并生效全部规则')")
    r = answered(p, SETTINGS, since=mark, method="POST")
    body = json.loads(r["body"])
    want_pre = [PREPEND[0], "DOMAIN-SUFFIX,example.org,REJECT"]
    want_post = [APPEND[0], "MATCH,DIRECT"]
    assert (body["prepend_rules"], body["append_rules"]) == (want_pre, want_post)
    on_disk = saved(c)
    assert (on_disk["prepend_rules"], on_disk["append_rules"]) == (want_pre, want_post)

    # After a reload the rows are the daemon's.
    p.reload()
    p.wait_selector(DASHBOARD)
    tab(p, "分流规则")
    p.wait_selector(f"{pre} >> .rule >> nth=1")
    assert p.evaluate("return [...document.querySelectorAll('section.rule-table')[0]"
                      ".querySelectorAll('input.payload')].map((i) => i.value)") == [
        "192.168.0.0/16", "example.org"]


# The core reads a rule's type in any case: the router holds the last rule so.
LOWER_APPEND = ["GEOIP,CN,DIRECT", "match,DIRECT"]


def rows_shown(p):
    """Per rule table, each row as [type, payload, policy, marked unsaved]."""
    return p.evaluate("return [...document.querySelectorAll('section.rule-table')].map((t) =>"
                      " [...t.querySelectorAll('.rule')].map((r) => [r.querySelector('select.type').value,"
                      " r.querySelector('input.payload').value, r.querySelector('select.policy').value,"
                      " r.classList.contains('unsaved')]))")


def test_a_rule_type_in_lower_case_is_read_as_the_core_reads_it_and_saved_back_as_it_is(console, page):
    c, p = rules_tab_with(console, page, LOWER_APPEND)
    p.wait_selector("section.rule-table >> nth=1 >> .rule >> nth=1")
    append_rows = [["GEOIP", "CN", "DIRECT", False], ["MATCH", "", "DIRECT", False]]
    assert rows_shown(p) == [[["IP-CIDR", "192.168.0.0/16", "DIRECT", False],
                              ["DOMAIN-SUFFIX", "lan.test", "DIRECT", False]], append_rows]

    # Two saves of another row each: the rule goes back as the router holds
    # it, and the tables show each rule the router holds once, unmarked.
    prepend = list(PREPEND)
    mark = p.mark()
    for payload in ["a.example", "b.example"]:
        p.click("section.rule-table >> nth=0 >> button.add")
        p.fill(f"section.rule-table >> nth=0 >> .rule >> nth={len(prepend)} >> input.payload", payload)
        prepend.append(f"DOMAIN-SUFFIX,{payload},Proxy")
        since = p.mark()
        p.click("button:has-text('保存并生效全部规则')")
        body = json.loads(answered(p, SETTINGS, since=since, method="POST")["body"])
        assert (body["prepend_rules"], body["append_rules"]) == (prepend, LOWER_APPEND), payload
        p.wait_until("return document.querySelectorAll('section.rule-table .rule').length === arg"
                     " && !document.querySelector('.rule.unsaved')", arg=len(prepend) + len(LOWER_APPEND))
    quiet(p, p.mark())
    shown = rows_shown(p)
    assert [len(t) for t in shown] == [len(prepend), len(LOWER_APPEND)], shown
    assert shown[1] == append_rows
    assert len(settings_posts(p, mark)) == 2
    assert (saved(c)["prepend_rules"], saved(c)["append_rules"]) == (prepend, LOWER_APPEND)


LOOP = "while(1){}"


def test_rule_script_passes_stops_an_endless_loop_and_applies_its_rules(console, page):
    c = signed_in(console)
    rules = ["DOMAIN-SUFFIX,a.test,Proxy", "DOMAIN-SUFFIX,a.test,Proxy", "GEOIP,CN,DIRECT"]
    assert c.api("POST", "/api/settings", {"prepend_rules": rules}).status == 200
    p = open_dashboard(c, page)
    tab(p, "分流规则")
    p.click("button[role=tab]:has-text('JavaScript 脚本复写')")
    output = "section.rule-script pre"

    # The template, in its worker under the page's policy.
    p.click("button:has-text('测试运行')")
    p.wait_selector(output)
    assert p.text(selector=output) == ("[OK] main(config)\ninput: 3\noutput: 2\n"
                              "first: DOMAIN-SUFFIX,a.test,Proxy\nlast: GEOIP,CN,DIRECT")

    # A script that never ends is stopped after a second; a save of it saves nothing.
    p.fill("section.rule-script textarea", LOOP)
    p.click("button:has-text('清空')")
    p.click("button:has-text('测试运行')")
    p.wait_text("[Error] Script exceeded the 1 second limit", timeout=60000)
    mark = p.mark()
    p.click("button:has-text('清空')")
    p.click("button:has-text('测试并保存 JavaScript 规则')")
    p.wait_text("[Error] Script exceeded the 1 second limit", timeout=60000)
    assert p.evaluate("return localStorage.getItem('custom_js_override')") is None
    quiet(p, mark)
    assert settings_posts(p, mark) == []

    # A script that fails names its error.
    p.fill("section.rule-script textarea", "function main(config) { return { rules: [1] } }")
    p.click("button:has-text('测试运行')")
    p.wait_text("[Error] main(config) must return a config object with string rules[]")

    # The template saved with the switch on: its rules replace the prepend rules.
    p.click("button:has-text('重置模版')")
    mark = p.mark()
    p.click("button:has-text('测试并保存 JavaScript 规则')")
    r = answered(p, SETTINGS, since=mark, method="POST")
    assert json.loads(r["body"])["prepend_rules"] == ["DOMAIN-SUFFIX,a.test,Proxy", "GEOIP,CN,DIRECT"]
    p.wait_text("已生成并应用 2 条规则")
    assert saved(c)["prepend_rules"] == ["DOMAIN-SUFFIX,a.test,Proxy", "GEOIP,CN,DIRECT"]
    assert p.evaluate("return localStorage.getItem('custom_js_override')").startswith("function main(config) {")

    # With the switch off the script is only stored, and stays after a reload.
    p.fill("section.rule-script textarea", "function main(config) { return { rules: ['x'] } }")
    p.click(switch("JavaScript 规则生成器"))
    assert p.evaluate("return localStorage.getItem('custom_js_override_enabled')") == "false"
    mark = p.mark()
    p.click("button:has-text('测试并保存 JavaScript 规则')")
    p.wait_text("脚本已保存；启用应用后才会写入规则")
    p.reload()
    p.wait_selector(DASHBOARD)
    tab(p, "分流规则")
    p.click("button[role=tab]:has-text('JavaScript 脚本复写')")
    assert p.evaluate("return document.querySelector('section.rule-script textarea').value") == \
        "function main(config) { return { rules: ['x'] } }"
    p.wait_selector(switch("JavaScript 规则生成器") + "[aria-checked=false]")
    assert settings_posts(p, mark) == []


LOCALES = [
    # menu entry, texts that must show, a zh-CN text that must be gone, html lang
    ("English", ["Gateway", "Run mode", "Proxy master switch"], "代理总开关", "en"),
    ("繁體中文", ["閘道代理", "執行模式", "代理總開關"], "代理总开关", "zh-TW"),
    ("简体中文", ["网关代理", "运行模式", "代理总开关"], "Proxy master switch", "zh-CN"),
]


def test_locale_changes_the_texts_and_survives_a_reload(console, page):
    c = signed_in(console)
    p = open_dashboard(c, page)
    for entry, shown, gone, lang in LOCALES:
        p.click("button[aria-haspopup=menu]")
        p.click(f"[role=menuitemradio]:has-text('{entry}')")
        for reloaded in (False, True):
            if reloaded:
                p.reload()
                p.wait_selector("button:has-text('" + shown[0] + "')", timeout=90000)
            for text in shown:
                p.wait_text(text, exact=True)
            assert p.count(selector=f"text={gone}") == 0, (entry, reloaded)
            assert p.evaluate("return document.documentElement.lang") == lang
        assert p.evaluate("return localStorage.getItem('app_locale')") == lang


@pytest.mark.parametrize("size", [PHONE, DESKTOP], ids=["390x844", "1280x800"])
def test_proxy_and_rules_tabs_on_screen(console, page, shots, size):
    c = signed_in(console)
    assert c.api("POST", "/api/settings", {"prepend_rules": PREPEND, "append_rules": APPEND + ["MATCH,Proxy"]}).status == 200
    p = open_dashboard(c, page, viewport=size)
    name = f"{size['width']}x{size['height']}"
    p.wait_selector("input.port")
    shoot(p, shots, f"proxy-{name}.png")
    no_horizontal_scroll(p)
    tab(p, "分流规则")
    p.wait_selector("section.rule-table input.payload")
    shoot(p, shots, f"rules-table-{name}.png")
    no_horizontal_scroll(p)
    p.click("button[role=tab]:has-text('JavaScript 脚本复写')")
    p.click("button:has-text('测试运行')")
    p.wait_selector("section.rule-script pre")
    shoot(p, shots, f"rules-script-{name}.png")
    no_horizontal_scroll(p)
    # The other theme, on the proxy tab.
    p.click("button.theme")
    tab(p, "网关代理")
    shoot(p, shots, f"proxy-{name}-other-theme.png")
    no_horizontal_scroll(p)
    # English runs longer than Chinese: both tabs again.
    p.click("button[aria-haspopup=menu]")
    p.click("[role=menuitemradio]:has-text('English')")
    p.wait_text("Proxy master switch", exact=True)
    shoot(p, shots, f"proxy-{name}-en.png")
    no_horizontal_scroll(p)
    tab(p, "Rules")
    p.click("button[role=tab]:has-text('Visual rules (table)')")
    p.wait_selector("section.rule-table input.payload")
    shoot(p, shots, f"rules-table-{name}-en.png")
    no_horizontal_scroll(p)


def test_the_login_cards_core_link_shows_the_core_view_below_the_card(console, page, shots):
    c = console(core_installed=False)
    p = page(c, viewport=PHONE)
    p.goto(f"{c.origin}/?token={c.token}")
    p.wait_selector("input[type=password]")
    assert p.count(selector=".below-login") == 0
    p.click("button.core-link")
    p.wait_selector(".below-login")
    card, below = p.evaluate("return ['section.login', '.below-login'].map((s) => {"
                             " const r = document.querySelector(s).getBoundingClientRect();"
                             " return [r.top, r.bottom] })")
    assert below[0] >= card[1], (card, below)
    p.wait_selector("input[type=password]")  # the card stays
    shoot(p, shots, "login-core-390x844.png")
    no_horizontal_scroll(p)


@pytest.fixture(autouse=True)
def _check_bridge_alive(bridge):
    yield
    assert bridge.proc.poll() is None, "the browser bridge died:\n" + bridge.stderr()
