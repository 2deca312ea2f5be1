#!/usr/bin/python3
"""The owner's switch while others hold the daemon busy, in the router box:
the latency of POST /api/settings (from 127.0.0.1 as nginx sends it) on an
idle daemon and under four floods, each against an idle figure of the same
request:

  A  8 group lists from four LAN hosts wait on a panel that holds the
     subscription information (no core, nothing stored): a record with the
     proxy off, in rounds of 12 s;
  B  8 notice fetches wait on a panel that holds its answer (the outside
     lane full) and 8 connections of one LAN host have asked for a 5.5 MB
     group list and read none of it: the same record;
  C  one service probe run held by its site and 63 more from four LAN
     hosts: the record with the proxy off, which stops the core (the idle
     figure stops a core too), one sample per round;
  D  8 subscription syncs from four LAN hosts whose pages are closed
     after 1.5 s, the proxy on: a switch of the routing mode (sent to the
     running core), one sample per round, against the same after 1 sync
     (a sync restarts the core under the core-operation lock, which the
     switch waits for) and against none (D').

Prints medians and p90s and each ratio against the target (loaded median
within 2x of idle, no request refused). See bench/README.md.

Run as root after building (`build/zarn-helper`; ZARN_HELPER_BIN for
another build):
    /usr/bin/python3 bench/lanes_settings.py [--samples 30] [--rounds 10]
"""
import argparse
import json
import select
import socket
import sys
import time

from bench_box import PORT, TOKEN, call, require_root, router_box, start_daemon
from core_helpers import DHCP, SUBSCRIPTION
from fakes import probe_sites
from fakes.core import FakeCore
from fakes.panel import PanelControl
from fakes.world import World
from test_lanes import (NOTICE_PATH, SUBSCRIBE_INFO, lan_connections, reply_length, requests_to,
                        send_request, signed_in, start_big_core)
from test_panel_account import signed_in_state

TARGET_RATIO = 2.0
WARM_UP = 2  # samples dropped from each timed phase (the first loaded one of B stops the core)
# The daemon gives up on a panel after 20 s: held requests are sent again
# (and the old ones dropped, which frees their places) before that.
ROUND_SECONDS = 12
LAN_HOSTS = [f"127.0.0.{h}" for h in range(2, 6)]


def outside_status(box):
    """The status of a quick outside request (an empty list of delay tests)."""
    return box.http(PORT, "POST", "/api/nodes/ping", headers={"X-API-Token": TOKEN},
                    body={"names": []}).status


def timed(box, body):
    """One POST /api/settings with BODY (or what BODY() gives) in ms;
    anything but 200 raises."""
    record = body() if callable(body) else body
    start = time.monotonic()
    call(box, "POST", "/api/settings", record)
    return (time.monotonic() - start) * 1000


def repeated(box, body, count):
    """COUNT timed saves of BODY after WARM_UP untimed ones."""
    for _ in range(WARM_UP):
        timed(box, body)
    return sorted(timed(box, body) for _ in range(count))


def in_rounds(box, count, body, start_round, end_round, until=None):
    """COUNT saves of BODY (the first WARM_UP dropped), timed while the load
    start_round() sets up holds, for ROUND_SECONDS a round; fewer when the
    time UNTIL (monotonic) comes first."""
    samples = []
    warm = WARM_UP
    while len(samples) < count and (until is None or time.monotonic() < until):
        held = start_round()
        try:
            round_end = time.monotonic() + ROUND_SECONDS
            if until is not None:
                round_end = min(round_end, until)
            while len(samples) < count and time.monotonic() < round_end:
                took = timed(box, body)
                if warm > 0:
                    warm -= 1
                else:
                    samples.append(took)
        finally:
            end_round(held)
    return sorted(samples)


def answered(s):
    """Whether S has a reply waiting (or was closed), without waiting."""
    if not select.select([s], [], [], 0)[0]:
        return False
    return s.recv(1, socket.MSG_PEEK) != b""


def close_all(sockets):
    for s in sockets:
        s.close()


def wait_for(what, predicate, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.05)


# A: group lists on a stalled panel.
def group_lists(box, world):
    before = len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO))
    pages = [send_request(box, "GET", "/api/proxy-groups", source=LAN_HOSTS[i % 4], token=TOKEN)
             for i in range(8)]
    wait_for("the group lists never asked the panel",
             lambda: len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO)) > before)
    return pages


