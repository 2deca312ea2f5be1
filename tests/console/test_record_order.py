"""The router's record as two devices and late replies change it: a read
that arrives after a save never rolls the page back, and a rules save made
after it keeps the rule it saved; a rule saved on one page survives a rules
save on another page that never showed it; two pages saving rows and
switches in turn end with the router holding all of them and both pages
showing it. A status read slower than the page's read limit holds a save
for a bounded time only, and a refused status read drops no typed change
and stops no poll for good.

Every test also fails on what the page fixture watches (conftest.py)."""
import json
import os

from steps import IPV6, LONG, answered, close_notice, open_tab, quiet, saved_settings, settings_posts, wait_for
from test_router_changes import BACK_IN_VIEW, QUIC, signed_in_with_the_proxy_off

TABLE = "section.rule-table >> nth=0"
SAVE_RULES = "button:has-text('保存并生效全部规则')"
PAYLOADS = ("return [...document.querySelectorAll('section.rule-table')[0].querySelectorAll('input.payload')]"
            ".map((i) => i.value)")


def rule(host):
    return f"DOMAIN-SUFFIX,{host},Proxy"


def add_rule(p, host):
    """Adds a row to the table of rules before the subscription's and types HOST
    (the new row is the last one, also when another device's rows arrive meanwhile)."""
    p.click(f"{TABLE} >> button.add")
    p.fill(f"{TABLE} >> .rule >> nth=-1 >> input.payload", host)


def signed_in_without_rules(c):
    """Signed in, the proxy off and no rule before the subscription's; returns the record."""
    record = signed_in_with_the_proxy_off(c)
    assert c.api("POST", "/api/settings", dict(record, prepend_rules=[]), timeout=120).status == 200
    return record


def save_rules(p):
    mark = p.mark()
    p.click(SAVE_RULES)
    return answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)


def late_read(c, p):
    """The page's next settings read (the one back in view) answered by the
    daemon at once, its reply held on the way; returns a function that lets
    it arrive."""
    route = p.route(path=r"/api/settings$", method="GET", times=1, hold=True)
    mark = p.mark()
    p.evaluate(BACK_IN_VIEW)
    p.wait_request(r"^/api/settings$", since=mark, method="GET", answered=False)
    body = c.api("GET", "/api/settings").body.decode()

    def arrive():
        since = p.mark()
        p.release(route=route, status=200, body=body)
        quiet(p, since)
    return arrive


def test_a_late_read_never_rolls_the_page_back_nor_drops_a_saved_rule(console, page):
    c = console()
    record = signed_in_without_rules(c)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{IPV6}[checked=false]")

    # The read back in view is answered before IPv6 is turned on, and arrives after.
    arrive = late_read(c, p)
    mark = p.mark()
    p.click(IPV6)
    answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
    arrive()
    p.wait_selector(f"{IPV6}[checked=true]")
    assert p.count(selector=".unsaved-tag") == 0
    assert saved_settings(c.box)["enable_ipv6"] is True

    # The same on the rules tab: the late read neither empties the table nor
    # lets the next save drop the rule saved before it.
    open_tab(p, "分流规则")
    add_rule(p, "first-rule.example")
    arrive = late_read(c, p)
    save_rules(p)
    arrive()
    assert p.evaluate(PAYLOADS) == ["first-rule.example"]
    add_rule(p, "second-rule.example")
    save_rules(p)
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == [rule("first-rule.example"),
                                                                rule("second-rule.example")], "both rules held")


def two_pages(c, page, other_page):
    pages = []
    for opener in (page, other_page):
        p = opener(c)
        p.goto(f"{c.origin}/?token={c.token}")
        close_notice(p)
        open_tab(p, "分流规则")
        pages.append(p)
    return pages


def test_a_rule_saved_on_one_page_survives_a_rules_save_on_another(console, page, other_page):
    c = console()
    record = signed_in_without_rules(c)
    a, b = two_pages(c, page, other_page)
    for p in (a, b):
        p.wait_selector(f"{TABLE} >> button.add")
        assert p.evaluate(PAYLOADS) == []
    # B types first; A saves; then B saves, never having shown A's rule.
    add_rule(b, "b-rule.example")
    add_rule(a, "a-rule.example")
    save_rules(a)
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == [rule("a-rule.example")], "A's rule held")
    save_rules(b)
    want = [rule("a-rule.example"), rule("b-rule.example")]
    wait_for(lambda: saved_settings(c.box)["prepend_rules"] == want, "both rules held")
    b.wait_until(f"return JSON.stringify({PAYLOADS[7:]}) === arg", arg=json.dumps(["a-rule.example", "b-rule.example"], separators=(",", ":")))
    assert b.count(selector=".toast.failure") == 0
    assert b.count(selector="section.rule-table .unsaved-tag") == 0


