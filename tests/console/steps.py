"""Steps the view tests share: what an owner does on the page, and what a
test reads back from the page and the box."""
import json
import os
import time

from box.daemon import Daemon
from box.scene import CONFIG_DIR, EMAIL, PASSWORD

NOTICE_DIALOG = "[role=dialog]"
DASHBOARD = "text=退出"              # the logout button of the account card
LOGIN_CARD = "input[type=password]"
IPV6 = 'role=switch[name="IPv6 代理"]'
PROXY = 'role=switch[name="代理总开关"]'
LONG = 180000  # ms: core starts on a loaded machine
PHONE = {"width": 390, "height": 844}
DESKTOP = {"width": 1280, "height": 800}
SETTINGS_FILE = f"{CONFIG_DIR}/helper_settings.json"


def answered(p, path, since=0, method=None, status=200, timeout=90000):
    """The first request to PATH (a regular expression) from SINCE on, once
    answered; it must have STATUS."""
    r = p.wait_request(path, since=since, method=method, timeout=timeout)
    assert r["status"] == status, r
    return r


def page_width(p):
    """[document scroll width, body scroll width, viewport width]."""
    return p.evaluate("return [document.documentElement.scrollWidth, document.body.scrollWidth,"
                      " window.innerWidth]")


def assert_no_horizontal_scroll(p, where):
    scroll, body, width = page_width(p)
    assert scroll <= width and body <= width, (where, scroll, body, width)


def restart_daemon(c, timeout=120.0):
    """Stops the router's daemon and starts it again as it was (a new run:
    every key of the old one forgotten); returns once it listens."""
    old = c.scene.daemon
    old.stop()
    c.scene.daemon = Daemon(c.box, old.args)
    c.scene.daemon.wait_ready(timeout)


def sign_in_from_the_api(console):
    """The account signed in before the page opens (as after an earlier visit)."""
    r = console.api("POST", "/api/auth/login", {"api_url": "", "email": EMAIL, "password": PASSWORD},
                    timeout=90)
    assert r.status == 200, r


def close_notice(p, **frame):
    """Closes the notice pop-up the panel's notice opens once per session
    (FRAME: the console's frame when it is embedded)."""
    p.wait_selector(NOTICE_DIALOG, **frame)
    p.click(f"{NOTICE_DIALOG} button.primary", **frame)
    p.wait_selector(NOTICE_DIALOG, state="detached", **frame)


def sign_in_from_the_page(p, **frame):
    """Signs in on the login card, as the owner types it."""
    p.fill("input[type=email]", f"  {EMAIL} ", **frame)
    p.fill("input[type=password]", PASSWORD, **frame)
    p.click("button.submit", **frame)
    p.wait_selector(DASHBOARD, timeout=90000, **frame)


def open_tab(p, label):
    p.click(f"[role=tab]:has-text('{label}')")
    p.wait_selector(f"[role=tab][aria-selected=true]:has-text('{label}')")


def saved_settings(box):
    return json.loads(box.read_text(SETTINGS_FILE))


def wait_for(predicate, what, timeout=60.0, step=0.1):
    """Waits for PREDICATE (a condition in the box) with a generous limit.
    A file the predicate reads that the daemon has not written yet is a
    condition not met yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except FileNotFoundError:
            value = None
        if value:
            return value
        assert time.monotonic() < deadline, f"waited {timeout} s for {what}"
        time.sleep(step)


def choose_locale(p, label, **frame):
    """Picks a language in the header's menu ("English", "简体中文", …)."""
    p.click("button[aria-haspopup=menu]", **frame)
    p.click(f"[role=menuitemradio]:has-text('{label}')", **frame)


# The owner's record: the proxy on, another port, five rules before and two
# after the subscription's own.
OWNER = {
    "proxy_enabled": True, "lan_port": 7900, "routing_mode": "rule", "tun_mode": "enhanced",
    "prepend_rules": ["DOMAIN-SUFFIX,example.com,Proxy", "DOMAIN-KEYWORD,video,Proxy",
                      "IP-CIDR,10.8.0.0/16,DIRECT,no-resolve", "DOMAIN,nas.example,DIRECT",
                      "GEOIP,JP,Proxy"],
    "append_rules": ["GEOIP,CN,DIRECT", "MATCH,Proxy"],
}


def owner_record(c, **changes):
    """Signs in, takes the subscription, saves OWNER (with CHANGES); returns
    the daemon's record."""
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    want = dict(OWNER, **changes)
    r = c.api("POST", "/api/settings", want, timeout=120)
    assert r.status == 200, r
    record = c.api("GET", "/api/settings").json()
    assert {k: record[k] for k in want} == want
    return record