def lists_gone(box, pages):
    close_all(pages)
    wait_for("the group lists stayed", lambda: not lan_connections(box))


# B: notices on a stalled panel (with the unread group lists of 127.0.0.2).
def hold_notices(box, world):
    """8 notice fetches waiting on the panel; one turned away (a place of
    the last round not yet given back) is sent again."""
    before = len(requests_to(world, "panel-a.test", NOTICE_PATH))
    notices = [send_request(box, "GET", "/api/user/notice/fetch", token=TOKEN) for _ in range(8)]
    deadline = time.monotonic() + 60
    while len(requests_to(world, "panel-a.test", NOTICE_PATH)) < before + 8:
        if time.monotonic() > deadline:
            raise RuntimeError("the notice fetches never reached the panel")
        for i, s in enumerate(notices):
            if answered(s):
                s.close()
                notices[i] = send_request(box, "GET", "/api/user/notice/fetch", token=TOKEN)
        time.sleep(0.05)
    # The outside lane is full all along the round.
    if outside_status(box) != 503:
        raise RuntimeError("the outside lane is not full")
    return notices


# C: a flood of probe runs.
def send_probe(box, body, source=None):
    data = json.dumps(body).encode()
    s = box.connect(PORT, source=source, timeout=120.0)
    s.sendall(b"POST /api/service-probe HTTP/1.1\r\nHost: x\r\nX-API-Token: %s\r\n"
              b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
              % (TOKEN.encode(), len(data)) + data)
    return s


