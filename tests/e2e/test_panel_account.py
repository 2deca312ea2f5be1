"""Panel account: login (typed, raced and discovered addresses), account
status, logout, subscription fetch over several lines, and the notices."""
import base64
import hashlib
import json
import os
import stat
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from core_helpers import SUBSCRIPTION, wait_until
from fakes.panel import PanelControl

CONFIG = "/etc/zarn-helper"
TOKEN = "console-token"
API = {"X-API-Token": TOKEN}
PANEL_TOKEN = "T-secret-token"
SECRET = "S" * 16 + "0123456789abcdef"
BOOT_KEY, BOOT_IV = "k0k1k2k3k4k5k6k7", "i0i1i2i3i4i5i6i7"
UUID = "6f1c3e2a-uuid"
YAML = ("mixed-port: 7890\nexternal-controller: '127.0.0.1:9090'\n"
        "proxies:\n  - {name: hk-1, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: p}\n"
        "proxy-groups:\n  - {name: Proxy, type: select, proxies: [hk-1]}\n")
SUMMARY_KEYS = ["auto_subscribe", "email", "expired_at", "last_login_time", "last_subscribe_time",
                "logged_in", "notice", "official_url", "plan_id", "subscribe_interval_hours",
                "transfer_enable", "used_down", "used_up"]


def install_values(box, **values):
    base = {"envelope_secret": SECRET, "bootstrap_key": BOOT_KEY, "bootstrap_iv": BOOT_IV,
            "bootstrap_sources": ""}
    base.update(values)
    box.write_text(f"{CONFIG}/install.json", json.dumps({k: v for k, v in base.items() if v is not None}),
                   mode=0o600)


def seal_envelope(plain, identity=UUID, expiry=None):
    key = hashlib.sha256(SECRET.encode() + b"\0" + identity.encode()).digest()
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, plain.encode(), None)
    expiry = int(time.time()) + 3600 if expiry is None else expiry
    return f"VQ2.{expiry}.{base64.b64encode(sealed).decode()}"


def cbc_record(record):
    padder = padding.PKCS7(128).padder()
    data = padder.update(json.dumps(record).encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(BOOT_KEY.encode()), modes.CBC(BOOT_IV.encode())).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


def signed_in_state(**extra):
    state = dict(token=PANEL_TOKEN,
                 user={"email": "me@x.test", "uuid": UUID, "transfer_enable": 1000, "plan_id": 2,
                       "expired_at": 1900000000},
                 subscribe={"subscribe_url": f"https://sub.test/api/v1/client/subscribe?token={PANEL_TOKEN}",
                            "uuid": UUID, "u": 11, "d": 22, "transfer_enable": 1000, "plan_id": 2,
                            "expired_at": 1900000000},
                 notices={"data": [{"id": 7, "created_at": 5, "content": "panel notice", "tags": ["OpenClash"]}]})
    state.update(extra)
    return state


@pytest.fixture
def panel(box, world):
    return PanelControl(box).set(**signed_in_state())


def login(box, api_url="panel-a.test", **extra):
    body = {"email": "me@x.test", "password": "p&ss w"}
    if api_url is not None:
        body["api_url"] = api_url
    body.update(extra)
    return box.http(9090, "POST", "/api/auth/login", headers=API, body=body, timeout=40)


def status(box):
    return box.http(9090, "GET", "/api/auth/status", headers=API).json()


def mode(box, inside):
    return stat.S_IMODE(os.stat(box.path(inside)).st_mode)


def requests_to(world, host, path=None):
    return [r for r in world.requests() if r["host"] == host and (path is None or r["path"] == path)]


def no_secret_in(daemon):
    text = daemon.stdout + daemon.stderr
    return PANEL_TOKEN not in text and "p&ss w" not in text


