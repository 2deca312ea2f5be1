"""Demonstration run: zarn-helper in a box with a simulated core and internet.

Started by scripts/demo.sh. The daemon runs inside a router box (see
sandbox.py) next to the fake internet and the fake Mihomo core; a forwarder
on the host's 127.0.0.1:PORT carries browser connections into the box.
Ctrl-C stops everything and leaves nothing behind.
"""
import argparse
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from box.daemon import Daemon, DaemonError, daemon_binary  # noqa: E402
from box.sandbox import Box, sweep_stale_work_roots, work_root  # noqa: E402
from fakes.core import FakeCore  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402
from fakes.world import World  # noqa: E402

BOX_PORT = 9090
CONFIG_DIR = "/etc/mihomo"
CORE_PATH = CONFIG_DIR + "/core/mihomo"

# A small but believable core configuration for the console to show.
DEMO_CORE_CONFIG = """\
mixed-port: 7893
port: 7890
socks-port: 7891
redir-port: 7892
tproxy-port: 7895
allow-lan: true
mode: rule
log-level: info
external-controller: 127.0.0.1:9097
dns:
  enable: true
  listen: 0.0.0.0:1053
proxies:
  - {name: "香港 01", type: ss, server: hk1.example, port: 8388, cipher: aes-128-gcm, password: demo, udp: true}
  - {name: "日本 01", type: vmess, server: jp1.example, port: 443, uuid: 00000000-0000-0000-0000-000000000000, alterId: 0, cipher: auto}
  - {name: "新加坡 01", type: trojan, server: sg1.example, port: 443, password: demo}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["自动选择", "香港 01", "日本 01", "新加坡 01", DIRECT]}
  - {name: "自动选择", type: url-test, proxies: ["香港 01", "日本 01", "新加坡 01"], url: "https://www.gstatic.com/generate_204", interval: 300}
rules:
  - MATCH,节点选择
"""


def forward(box, listener, stop):
    """Accepts on the host and pipes each connection to the daemon in the box."""
    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(client):
        try:
            inner = box.connect(BOX_PORT)
        except OSError:
            client.close()
            return
        t = threading.Thread(target=pipe, args=(inner, client), daemon=True)
        t.start()
        pipe(client, inner)
        t.join()
        client.close()
        inner.close()

    listener.settimeout(0.5)
    while not stop.is_set():
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=serve, args=(client,), daemon=True).start()


def echo_log(daemon, stop):
    shown = 0
    while not stop.is_set():
        lines = daemon.lines
        for line in lines[shown:]:
            print(f"  [zarn-helper] {line}", flush=True)
        shown = len(lines)
        if daemon.proc.poll() is not None and shown == len(daemon.lines):
            stop.set()
        stop.wait(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=int(os.environ.get("DEMO_PORT", "19090")))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("demo: needs root (it builds private namespaces)")
    if not os.access(daemon_binary(), os.X_OK):
        sys.exit(f"demo: daemon not built: {daemon_binary()}")

    listener = socket.create_server(("127.0.0.1", args.port))
    internet = Internet(SITES)
    sweep_stale_work_roots()
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = daemon = None
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), fw4=True, daemon=daemon_binary()).start()
        World(box).start()
        FakeCore(box, CORE_PATH)
        box.write_text("/etc/mihomo/config.yaml", DEMO_CORE_CONFIG)
        # A stored subscription and the router's firewall and dnsmasq
        # configuration, so the proxy can be turned on from the console.
        box.write_text(f"{CONFIG_DIR}/subscription.yaml", DEMO_CORE_CONFIG)
        box.write_text("/etc/config/firewall", "")
        box.write_text("/etc/config/dhcp", "config dnsmasq\n\tlist server '8.8.8.8'\n")

        daemon = Daemon(box, ["--config-dir", CONFIG_DIR, "--bind", f"127.0.0.1:{BOX_PORT}"])
        threading.Thread(target=echo_log, args=(daemon, stop), daemon=True).start()
        daemon.wait_ready()
        try:
            token = box.read_text(f"{CONFIG_DIR}/.api_secret").strip()
        except OSError:
            token = f"(no {CONFIG_DIR}/.api_secret yet)"
        threading.Thread(target=forward, args=(box, listener, stop), daemon=True).start()
        stop.wait(0.5)  # let the start-up lines through first
        print(f"""
==============================================================================
 zarn-helper DEMONSTRATION: the Mihomo core, the panel and the internet are
 simulated (fake core at {CORE_PATH}). No real proxy, firewall or router
 is involved, and nothing changes on this machine.
 演示模式：内核、面板与外部网络均为模拟。

   console:  http://127.0.0.1:{args.port}/?token={token}
   token:    {token}

 Press Ctrl-C to stop (everything is removed).
==============================================================================
""", flush=True)
        stop.wait()
    except KeyboardInterrupt:
        pass
    except DaemonError as e:
        print(f"demo: {e}", file=sys.stderr)
    finally:
        stop.set()
        listener.close()
        if daemon is not None:
            rc = daemon.stop()
            print(f"demo: zarn-helper stopped (exit status {rc})", flush=True)
        if box is not None:
            box.close()
        shutil.rmtree(work_root(), ignore_errors=True)
        print("demo: box removed, nothing left behind", flush=True)


if __name__ == "__main__":
    main()
