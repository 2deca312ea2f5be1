"""Fake Mihomo core: its control switches, configuration and proxy table."""
import json
import os
import threading
import time
import uuid
import zlib

import yaml

from fakes import mihomo_check
from fakes.mihomo_check import text_of

SHARE = "/run/zarn-box"
TYPES = {"ss": "Shadowsocks", "ssr": "ShadowsocksR", "vmess": "Vmess", "vless": "Vless",
         "trojan": "Trojan", "hysteria": "Hysteria", "hysteria2": "Hysteria2", "tuic": "Tuic",
         "wireguard": "WireGuard", "socks5": "Socks5", "http": "Http", "snell": "Snell",
         "anytls": "AnyTLS", "direct": "Direct", "select": "Selector", "url-test": "URLTest",
         "fallback": "Fallback", "load-balance": "LoadBalance", "relay": "Relay"}


def log(level, msg):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S")
    print(f'time="{stamp}" level={level} msg="{msg}"', flush=True)


def control():
    ctl = {}
    try:
        with open(os.path.join(SHARE, "fake-mihomo.json")) as f:
            ctl.update(json.load(f))
    except (OSError, ValueError):
        pass
    for key in ("fail", "quiet_after", "crash_after", "version"):
        if os.environ.get("FAKE_MIHOMO_" + key.upper()):
            ctl[key] = os.environ["FAKE_MIHOMO_" + key.upper()]
    return ctl


def load_config(path, ctl):
    """The configuration as the core reads it, or the core's refusal
    (fakes/mihomo_check.py: the same checks the tests run)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        return None, f"Parse config error: {e}"
    try:
        cfg = mihomo_check.load_yaml(text)
    except yaml.YAMLError as e:
        return None, f"Parse config error: {mihomo_check.yaml_error(e)}"
    if ctl.get("fail") == "config":
        return None, "Parse config error: simulated refusal"
    error = mihomo_check.check_config(cfg)
    if error:
        return None, f"Parse config error: {error}"
    return cfg or {}, None


# The address the core's own URL tests use (a group's `url`, shown under "extra").
TEST_URL = "https://www.gstatic.com/generate_204"


class State:
    def __init__(self, cfg, ctl):
        self.lock = threading.Lock()
        self.ctl, self.cfg = ctl, cfg
        self.proxies = {}
        self.fragments = {}  # name -> its entry of GET /proxies as JSON bytes
        # "history": N fills every history with N tests, as a core that has
        # tested its nodes for a while shows them (the core keeps 10).
        self.filled = {}
        for name, kind in (("DIRECT", "Direct"), ("REJECT", "Reject"), ("REJECT-DROP", "RejectDrop"),
                           ("PASS", "Pass"), ("COMPATIBLE", "Compatible")):
            self.add(name, kind, udp=True)
        names = [text_of(p["name"]) for p in cfg.get("proxies") or []]
        for name, p in zip(names, cfg.get("proxies") or []):
            self.add(name, TYPES.get(p.get("type"), str(p.get("type"))), udp=bool(p.get("udp")))
        groups = cfg.get("proxy-groups") or []
        for g in groups:
            members = [text_of(m) for m in g.get("proxies") or []]
            if g.get("include-all"):
                members += [n for n in names if n not in members]
            self.add(g["name"], TYPES.get(g.get("type"), str(g.get("type"))), udp=True,
                     all=members, now=members[0] if members else "", hidden=bool(g.get("hidden")),
                     icon=g.get("icon", ""), testUrl=g.get("url", ""))
        if "GLOBAL" not in self.proxies:
            members = ["DIRECT", "REJECT"] + [g["name"] for g in groups] + names
            self.add("GLOBAL", "Selector", udp=True, all=members, now=members[0], hidden=True,
                     icon="", testUrl="")
        self.connections = {}
        self.up = self.down = 0
        self.answered = getattr(self, "answered", {})

    def add(self, name, kind, udp, **group):
        history, extra = self.past_tests(name, kind)
        self.proxies[name] = dict(name=name, type=kind, udp=udp, xudp=False, tfo=False,
                                  mptcp=False, smux=False, interface="", alive=True,
                                  history=history, extra=extra, id=str(uuid.uuid4()), **group)

    def past_tests(self, name, kind):
        """The history and extra of a new entry: empty, or with the
        "history" switch that many tests of the default and the URL-test
        address. Entries of one delay share their lists (never changed in
        place), so 20,000 nodes cost little."""
        count = int(self.ctl.get("history", 0))
        if not count or kind in ("Reject", "RejectDrop"):
            return [], {}
        d = 50 + zlib.crc32(name.encode()) % 250
        if d not in self.filled:
            tests = [{"time": f"2024-05-01T12:{i % 60:02d}:00.123456789+08:00", "delay": d}
                     for i in range(count)]
            self.filled[d] = (tests, {TEST_URL: {"alive": True, "history": tests}})
        return self.filled[d]

    def proxies_body(self):
        """GET /proxies as pieces of bytes. Each entry's JSON is kept until
        touch(), so a table of 20,000 nodes with full histories costs a join
        per read."""
        parts = []
        for name, proxy in self.proxies.items():
            part = self.fragments.get(name)
            if part is None:
                part = self.fragments[name] = (json.dumps(name, ensure_ascii=False) + ": " +
                                               json.dumps(proxy, ensure_ascii=False)).encode()
            parts.append(part)
        return [b'{"proxies": {', b", ".join(parts), b"}}\n"]

    def touch(self, name):
        """NAME's entry changed."""
        self.fragments.pop(name, None)

    def chain(self, listener):
        """The proxy a connection leaves through: the listener's group's
        choice, else GLOBAL's."""
        group = self.proxies.get((listener or {}).get("proxy") or "GLOBAL") or self.proxies["GLOBAL"]
        return group.get("now") or group["name"]

    def delay(self, name):
        """Delay in ms of NAME, or "timeout"/"error"."""
        proxy = self.proxies[name]
        if proxy["type"] in ("Reject", "RejectDrop"):
            return "error"
        wanted = (control().get("delays") or {}).get(name)
        if wanted is None and "now" in proxy and proxy["now"] in self.proxies and proxy["now"] != name:
            return self.delay(proxy["now"])
        return wanted if wanted is not None else 50 + zlib.crc32(name.encode()) % 250