def test_two_pages_saving_in_turn_end_with_everything_either_saved_last(console, page, other_page):
    c = console()
    record = signed_in_without_rules(c)
    a, b = two_pages(c, page, other_page)
    rows = []
    flips = {QUIC: 0, IPV6: 0}
    for i in range(20):
        # in turn: one page saves a row while the other flips its switch, then the other way round
        for name, p, switch, row_first in (("a", a, QUIC, i % 2 == 0), ("b", b, IPV6, i % 2 == 1)):
            if row_first:
                add_rule(p, f"{name}{i}.example")
                rows.append(rule(f"{name}{i}.example"))
                save_rules(p)
                continue
            open_tab(p, "网关代理")
            mark = p.mark()
            p.click(switch)
            flips[switch] += 1
            answered(p, r"^/api/settings$", since=mark, method="POST", timeout=LONG)
            open_tab(p, "分流规则")
    want = {"prepend_rules": rows, "block_quic": record["block_quic"] != (flips[QUIC] % 2 == 1),
            "enable_ipv6": record["enable_ipv6"] != (flips[IPV6] % 2 == 1)}
    held = saved_settings(c.box)
    assert {k: held[k] for k in want} == want, "every row, each switch as last flipped"
    hosts = [r.split(",")[1] for r in rows]
    for p in (a, b):
        p.wait_until(f"return JSON.stringify({PAYLOADS[7:]}) === arg", arg=json.dumps(hosts, separators=(",", ":")))
        assert p.count(selector="section.rule-table .unsaved-tag") == 0


def test_a_slow_or_refused_status_read_holds_a_save_only_a_while_and_drops_nothing(console, page):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    p = page(c)
    p.ignore(r"status of 401", r"ERR_FAILED")
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    p.wait_selector(f"{IPV6}[checked=false]")

    # Every status read held past the page's read limit: the save still goes out.
    route = p.route(path=r"/api/status$", method="GET", hold=True)
    mark = p.mark()
    p.click(IPV6)
    post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=60000)
    assert json.loads(post["body"]) == dict(record, enable_ipv6=True)
    p.unroute(route=route)

    # A status read refused (401) just before a save: the typed port stays and goes out.
    p.route(path=r"/api/status$", method="GET", times=1, status=401, body='{"message":"unauthorized"}')
    mark = p.mark()
    p.fill("input[type=number]", "7999")
    p.press("input[type=number]", "Tab")
    post = answered(p, r"^/api/settings$", since=mark, method="POST", timeout=60000)
    assert json.loads(post["body"]) == dict(record, enable_ipv6=True, lan_port=7999)
    p.wait_until("return document.querySelector('input[type=number]')?.value === '7999'")
    wait_for(lambda: saved_settings(c.box)["lan_port"] == 7999, "the port saved")
    # ...and the metrics poll goes on.
    first = p.wait_request(r"^/api/metrics$", since=post["index"] + 1, timeout=60000)
    p.wait_request(r"^/api/metrics$", since=first["index"] + 1, timeout=60000)


def test_a_row_changed_here_and_on_another_device_is_shown_and_asked_about(console, page, shots):
    c = console()
    record = signed_in_with_the_proxy_off(c)
    ours = dict(record, prepend_rules=[rule("shared.example")])
    assert c.api("POST", "/api/settings", ours, timeout=120).status == 200
    p = page(c, viewport={"width": 390, "height": 844})
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "分流规则")
    p.wait_until(f"return JSON.stringify({PAYLOADS[7:]}) === arg", arg=json.dumps(["shared.example"]))
    # The owner edits the row here while another device points it elsewhere.
    p.fill(f"{TABLE} >> .rule >> nth=0 >> input.payload", "mine.example")
    theirs = dict(ours, prepend_rules=[rule("theirs.example")])
    assert c.api("POST", "/api/settings", theirs, timeout=120).status == 200
    mark = p.mark()
    p.click(SAVE_RULES)
    p.wait_text("且与本页改动的是同一条", timeout=LONG)
    # Nothing of the list went out over the other device's row: the router
    # keeps it, the page shows it and the owner's row marked unsaved.
    assert saved_settings(c.box)["prepend_rules"] == [rule("theirs.example")]
    assert not [r for r in settings_posts(p, mark) if rule("mine.example") in r["prepend_rules"]]
    p.wait_until(f"return {PAYLOADS[7:]}.includes('theirs.example') && {PAYLOADS[7:]}.includes('mine.example')")
    assert p.count(selector="section.rule-table .unsaved-tag") >= 1
    p.evaluate("document.querySelector('section.rule-table').scrollIntoView(); return 1")
    p.screenshot(path=os.path.join(shots, "rules-changed-on-both-sides-390x844.png"))


def test_a_row_being_typed_stays_the_owners_when_another_devices_row_arrives_before_it(console, page):
    c = console()
    record = signed_in_without_rules(c)
    p = page(c)
    p.goto(f"{c.origin}/?token={c.token}")
    close_notice(p)
    open_tab(p, "分流规则")
    p.wait_selector(f"{TABLE} >> button.add")
    # The owner adds a row and has typed part of it (keys go to the focused field).
    p.click(f"{TABLE} >> button.add")
    p.click(f"{TABLE} >> .rule >> nth=-1 >> input.payload")
    type_here = ("const f = document.activeElement; f.value += arg;"
                 " f.dispatchEvent(new Event('input', { bubbles: true })); return f.value")
    assert p.evaluate(type_here, arg="mine") == "mine"
    # Another device saves a rule; the page shows it before the owner's row.
    now = c.api("GET", "/api/settings").json()
    assert c.api("POST", "/api/settings", dict(now, prepend_rules=[rule("other.example")]),
                 timeout=120).status == 200
    p.wait_until(f"return JSON.stringify({PAYLOADS[7:]}) === arg",
                 arg=json.dumps(["other.example", "mine"], separators=(",", ":")), timeout=LONG)
    # The owner types on: the keys still go to their own row.
    assert p.evaluate(type_here, arg=".example") == "mine.example"
    assert p.evaluate(PAYLOADS) == ["other.example", "mine.example"]
    save_rules(p)
    assert saved_settings(c.box)["prepend_rules"] == [rule("other.example"), rule("mine.example")]