def test_login_with_one_address(box, world, panel, zarn):
    install_values(box)
    d = zarn(token=TOKEN)
    r = login(box)
    assert r.status == 200, r
    reply = r.json()
    assert reply["status"] == "success" and reply["message"] == "登录成功！"
    assert list(reply["account"]) == SUMMARY_KEYS
    assert reply["account"]["logged_in"] is True and reply["account"]["plan_id"] == 2
    assert reply["account"]["notice"] == "panel notice"

    first = world.requests()[0]
    assert (first["method"], first["host"], first["path"], first["tls"]) == \
        ("POST", "panel-a.test", "/api/v1/passport/auth/login", True)
    assert first["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    infos = requests_to(world, "panel-a.test", "/api/v1/user/info")
    assert infos and infos[0]["headers"]["Authorization"] == PANEL_TOKEN

    assert mode(box, f"{CONFIG}/auth_state.json") == 0o600
    saved = json.loads(box.read_text(f"{CONFIG}/auth_state.json"))
    assert saved["token"] == PANEL_TOKEN and saved["user_uuid"] == UUID
    st = status(box)
    assert st["token"] == "" and st["api_url"] == "https://panel-a.test/api/v1"
    assert list(st)[0] == "logged_in" and list(st)[-1] == "notice"
    # The console's first screen shows the account without its credentials.
    full = box.http(9090, "GET", "/api/status", headers=API, timeout=30).json()["auth"]
    assert full["logged_in"] is True and full["email"] == st["email"] != ""
    assert (full["token"], full["api_url"], full["user_uuid"]) == ("", "", "")
    assert no_secret_in(d)


def test_login_with_an_international_host_name(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    r = login(box, api_url="面板.test")
    assert r.status == 200, r
    first = world.requests()[0]
    assert (first["host"], first["path"]) == ("xn--msvw97h.test", "/api/v1/passport/auth/login")
    assert requests_to(world, "xn--msvw97h.test", "/api/v1/user/info")
    assert status(box)["api_url"] == "https://面板.test/api/v1"
    # A name that has no ASCII form says so, instead of blaming the password.
    r = login(box, api_url="面\u3000板.test")
    assert r.status == 400
    assert r.text == "面板地址无效: 主机名 \"面\u3000板.test\" 无法转换为 ASCII 形式: 含有不能用于主机名的字符 U+3000"



NOT_FETCHABLE = "面板地址无效: 地址无效或不是 http/https"


@pytest.mark.parametrize("typed, reply", [
    # Fullwidth digits after the port's colon: no port at all.
    ("https://panel-a.test:４４３", NOT_FETCHABLE),
    ("panel-a.test:４４３/api/v1", NOT_FETCHABLE),
    ("panel-a.test:99999", NOT_FETCHABLE),
    ("https://[::1", NOT_FETCHABLE),
    # Two typed addresses, neither reachable: the first is taken, and said.
    ("panel-a.test:４４３, [::1", NOT_FETCHABLE),
    ("panel-a.test：４４３", "面板地址无效: 主机名 \"panel-a.test：４４３\" 无法转换为 ASCII 形式: "
                          "含有不能用于主机名的字符 U+FF1A"),
    # Separators alone are no address: tried as they stand, and failed as requests.
    (" , ; ,", "登录失败，请检查账号密码或网络连接"),
])
def test_a_malformed_panel_address_is_named_not_the_account(box, world, panel, zarn, typed, reply):
    install_values(box)
    zarn(token=TOKEN)
    r = login(box, api_url=typed)
    assert (r.status, r.text) == (400, reply)
    assert not [q for q in world.requests() if q["path"].endswith("/passport/auth/login")]
    assert status(box)["logged_in"] is False


def test_a_malformed_stored_panel_address_is_named_by_the_fetch(box, world, panel, zarn):
    install_values(box)
    box.write_text(f"{CONFIG}/auth_state.json", json.dumps(
        {"logged_in": True, "email": "me@x.test", "token": PANEL_TOKEN,
         "api_url": "https://panel-a.test:４４３/api/v1", "user_uuid": UUID, "used_up": 0,
         "used_down": 0, "transfer_enable": 0, "plan_id": 0, "auto_subscribe": False,
         "subscribe_interval_hours": 24}), mode=0o600)
    zarn(token=TOKEN)
    r = fetch(box)
    assert (r.status, r.text) == (500, "请求订阅信息失败: 请求 *** 失败: 地址无效或不是 http/https")
    assert world.requests() == []

def test_panel_error_message_ends_the_login(box, world, panel, zarn):
    install_values(box)
    panel.set(login="message", login_message="密码错误")
    zarn(token=TOKEN)
    r = login(box)
    assert (r.status, r.header("Content-Type"), r.text) == (400, "text/plain; charset=utf-8", "密码错误")
    assert len([q for q in world.requests() if q["path"].endswith("/passport/auth/login")]) == 1
    assert status(box)["logged_in"] is False


def test_typed_addresses_race_and_slow_loser_stays_quiet(box, world, panel, zarn):
    install_values(box)
    world.override([{"host": "dead.test", "path": p, "drop": True}
                    for p in ("/api/v1/guest/comm/config", "/guest/comm/config")] +
                   [{"host": "slow.test", "path": p, "delay_ms": 9000}
                    for p in ("/api/v1/guest/comm/config", "/guest/comm/config")])
    d = zarn(token=TOKEN)
    started = time.monotonic()
    r = login(box, "dead.test, slow.test, panel-a.test")
    assert r.status == 200, r
    # slow.test holds both its probe addresses past the 3.5 s probe
    # time-out: a login that waited for it would take 7 s.
    assert time.monotonic() - started < 5.0
    assert status(box)["api_url"] == "https://panel-a.test/api/v1"
    d.wait_for("竞速优选最先响应的可用 API 节点: https://panel-a.test/api/v1")
    time.sleep(4)  # longer than one probe request may take
    assert not any("API 节点竞速成功响应" in line and "slow.test" in line for line in d.lines), d.stdout


def test_login_discovers_the_panel_through_bootstrap_sources(box, world, panel, zarn):
    record = cbc_record({"hosts": ["panel-b.test"], "website": "https://site.test"})
    half = len(record) // 2
    panel.set(doh={"dns.google": {"boot.test": {"Status": 3}},
                   "cloudflare-dns.com": {"boot.test": {"Status": 0, "Answer": [
                       {"name": "boot.test", "type": 16, "data": f'"{record[:half]}" "{record[half:]}"'}]}}},
              sources={"slow.json": json.dumps({"hosts": ["panel-a.test"]})})
    world.override([{"host": "boot.test", "path": "/slow.json", "delay_ms": 9000}])
    install_values(box, bootstrap_sources="boot.test, https://boot.test/slow.json")
    zarn(token=TOKEN)
    r = login(box, api_url=None)
    assert r.status == 200, r
    assert r.json()["account"]["official_url"] == "https://site.test"
    assert status(box)["api_url"] == "https://panel-b.test/api/v1"
    assert requests_to(world, "panel-b.test", "/api/v1/passport/auth/login")
    assert not requests_to(world, "panel-a.test", "/api/v1/passport/auth/login")


def test_without_key_material_encrypted_sources_fail(box, world, panel, zarn):
    record = cbc_record({"hosts": ["panel-b.test"]})
    panel.set(doh={"cloudflare-dns.com": {"boot.test": {"Status": 0, "Answer": [
        {"name": "boot.test", "type": 16, "data": f'"{record}"'}]}}})
    install_values(box, bootstrap_key=None, bootstrap_iv=None, bootstrap_sources="boot.test")
    d = zarn(token=TOKEN)
    assert any("WARN" in line and "bootstrap_key" in line for line in d.lines), d.stdout
    r = login(box, api_url=None)
    assert (r.status, r.text) == (400, "未提供 API 地址且内置 OSS 并发探测失败: 所有源并发访问均超时或失败")


def test_redirects_never_carry_secrets_to_another_host(box, world, panel, zarn):
    install_values(box)
    world.override([{"host": "panel-a.test", "path": "/api/v1/passport/auth/login", "status": 307,
                     "headers": {"Location": "https://other.test/api/v1/passport/auth/login"}}])
    zarn(token=TOKEN)
    r = login(box, "https://panel-a.test/api/v1")
    assert (r.status, r.text) == (400, "登录失败，请检查账号密码或网络连接")
    assert not requests_to(world, "other.test")

    world.override([{"host": "panel-a.test", "path": "/api/v1/user/info", "status": 302,
                     "headers": {"Location": "https://other.test/api/v1/user/info"}}])
    assert login(box).status == 200
    followed = requests_to(world, "other.test", "/api/v1/user/info")
    assert followed, "the redirect is followed"
    assert all("Authorization" not in q["headers"] for q in followed)


def mix_key(salt, identity):
    m = 0xFFFFFFFF
    h = 0x811C9DC5
    for b in salt:
        h = ((h * 0x01000193) ^ (b * 0x9E3779B1)) & m
    for b in identity:
        h = ((h ^ (h << 5)) + b * 0x85EBCA77) & m
    key = bytearray()
    for i in range(64):
        s, d = salt[i % len(salt)], identity[i % len(identity)]
        x = ((s << ((3 * i) % 32)) ^ h ^ (d << ((7 * i) % 32))) & m
        r = ((x >> 13) | (x << 19)) & m
        h = ((r * 0x9E3779B1) & m) ^ ((i + 0x27D4EB2F) & m)
        key.append(h & 0xFF)
    return bytes(key)


def read_store(box, config=CONFIG):
    """subscribe.enc as the daemon would read it (the box has only lo, so
    the device identity is the host name)."""
    salt = box.read_text(f"{config}/.dev_salt").rstrip("\r\n ").encode()
    identity = box.run(["cat", "/proc/sys/kernel/hostname"], check=True).stdout.strip().encode()
    masked = base64.b64decode(box.read_text(f"{config}/subscribe.enc").strip())
    key = mix_key(salt, identity)
    plain = bytes(c ^ key[i % 64] for i, c in enumerate(masked)).decode()
    assert plain.startswith("SUBV1\n")
    return plain[len("SUBV1\n"):]


def fetch(box):
    return box.http(9090, "POST", "/api/subscribe/fetch", headers=API, body=b"ignored", timeout=40)


def test_fetch_opens_an_envelope_from_the_lines(box, world, panel, zarn):
    install_values(box)
    envelope = seal_envelope(YAML)
    panel.set(lines={"panel-a.test": envelope, "sub.test": envelope})
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    r = fetch(box)
    assert r.status == 200, r
    expected = YAML.replace("external-controller: '127.0.0.1:9090'", "external-controller: 127.0.0.1:9097")
    assert r.json() == {"message": "订阅已更新并直接生效到 OpenClash！", "status": "success",
                        "yaml_preview_length": len(expected.strip().encode())}
    lines = [q for q in world.requests() if q["path"] == "/api/v1/client/subscribe"]
    assert {q["host"] for q in lines} <= {"panel-a.test", "sub.test"} and lines
    assert all(q["query"].get("flag") == "meta" for q in lines)
    assert all(q["headers"]["User-Agent"] == "lumatide/1.1.2,VedoDezERO" for q in lines)
    d.wait_for('候选线路: ["https://panel-a.test/***", "https://sub.test/***"]')
    assert mode(box, f"{CONFIG}/subscribe.enc") == 0o600
    stored = read_store(box)
    assert "external-controller: 127.0.0.1:9097" in stored and "hk-1" in stored
    # The store holds the generated configuration, not the raw subscription:
    # the daemon's own header replaced the subscription's mixed port.
    assert stored.startswith("port: 7890\nsocks-port: 7891\n") and "mixed-port: 7893" in stored
    assert "mixed-port: 7890" not in stored
    assert status(box)["last_subscribe_time"] is not None
    assert no_secret_in(d)


def test_fetch_needs_a_login_and_a_good_line(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    r = fetch(box)
    assert (r.status, r.text) == (500, "未登录或 Token 失效，请先登录")
    assert world.requests() == []

    assert login(box).status == 200
    # A fast line over the 8 MiB cap loses to a slow good one.
    panel.set(lines={"panel-a.test": "proxies:\n" + "#" * (9 << 20), "sub.test": YAML})
    world.override([{"host": "sub.test", "path": "/api/v1/client/subscribe", "delay_ms": 2000}])
    r = fetch(box)
    assert r.status == 200, r
    assert r.json()["yaml_preview_length"] == len(YAML.replace("'127.0.0.1:9090'", "127.0.0.1:9097").strip())

    panel.set(lines={"panel-a.test": "<html>oops</html>", "sub.test": "also not a subscription"})
    r = fetch(box)
    assert (r.status, r.text) == (500, "全部订阅线路拉取均超时或失败")


def test_logout_and_a_failed_save(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    assert login(box).status == 200
    r = box.http(9090, "POST", "/api/auth/logout", headers=API)
    assert r.status == 200 and r.json() == {"message": "已成功退出登录", "status": "success"}
    saved = json.loads(box.read_text(f"{CONFIG}/auth_state.json"))
    assert saved["token"] == "" and saved["logged_in"] is False and saved["plan_id"] == 2

    assert login(box).status == 200
    box.run(["sh", "-c", f"rm {CONFIG}/auth_state.json && mkdir {CONFIG}/auth_state.json"], check=True)
    r = box.http(9090, "POST", "/api/auth/logout", headers=API)
    assert r.status == 500 and r.text.startswith("退出登录失败: ")
    assert status(box)["logged_in"] is False


NOTICE_CASES = [
    ("tagged notice wins and pops up",
     {"data": [{"id": 1, "created_at": 9, "content": "new"}, {"id": 2, "created_at": 1, "content": "old", "tags": "wendle"}]},
     2, True, "old"),
    ("newest without tags",
     {"data": [{"id": 1, "created_at": 9, "content": "new"}, {"id": 2, "created_at": 1, "content": "old"}]},
     1, False, "new"),
    ("blank content is selected but not stored",
     {"data": [{"id": 3, "created_at": 1, "content": "  "}]}, 3, False, "panel notice"),
    ("empty list passes through", {"data": [], "total": 0}, None, None, "panel notice"),
]


@pytest.mark.parametrize("what, reply, chosen, popup, stored", NOTICE_CASES, ids=[c[0] for c in NOTICE_CASES])
def test_notice_route_with_the_panel(box, world, panel, zarn, what, reply, chosen, popup, stored):
    install_values(box)
    zarn(token=TOKEN)
    assert login(box).status == 200  # stores "panel notice"
    panel.set(notices=reply)
    for method, path in (("GET", "/api/user/notice/fetch"), ("POST", "/user/notice/fetch")):
        got = box.http(9090, method, path, headers=API, timeout=30).json()
        if chosen is None:
            assert got == reply
        else:
            assert got["selected"]["id"] == chosen and got["selected"]["popup"] is popup
            assert got["data"] == reply["data"]
    assert status(box)["notice"] == stored


def test_notice_fallbacks(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    # Signed out, nothing stored, no sources, no local file: empty content.
    got = box.http(9090, "GET", "/api/user/notice/fetch", headers=API, timeout=30).json()
    assert got == {"data": [{"content": "", "id": 0, "title": "最新公告"}],
                   "selected": {"content": "", "id": 0, "popup": False, "title": "最新公告"}, "total": 1}
    assert login(box).status == 200
    world.override([{"host": "panel-a.test", "path": "/api/v1/user/notice/fetch", "status": 500}])
    got = box.http(9090, "GET", "/api/user/notice/fetch", headers=API, timeout=30).json()
    assert got["data"][0]["content"] == "panel notice" and got["total"] == 1
    before = len(world.requests())
    assert box.http(9090, "POST", "/api/auth/logout", headers=API).status == 200
    got = box.http(9090, "GET", "/user/notice/fetch", headers=API, timeout=30).json()
    assert got["selected"]["content"] == "panel notice"
    assert len(world.requests()) == before, "signed out with a stored notice: no request"


def test_owner_scenario_survives_a_restart(box, world, panel, fake_core, zarn):
    config_dir = os.path.dirname(os.path.dirname(fake_core.path))
    install_values(box, bootstrap_sources="https://boot.test/oss.json")
    panel.set(sources={"oss.json": cbc_record({"hosts": ["panel-a.test"], "official_url": "https://op.test"})},
              lines={"sub.test": seal_envelope(SUBSCRIPTION)})
    first = zarn(config_dir=config_dir, token=TOKEN)
    # Only e-mail and password: the panel is found through the bootstrap source.
    assert login(box, api_url=None).status == 200
    assert fetch(box).status == 200
    settings = {"proxy_enabled": True, "autostart": True}
    r = box.http(9090, "POST", "/api/settings", headers=API, body=settings, timeout=120)
    assert r.status == 200 and r.json()["success"] is True, r.text
    running = box.read_text(fake_core.runs("start")[-1]["argv"][3])
    assert "hk-1" in running and "jp-1" in running, "the core runs the panel's nodes"
    first.stop()

    second = zarn(config_dir=config_dir, token=TOKEN)
    st = status(box)
    assert st["logged_in"] is True and st["official_url"] == "https://op.test"
    assert "hk-1" in read_store(box, config_dir)
    assert box.http(9090, "POST", "/api/auth/logout", headers=API).status == 200
    assert json.loads(box.read_text(f"{config_dir}/auth_state.json"))["token"] == ""
    assert no_secret_in(first) and no_secret_in(second)


def proxy_on_without_a_subscription(box, panel, fake_core, zarn):
    """The daemon with the proxy switched on, the panel's lines holding
    SUBSCRIPTION, signed in, no subscription stored and no core run yet."""
    install_values(box)
    # The core lives in the configuration folder's core/ (fake_core's place).
    config_dir = os.path.dirname(os.path.dirname(fake_core.path))
    box.write_text(f"{config_dir}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    panel.set(lines={"sub.test": seal_envelope(SUBSCRIPTION)})
    d = zarn(config_dir=config_dir, token=TOKEN)
    # Boot restore finds no subscription and no account: no core yet.
    d.wait_for("开机恢复：未找到有效订阅配置，跳过自动拉起")
    assert fake_core.runs("start") == []
    assert login(box).status == 200
    return d


def test_fetch_with_the_proxy_on_restarts_the_core_once(box, world, panel, fake_core, zarn):
    d = proxy_on_without_a_subscription(box, panel, fake_core, zarn)
    r = fetch(box)
    assert r.status == 200, r
    assert r.json()["yaml_preview_length"] == len(SUBSCRIPTION.strip().encode())
    starts = fake_core.runs("start")
    assert len(starts) == 1
    running = box.read_text(starts[0]["argv"][3])
    assert "external-controller: 127.0.0.1:9097" in running
    assert all(name in running for name in ("hk-1", "jp-1")), "the core runs the panel's nodes"
    assert no_secret_in(d)


def test_syncs_asked_for_while_one_runs_share_the_next_run_and_it_runs_to_its_end(box, world, panel, fake_core,
                                                                                    zarn):
    proxy_on_without_a_subscription(box, panel, fake_core, zarn)
    # The panel takes 8 s over the subscription information, so syncs asked
    # for while a run reads it meet in the run waiting behind it.
    info = "/api/v1/user/getSubscribe"
    world.override([{"host": "panel-a.test", "path": info, "delay_ms": 8000}])

    def asked():
        return len(requests_to(world, "panel-a.test", info))

    at_login = asked()  # the login reads it too
    request = (f"POST /api/subscribe/fetch HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
               "Content-Length: 0\r\n\r\n").encode()

    def pages(n, until):
        """N pages from four LAN hosts ask for a sync and are closed once UNTIL holds."""
        opened = []
        for i in range(n):
            opened.append(box.connect(9090, source=f"127.0.0.{2 + i % 4}", timeout=60.0))
            opened[-1].sendall(request)
        try:
            assert wait_until(until, timeout=180)
        finally:
            for s in opened:
                s.close()

    # One page starts a run; seven more ask while it reads the panel and are
    # closed once it has restarted the core: they share the one run after
    # it, which goes on to its end, core restart included.
    pages(1, lambda: asked() > at_login)
    pages(7, lambda: len(fake_core.runs("start")) >= 1)
    assert wait_until(lambda: len(fake_core.runs("start")) >= 2, timeout=120), "the sync stopped with its callers"
    # The owner's switch of the routing mode waits for that one restart at most.
    record = box.http(9090, "GET", "/api/settings", headers=API).json()
    record["routing_mode"] = "global"
    r = box.http(9090, "POST", "/api/settings", headers=API, body=record, timeout=300)
    assert (r.status, r.json()["success"]) == (200, True), r.text
    # Three pages that stay, asking while another run reads the panel, get
    # the reply of the one run after it.
    pages(1, lambda: asked() > at_login + 2)
    with ThreadPoolExecutor(3) as pool:
        # Each waits for the run under way and then its own (two restarts).
        replies = list(pool.map(lambda _: box.http(9090, "POST", "/api/subscribe/fetch", headers=API,
                                                   timeout=300), range(3)))
    length = len(SUBSCRIPTION.strip().encode())
    assert [(r.status, r.json().get("yaml_preview_length")) for r in replies] == [(200, length)] * 3
    # One panel request and one restart for each run (the LAN goes direct
    # for each restart).
    assert (asked() - at_login, len(fake_core.runs("start"))) == (4, 4)
