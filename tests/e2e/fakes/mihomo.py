#!/usr/bin/python3
"""Fake Mihomo core for the test box (installed as e.g. /etc/mihomo/core/mihomo).

  mihomo -v                      prints a version line
  mihomo -d DIR [-f FILE] [-t]   loads FILE (default DIR/config.yaml); -t only checks it

It listens on the ports the configuration names: http `port`, `socks-port`
and `mixed-port` proxy to wherever the box resolves the target (the fake
internet; as in the core, a port of 0 opens no such listener, and one of
these that cannot bind its port logs a level=error line and stays off, the
others and the core go on); `redir-port`/`tproxy-port` only accept; `dns.listen` answers A
queries from /etc/hosts; `external-controller` serves the controller API
built from `proxies` and `proxy-groups`.

Failures on demand, from the environment or /run/zarn-box/fake-mihomo.json
(same keys, lower case without the prefix):
  FAKE_MIHOMO_FAIL=start|config|quiet   exit 1 at once (level=fatal line) /
                                  refuse the configuration / exit 1 silently
  FAKE_MIHOMO_QUIET_AFTER=SECONDS with fail=quiet: first stay up that long,
                                  opening nothing (a start that is seen
                                  running, then ends without a word)
  FAKE_MIHOMO_CRASH_AFTER=SECONDS die with status 2 after that long
  FAKE_MIHOMO_VERSION=v1.19.0     version it reports
Control file only:
  "delays": {"NAME": 120 | "timeout" | "error"}
  "start_delay": SECONDS          redirect port and controller open that late
  "start_hold": SECONDS           they open once the switch is cleared again
                                  (the test lets the start end), at most that
                                  late; with fail=start|quiet it fails then
  "start_gate": NAME              redirect port and controller open only once
                                  /run/zarn-box/NAME exists (at most 120 s)
  "answers": {"GET /version": [503, 503], "PATCH /configs": [400]}
                                  statuses for the first matching requests
  "ignore_term": true             SIGTERM is recorded but ignored
  "exit_linger": SECONDS          on SIGTERM the first thread ends at once and
                                  the others (holding the listeners) that late,
                                  as a many-threaded core's may on a busy router
  "version_hang": true            `-v` never returns
  "version_line": TEXT            `-v` prints TEXT alone (no version in it)
  "redir": false                  no redirect listener
  "connections_delay_ms": N, "connections_extra": N  slow / longer GET /connections
  "history": N                    every node starts with N delay tests in its
                                  "history" and under "extra" (full: 10)
`listeners` (http, socks, mixed) proxy through the group their `proxy`
names; groups with `include-all` list every proxy. Upstream connections
leave from 127.0.0.2; each is logged with its listener and chain to
/run/zarn-box/fake-mihomo-conns.jsonl. GET /memory streams a line a second,
the first {"inuse":0}, and never ends.
With `tun: {enable: true}` it opens a real TUN device "utun" with a route.
Controller requests are appended to /run/zarn-box/fake-mihomo-api.jsonl;
runs and signals to /run/zarn-box/fake-mihomo-runs.jsonl (fakes/mihomo_life.py).
"""
import os
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes import mihomo_life  # noqa: E402
from fakes.mihomo_api import controller  # noqa: E402
from fakes.mihomo_proxy import accept_loop, dns_loop, proxy_conn  # noqa: E402
from fakes.mihomo_state import State, control, load_config, log  # noqa: E402


class ControllerServer(ThreadingHTTPServer):
    daemon_threads = True
    # The core listens with the system's backlog: a burst of controller
    # requests (a selection's cascade) is never dropped for a second.
    request_queue_size = 1024