def probe_flood(box, world):
    """One run held by google, then 63 more from four LAN hosts; returns
    their connections once all but the waiting ones were answered."""
    google = probe_sites.first_request("google")[0]
    before = len([r for r in world.requests() if r["host"] == google])
    held = [send_probe(box, {"names": ["google"], "timeout": 120000})]
    wait_for("the held run never left",
             lambda: len([r for r in world.requests() if r["host"] == google]) > before)
    flood = [send_probe(box, {"names": ["github"]}, source=LAN_HOSTS[i // 16]) for i in range(63)]
    wait_for("the flood was not answered", lambda: sum(answered(s) for s in flood) >= 55)
    return held + flood


def proxy_on(box):
    call(box, "POST", "/api/settings", {"proxy_enabled": True})


def probe_rounds(box, world, rounds):
    """(idle, loaded) saves of the record with the proxy off, each stopping
    the core the save before started; loaded ones under the probe flood."""
    world.override([{"host": "www.google.com", "path": "/generate_204", "delay_ms": 600000}])
    idle, loaded = [], []
    for _ in range(rounds):
        proxy_on(box)
        idle.append(timed(box, {}))
        proxy_on(box)
        held = probe_flood(box, world)
        try:
            loaded.append(timed(box, {}))
        finally:
            close_all(held)
    world.override([])
    return sorted(idle), sorted(loaded)


# D: abandoned syncs.
class Toggle:
    """The running proxy's record with the routing mode switched each time:
    the daemon sends the switch to the running core."""

    def __init__(self, box):
        self.record = call(box, "GET", "/api/settings").json()

    def __call__(self):
        self.record["routing_mode"] = "global" if self.record["routing_mode"] == "rule" else "rule"
        return dict(self.record)


def abandoned_syncs(box, world, count):
    """COUNT syncs from the LAN hosts whose pages are closed after 1.5 s."""
    before = len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO))
    pages = [send_request(box, "POST", "/api/subscribe/fetch", source=LAN_HOSTS[i % 4], token=TOKEN)
             for i in range(count)]
    wait_for("the syncs never asked the panel",
             lambda: len(requests_to(world, "panel-a.test", SUBSCRIBE_INFO)) > before)
    time.sleep(1.5)  # the pages are closed after 1.5 s, as an impatient owner would
    close_all(pages)


def sync_rounds(box, world, core, rounds):
    """(alone, after one sync, after eight syncs): one switch of the
    routing mode each per round, made 1.5 s after the syncs were asked for
    and their pages closed; the next waits until the core has restarted
    once for them (joined, they make one restart)."""
    toggle = Toggle(box)
    alone, one, eight = [], [], []
    for _ in range(rounds):
        alone.append(timed(box, toggle))
        for syncs, samples in ((1, one), (8, eight)):
            starts = len(core.runs("start"))
            abandoned_syncs(box, world, syncs)
            samples.append(timed(box, toggle))
            wait_for("the sync did not restart the core", lambda: len(core.runs("start")) > starts, 300)
    return sorted(alone), sorted(one), sorted(eight)


def add(rows, name, idle, loaded):
    """A row of the table; its medians go to stderr at once."""
    rows.append((name, idle, loaded))
    print(f"{name}: idle p50 {figures(idle)[0]:.1f} ms, loaded p50 {figures(loaded)[0]:.1f} ms "
          f"({len(loaded)} samples)", file=sys.stderr, flush=True)


def figures(samples):
    return samples[len(samples) // 2], samples[min(len(samples) - 1, int(0.9 * len(samples)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=10, help="rounds (samples) of C and D")
    args = parser.parse_args()
    require_root("lanes_settings")
    rows = []
    with router_box() as box:
        daemon = None
        readers = []
        try:
            # router_box started the fake internet; this side reads its log.
            world = World(box)
            signed_in(box)
            box.write_text("/etc/config/firewall", "")
            box.write_text("/etc/config/dhcp", DHCP)
            core = FakeCore(box, "/etc/zarn-helper/core/mihomo")
            daemon = start_daemon(box)
            idle = repeated(box, {}, args.samples)

            # A: no core and nothing stored; the panel holds the subscription
            # information for two minutes.
            world.override([{"host": "panel-a.test", "path": SUBSCRIBE_INFO, "delay_ms": 120000}])
            add(rows, "A 8 group lists on a stalled panel", idle,
                in_rounds(box, args.samples, {}, lambda: group_lists(box, world),
                          lambda pages: lists_gone(box, pages)))

            # B: the big core's group list, unread; the panel holds its notices.
            start_big_core(box, core)
            readers_from = time.monotonic()
            for _ in range(8):
                readers.append(send_request(box, "GET", "/api/proxy-groups", source="127.0.0.2",
                                            receive_buffer=4096, token=TOKEN))
                if reply_length(readers[-1]) < 5 << 20:
                    raise RuntimeError("the group list is not the large one")
            world.override([{"host": "panel-a.test", "path": NOTICE_PATH, "delay_ms": 60000}])
            # The daemon ends a reply nobody reads after its 60 s write
            # time-out: samples are taken for 50 s at most (a loaded machine
            # gives fewer).
            loaded = in_rounds(box, args.samples, {}, lambda: hold_notices(box, world), close_all,
                               until=readers_from + 50)
            if len(loaded) < 10:
                raise RuntimeError(f"phase B gave {len(loaded)} samples before the unread replies ended")
            add(rows, "B 8 outside held, 8 unread replies", idle, loaded)
            close_all(readers)
            readers = []

            # The panel answers again: a subscription to start the core with
            # (once the last notice fetches gave their places back).
            world.override([])
            wait_for("the notice fetches kept their places", lambda: outside_status(box) == 200)
            PanelControl(box).set(**signed_in_state(), lines={"panel-a.test": SUBSCRIPTION,
                                                             "sub.test": SUBSCRIPTION})
            call(box, "POST", "/api/subscribe/fetch")

            # C: the proxy on, a probe run held and 63 more.
            add(rows, "C 1 probe run held, 63 more", *probe_rounds(box, world, args.rounds))

            # D: the proxy on; syncs asked for and left after 1.5 s. A sync
            # restarts the core under the core-operation lock, which every
            # save takes: the save made meanwhile waits for that restart.
            proxy_on(box)
            alone, one, eight = sync_rounds(box, world, core, args.rounds)
            add(rows, "D 8 abandoned syncs, against 1 sync", one, eight)
            add(rows, "D' 8 abandoned syncs, against none", alone, eight)
        finally:
            close_all(readers)
            if daemon is not None:
                daemon.stop()

    print(f"POST /api/settings (ms)                      idle p50   p90   loaded p50   p90   ratio")
    for name, idle_samples, loaded in rows:
        name = f"{name} ({len(loaded)})"
        idle_p50, idle_p90 = figures(idle_samples)
        loaded_p50, loaded_p90 = figures(loaded)
        ratio = loaded_p50 / idle_p50
        verdict = "ok" if ratio <= TARGET_RATIO else "OVER"
        print(f"  {name:40} {idle_p50:8.1f} {idle_p90:6.1f} {loaded_p50:10.1f} {loaded_p90:6.1f}"
              f"  {ratio:4.2f} {verdict}")
    print(f"  target: loaded p50 <= {TARGET_RATIO:.1f} x idle p50, every request answered 200")


if __name__ == "__main__":
    main()
