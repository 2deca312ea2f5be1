"""A whole router for the console: a box with every fake and the daemon.

What a router owner's console reaches, all simulated inside one box:
  - the fake internet (fakes/world.py): the panel with an account, notices
    and two subscription lines carrying a sealed envelope, the bootstrap
    source that names the panel (so a login needs only e-mail and
    password), the code host and its eight mirrors publishing the stand-in
    core (tests/e2e/driver/core_launcher.cpp), the thirteen probed services
    and the geo-data sources;
  - the installation values those need (/etc/zarn-helper/install.json);
  - the router's firewall and dnsmasq configuration, so the proxy can be
    switched on;
  - optionally the fake core already installed at CORE_PATH;
  - optionally Debian's nginx in front of the daemon with the location the
    daemon writes (/zarn-helper/ → 127.0.0.1:19090);
  - the daemon, bound to 127.0.0.1:19090 in the box, configuration in
    /etc/mihomo.
Shared by the demo (box/demo.py), the browser suite (tests/console) and
its benchmarks.
"""
import base64
import hashlib
import json
import os
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from box.daemon import Daemon
from fakes.codehost import CodeHost
from fakes.core import LAUNCHER as CORE_LAUNCHER
from fakes.panel import PanelControl
from fakes.probe_sites import DISNEY_KEY, NETFLIX_TOKEN
from fakes.world import World

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

CONFIG_DIR = "/etc/mihomo"
CORE_PATH = CONFIG_DIR + "/core/mihomo"
INSTALL_VALUES = "/etc/zarn-helper/install.json"
DAEMON_PORT = 19090  # what the nginx location the daemon writes forwards to

# The fake panel takes any e-mail and password; these are what tests type.
EMAIL, PASSWORD = "owner@zarn.test", "correct horse"
PANEL_TOKEN = "T-secret-token"
UUID = "6f1c3e2a-0d5b-4f7e-9a61-scene"
SECRET = "S" * 16 + "0123456789abcdef"
BOOT_KEY, BOOT_IV = "k0k1k2k3k4k5k6k7", "i0i1i2i3i4i5i6i7"
OFFICIAL_URL = "https://www.zarn.test/"
INSTALLED_VERSION = "v1.19.0"   # the fake core's own answer to -v
PUBLISHED_VERSION = "v1.19.40"  # the release the code host lists

# The panel's subscription: nodes, groups and rules as a panel sends them.
SUBSCRIPTION = """\
proxies:
  - {name: "香港 01", type: ss, server: hk1.example, port: 8388, cipher: aes-128-gcm, password: demo, udp: true}
  - {name: "日本 01", type: vmess, server: jp1.example, port: 443, uuid: 00000000-0000-0000-0000-000000000000, alterId: 0, cipher: auto}
  - {name: "新加坡 01", type: trojan, server: sg1.example, port: 443, password: demo}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["自动选择", "香港 01", "日本 01", "新加坡 01", DIRECT]}
  - {name: "自动选择", type: url-test, proxies: ["香港 01", "日本 01", "新加坡 01"], url: "https://www.gstatic.com/generate_204", interval: 300}
rules:
  - MATCH,Proxy
"""

NOTICES = {"data": [
    {"id": 12, "created_at": 1764000000, "title": "欢迎使用",
     "content": "<p>欢迎使用 <b>zarn云</b>！这是模拟面板的公告。</p>", "tags": ["OpenClash"]},
    {"id": 11, "created_at": 1763000000, "title": "维护通知", "content": "<p>旧公告</p>"},
]}


def launcher_bytes():
    """The stand-in core the code host publishes (a real ELF), or None."""
    path = os.environ.get("ZARN_CORE_LAUNCHER") or os.path.join(_REPO, "build", "core_launcher")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def seal_envelope(plain, identity=UUID):
    """A "VQ2" subscription envelope, as the panel's lines send it."""
    key = hashlib.sha256(SECRET.encode() + b"\0" + identity.encode()).digest()
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, plain.encode(), None)
    return f"VQ2.{int(time.time()) + 30 * 86400}.{base64.b64encode(sealed).decode()}"


def bootstrap_record(record):
    """An encrypted bootstrap record, as a bootstrap source serves it."""
    padder = padding.PKCS7(128).padder()
    data = padder.update(json.dumps(record).encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(BOOT_KEY.encode()), modes.CBC(BOOT_IV.encode())).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


# A server whose only locations are the daemon's, like the router's own.
NGINX_CONF = """user root;
worker_processes 1;
pid /tmp/nginx-scene.pid;
error_log stderr;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path /tmp/nginx-body;
    proxy_temp_path /tmp/nginx-proxy;
    fastcgi_temp_path /tmp/nginx-fastcgi;
    uwsgi_temp_path /tmp/nginx-uwsgi;
    scgi_temp_path /tmp/nginx-scgi;
    server {{
        listen 127.0.0.1:{port};
        include /etc/nginx/conf.d/*.locations;
    }}
}}
"""


