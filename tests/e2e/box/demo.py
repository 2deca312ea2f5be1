"""Demonstration run: zarn-helper in a box with a simulated core and internet.

Started by scripts/demo.sh. The daemon runs inside a router box (see
sandbox.py) set up by box/scene.py: the fake internet with a panel and an
account, the code host publishing a stand-in core, the probed services and
geo sources, and the fake Mihomo core already installed. A forwarder on the
host's 127.0.0.1:PORT carries browser connections into the box.
Ctrl-C stops everything and leaves nothing behind.
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from box.daemon import DaemonError, daemon_binary  # noqa: E402
from box.forwarder import Forwarder  # noqa: E402
from box.sandbox import Box, sweep_stale_work_roots, work_root  # noqa: E402
from box.scene import CORE_PATH, DAEMON_PORT, PUBLISHED_VERSION, Scene, launcher_bytes  # noqa: E402
from fakes.sites import SITES  # noqa: E402
from fakes.tls import make_pki  # noqa: E402
from fakes.web import Internet  # noqa: E402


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


def banner(port, token, can_install):
    install = (f"installs {PUBLISHED_VERSION} (a stand-in that runs the fake core)" if can_install
               else "has no stand-in core to install (build the core_launcher target)")
    return f"""
==============================================================================
 zarn-helper DEMONSTRATION. Simulated, inside a throw-away router box:
   - the Mihomo core (a fake one, installed at {CORE_PATH}),
   - the subscription panel: sign in with any e-mail and password; it has
     notices and a subscription of three nodes,
   - the code host and its download mirrors: the core tab
     {install},
   - the internet the core reaches: the 13 checked services, geo-data sources,
   - the router's firewall, dnsmasq and UCI: switching the proxy on changes
     only the box.
 Nothing on this machine is touched. 演示模式：内核、面板与外部网络均为模拟。

   console:  http://127.0.0.1:{port}/?token={token}
   token:    {token}

 Press Ctrl-C to stop (everything is removed).
==============================================================================
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=int(os.environ.get("DEMO_PORT", "19090")),
                        help="port on 127.0.0.1 for the browser (default 19090, or $DEMO_PORT)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("demo: needs root (it builds private namespaces)")
    if not os.access(daemon_binary(), os.X_OK):
        sys.exit(f"demo: daemon not built: {daemon_binary()}")

    try:
        forwarder = Forwarder(None, DAEMON_PORT, port=args.port)
    except OSError as e:
        sys.exit(f"demo: cannot listen on 127.0.0.1:{args.port}: {e.strerror} (try --port)")
    internet = Internet(SITES)
    sweep_stale_work_roots()
    pki = tempfile.mkdtemp(prefix="pki-", dir=work_root())
    box = scene = None
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    # Ctrl-C stops the demo even when it was started from a shell that had
    # SIGINT ignored (a command put in the background without job control).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        make_pki(pki, internet.names())
        box = Box(pki, internet.hosts_file(), fw4=True, daemon=daemon_binary()).start()
        scene = Scene(box)
        scene.start()
        threading.Thread(target=echo_log, args=(scene.daemon, stop), daemon=True).start()
        forwarder.box = box
        forwarder.start()
        stop.wait(0.5)  # let the start-up lines through first
        print(banner(forwarder.port, scene.token, launcher_bytes() is not None), flush=True)
        stop.wait()
    except KeyboardInterrupt:
        pass
    except DaemonError as e:
        print(f"demo: {e}", file=sys.stderr)
    finally:
        stop.set()
        forwarder.close()
        if scene is not None:
            rc = scene.close()
            # Stopped with SIGTERM, as the router's service manager does.
            if rc in (None, 0, -signal.SIGTERM):
                print("demo: zarn-helper stopped", flush=True)
            else:
                print(f"demo: zarn-helper ended with status {rc}", flush=True)
        if box is not None:
            box.close()
        shutil.rmtree(work_root(), ignore_errors=True)
        print("demo: box removed, nothing left behind", flush=True)


if __name__ == "__main__":
    main()