def listen(addr, port, kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    if kind == socket.SOCK_STREAM:
        s.listen(64)
    return s


def split_addr(text, default_host):
    host, _, port = str(text).rpartition(":")
    return (host or default_host).strip("[]").replace("*", "0.0.0.0"), int(port)


def run(cfg, ctl):
    state = State(cfg, ctl)
    state.proxies_body()  # the first GET /proxies is then as quick as the next
    lan = "0.0.0.0" if cfg.get("allow-lan") else "127.0.0.1"
    threads = []
    if (cfg.get("tun") or {}).get("enable"):
        state.tun_fd = mihomo_life.open_tun()
        log("info", "TUN stack listening at: utun")
    # In the core's order; like the core, a port of 0 (or null) opens no
    # listener, and one that cannot be bound is logged and that listener
    # stays off (port: 7890 and mixed-port: 7890 leave the HTTP listener on
    # 7890).
    for key, kind, label in (("port", "http", "HTTP"), ("socks-port", "socks", "SOCKS"),
                             ("mixed-port", "mixed", "Mixed(http+socks)")):
        port = int(cfg.get(key) or 0)
        if port == 0:
            continue
        if not 0 < port < 65536:
            log("error", f"Start {label} server error: listen tcp: address {port}: invalid port")
            continue
        try:
            s = listen(lan, port)
        except OSError as e:
            reason = (e.strerror or str(e)).lower()
            log("error", f"Start {label} server error: listen tcp {lan}:{port}: bind: {reason}")
            continue
        log("info", f"{kind.capitalize()} proxy listening at: {lan}:{port}")
        threads.append((accept_loop, (s, lambda c, k=kind: proxy_conn(state, c, k))))
    for lst in cfg.get("listeners") or []:
        if lst.get("type") in ("http", "socks", "mixed") and lst.get("port"):
            s = listen(lst.get("listen") or lan, lst["port"])
            log("info", f"{lst.get('name')} listening at: {lst.get('listen') or lan}:{lst['port']}")
            threads.append((accept_loop, (s, lambda c, k=lst["type"], l=lst: proxy_conn(state, c, k, l))))
    for fn, args in threads:
        threading.Thread(target=fn, args=args, daemon=True).start()
    threads = []
    if ctl.get("start_delay"):
        time.sleep(float(ctl["start_delay"]))
    hold_start(ctl)
    if ctl.get("start_gate"):
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join("/run/zarn-box", ctl["start_gate"])) \
                and time.monotonic() < deadline:
            time.sleep(0.02)
    for key in ("redir-port", "tproxy-port"):
        if key == "redir-port" and ctl.get("redir") is False:
            continue
        if cfg.get(key):
            s = listen(lan, cfg[key])
            log("info", f"{key} listening at: {lan}:{cfg[key]}")
            threads.append((accept_loop, (s, lambda c: c.close())))
    dns = cfg.get("dns") or {}
    if dns.get("enable") and dns.get("listen"):
        threads.append((dns_loop, (listen(*split_addr(dns["listen"], "0.0.0.0"), socket.SOCK_DGRAM),)))
        log("info", f"DNS server listening at: {dns['listen']}")
    if cfg.get("external-controller"):
        host, port = split_addr(cfg["external-controller"], "0.0.0.0")
        server = ControllerServer((host, port), controller(state, cfg.get("secret") or ""))
        log("info", f"RESTful API listening at: {host}:{port}")
        threads.append((server.serve_forever, ()))
    for fn, args in threads:
        threading.Thread(target=fn, args=args, daemon=True).start()
    log("info", "Initial configuration complete, total time: 3ms")
    if ctl.get("crash_after"):
        time.sleep(float(ctl["crash_after"]))
        print("panic: simulated crash", file=sys.stderr, flush=True)
        os._exit(2)
    threading.Event().wait()


def hold_start(ctl):
    """Waits while the start_hold switch is set, at most its seconds."""
    if ctl.get("start_hold"):
        held_until = time.monotonic() + float(ctl["start_hold"])
        while control().get("start_hold") and time.monotonic() < held_until:
            time.sleep(0.05)


def main(argv):
    fds = mihomo_life.open_fds()
    opts, i = {}, 0
    while i < len(argv):
        arg = argv[i].lstrip("-")
        if "=" in arg:
            key, value = arg.split("=", 1)
            opts[key] = value
        elif arg in ("v", "t", "h"):
            opts[arg] = True
        elif i + 1 < len(argv):
            opts[arg] = argv[i + 1]
            i += 1
        i += 1
    ctl = control()
    if opts.get("v"):
        if ctl.get("version_hang"):
            threading.Event().wait()
        if "version_line" in ctl:
            print(ctl["version_line"])
            return 0
        print(f"Mihomo Meta {ctl.get('version', 'v1.19.0')} linux mipsle with go1.22")
        print("Use tags: with_gvisor")
        return 0
    if opts.get("t") is None:
        mihomo_life.record_start(argv, fds)
        mihomo_life.install_signal_handlers(bool(ctl.get("ignore_term")), float(ctl.get("exit_linger") or 0))
        if ctl.get("fail") in ("start", "quiet"):
            hold_start(ctl)
    if ctl.get("fail") == "start":
        mihomo_life.print_fatal_and_exit("simulated start failure")
    if ctl.get("fail") == "quiet":
        if ctl.get("quiet_after"):
            time.sleep(float(ctl["quiet_after"]))
        return 1
    home = opts.get("d", os.path.expanduser("~/.config/mihomo"))
    path = opts.get("f") or os.path.join(home, "config.yaml")
    if not os.path.isabs(path):
        path = os.path.join(home, path)
    cfg, err = load_config(path, ctl)
    if opts.get("t"):
        if err:
            log("error", err)
            print(f"configuration file {path} test failed")
            return 1
        print(f"configuration file {path} test is successful")
        return 0
    if err:
        log("fatal", err)
        return 1
    cfg["__path__"] = path
    if opts.get("ext-ctl"):
        cfg["external-controller"] = opts["ext-ctl"]
    if opts.get("secret"):
        cfg["secret"] = opts["secret"]
    log("info", "Start initial configuration in progress")
    try:
        run(cfg, ctl)
    except OSError as e:
        log("fatal", f"Start listener error: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
