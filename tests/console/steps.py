"""Steps the view tests share: what an owner does on the page, and what a
test reads back from the page and the box."""
import json
import time

from box.scene import CONFIG_DIR, EMAIL, PASSWORD

NOTICE_DIALOG = "[role=dialog]"
DASHBOARD = "text=退出"              # the logout button of the account card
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
    """Waits for PREDICATE (a condition in the box) with a generous limit."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"waited {timeout} s for {what}"
        time.sleep(step)