# A rule of the owner's to a node that an import then takes away: the
# running core goes on without it, the settings keep it, and a save that
# starts the core with it is refused (422).
GONE_RULE = "DOMAIN-SUFFIX,old.example,香港 01"
KEPT_NODES = [{"name": "日本 01", "type": "vmess", "server": "jp1.example", "port": 443,
               "uuid": "00000000-0000-0000-0000-000000000000", "alterId": 0, "cipher": "auto"},
              {"name": "新加坡 01", "type": "trojan", "server": "sg1.example", "port": 443, "password": "demo"}]


def gone_target_after(c, record):
    """Saves RECORD (the proxy on) with GONE_RULE last among the rules
    before, then imports KEPT_NODES; returns the daemon's record."""
    rules = record["prepend_rules"] + [GONE_RULE]
    assert c.api("POST", "/api/settings", dict(record, prepend_rules=rules), timeout=120).status == 200
    nodes = json.dumps(KEPT_NODES, ensure_ascii=False).encode()
    assert c.api("POST", "/api/nodes", nodes, timeout=120).status == 200
    return c.api("GET", "/api/settings").json()


def record_with_a_gone_target(c):
    """Signs in, takes the subscription, then OWNER as gone_target_after leaves it."""
    sign_in_from_the_api(c)
    assert c.api("POST", "/api/subscribe/fetch", timeout=120).status == 200
    return gone_target_after(c, OWNER)


def quiet(p, since):
    """Waits until a change made before SINCE could no longer be on its way:
    two metrics polls start after it, the second at least 2.5 s later (a
    queued save leaves 120 ms after its change, and timers run in order)."""
    first = p.wait_request(r"^/api/metrics$", since=since, timeout=60000)
    p.wait_request(r"^/api/metrics$", since=first["index"] + 1, timeout=60000)


def held_save(p, selector):
    """Clicks SELECTOR and holds the reply of the settings save it sends,
    whose request goes on to the daemon: returns that request once sent."""
    p.route(path=r"/api/settings$", method="POST", times=1, forward=True, hold=True)
    mark = p.mark()
    p.click(selector)
    return p.wait_request(r"^/api/settings$", since=mark, method="POST", answered=False)


def settings_posts(p, since=0):
    """The records the page sent to POST /api/settings from SINCE on."""
    return [json.loads(r["body"]) for r in p.requests(since=since)
            if r["method"] == "POST" and r["url"].endswith("/api/settings")]


def page_shows_owner(p, frame=None):
    """The proxy tab shows the owner's record: the switch on, the port."""
    frame = frame or {}
    p.wait_selector(f"{PROXY}[checked=true]", **frame)
    p.wait_until("return document.querySelector('input[type=number]')?.value === '7900'", **frame)


def core_switches(c, **switches):
    """Sets switches of the fake core (fakes/mihomo.py), keeping the scene's
    others: start_hold=60 keeps a start's ports closed until the test sets
    start_hold=0 (the daemon gives up after at least 30 s), redir=False
    never opens the redirect port, fail="quiet" with quiet_after=3 ends a
    start without a word 3 s after its launch. A core that is waiting reads
    the file again: it is replaced whole, never seen half written."""
    control = c.box.share("fake-mihomo.json")
    with open(control, encoding="utf-8") as f:
        current = json.load(f)
    current.update(switches)
    with open(control + ".new", "w", encoding="utf-8") as f:
        json.dump(current, f)
    os.replace(control + ".new", control)


def shared_log(c, name):
    """The entries of a log the fakes keep in the box's shared folder (JSON lines)."""
    try:
        with open(c.box.share(name), encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def core_starts(c):
    """The fake core's runs as a core (not its configuration checks)."""
    return [r for r in shared_log(c, "fake-mihomo-runs.jsonl")
            if r["event"] == "start" and "-t" not in r["argv"] and "-v" not in r["argv"]]


# A script each document runs first: the page's fetch calls, each with its
# method, address, body, Idempotency-Key and start and end (ms since the
# epoch; the end is when the reply's head came, or the request failed).
FETCH_LOG = """
window.__fetches = []
const pageFetch = window.fetch
window.fetch = function (input, init) {
  const headers = new Headers((init && init.headers) || undefined)
  const entry = { url: String((input && input.url) || input), method: (init && init.method) || 'GET',
                  body: (init && init.body) || null, key: headers.get('Idempotency-Key'),
                  start: Date.now(), end: null, status: null }
  window.__fetches.push(entry)
  return pageFetch.apply(this, arguments).then(
    (reply) => { entry.end = Date.now(); entry.status = reply.status; return reply },
    (err) => { entry.end = Date.now(); entry.status = 'failed'; throw err })
}
"""


def fetches(p, method, path):
    """The page's fetch calls (FETCH_LOG) of METHOD whose address ends with PATH."""
    return [f for f in p.evaluate("return window.__fetches")
            if f["method"] == method and f["url"].endswith(path)]