class Scene:
    """Sets up BOX (a started sandbox.Box with the daemon installed) as
    described above. `start()` runs the daemon; `close()` stops it (the box
    itself belongs to the caller)."""

    def __init__(self, box, *, core_installed=True, official_url=OFFICIAL_URL, notices=None,
                 nginx_port=None):
        self.box = box
        self.core_installed = core_installed
        self.official_url = official_url
        self.notices = NOTICES if notices is None else notices
        self.nginx_port = nginx_port
        self.world = self.panel = self.codehost = self.daemon = None
        self.token = None
        self._nginx = None

    def start(self, token=None, timeout=60.0):
        """TOKEN: the console token (None: the daemon makes one, as on a
        router). Returns self once the daemon listens."""
        box = self.box
        self.world = World(box).start()
        box.write_text(INSTALL_VALUES, json.dumps({
            "envelope_secret": SECRET, "bootstrap_key": BOOT_KEY, "bootstrap_iv": BOOT_IV,
            "bootstrap_sources": "https://boot.test/oss.json",
            "netflix_speedtest_token": NETFLIX_TOKEN, "disney_client_key": DISNEY_KEY}), mode=0o600)
        envelope = seal_envelope(SUBSCRIPTION)
        self.panel = PanelControl(box).set(
            token=PANEL_TOKEN,
            user={"email": EMAIL, "uuid": UUID, "transfer_enable": 200 * 1024 ** 3, "plan_id": 2,
                  "expired_at": int(time.time()) + 90 * 86400, "u": 3 * 1024 ** 3,
                  "d": 17 * 1024 ** 3},
            subscribe={"subscribe_url": f"https://sub.test/api/v1/client/subscribe?token={PANEL_TOKEN}",
                       "uuid": UUID, "u": 3 * 1024 ** 3, "d": 17 * 1024 ** 3,
                       "transfer_enable": 200 * 1024 ** 3, "plan_id": 2,
                       "expired_at": int(time.time()) + 90 * 86400},
            notices=self.notices,
            lines={"panel-a.test": envelope, "sub.test": envelope},
            sources={"oss.json": bootstrap_record(
                {"hosts": ["panel-a.test"], "official_url": self.official_url})})
        self.codehost = CodeHost(box)
        launcher = launcher_bytes()
        if launcher is not None:
            self.codehost.publish(launcher, tag=PUBLISHED_VERSION)
        # The published core answers -v with its release; one installed
        # before the daemon started is a release behind, so the console
        # offers the upgrade.
        with open(box.share("fake-mihomo.json"), "w") as f:
            json.dump({"version": PUBLISHED_VERSION}, f)
        if self.core_installed:
            box.write_text(CORE_PATH, CORE_LAUNCHER.replace(
                "import sys\n", f"import os, sys\nos.environ['FAKE_MIHOMO_VERSION'] = '{INSTALLED_VERSION}'\n", 1),
                mode=0o755)
        box.write_text("/etc/config/firewall", "")
        box.write_text("/etc/config/dhcp", "config dnsmasq\n\tlist server '8.8.8.8'\n")
        if self.nginx_port is not None:
            os.makedirs(box.path("/etc/nginx/conf.d"), exist_ok=True)

        args = ["--config-dir", CONFIG_DIR, "--bind", f"127.0.0.1:{DAEMON_PORT}"]
        if token is not None:
            args += ["--api-token", token]
        self.daemon = Daemon(box, args)
        self.daemon.wait_ready(timeout)
        self.token = token if token is not None else box.read_text(f"{CONFIG_DIR}/.api_secret").strip()
        if self.nginx_port is not None:
            self._start_nginx(timeout)
        return self

    def _start_nginx(self, timeout):
        box = self.box
        box.write_text("/etc/nginx/scene.conf", NGINX_CONF.format(port=self.nginx_port))
        self._nginx = box.spawn(["/usr/sbin/nginx", "-c", "/etc/nginx/scene.conf", "-e", "stderr",
                                 "-g", "daemon off;"])
        deadline = time.monotonic() + timeout
        while True:
            try:
                box.connect(self.nginx_port, timeout=2.0).close()
                return
            except OSError:
                if self._nginx.poll() is not None:
                    raise RuntimeError("nginx did not start: " + self._nginx.stderr.read().decode())
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not listen")
                time.sleep(0.05)

    def api(self, method, path, body=None, timeout=60.0):
        """One API request to the daemon, with the console token."""
        return self.box.http(DAEMON_PORT, method, path, body=body, timeout=timeout,
                             headers={"Authorization": f"Bearer {self.token}"})

    def close(self):
        """Stops the daemon; returns its exit status (None if never started)."""
        rc = None
        if self.daemon is not None:
            rc = self.daemon.stop()
            self.daemon = None
        return rc
