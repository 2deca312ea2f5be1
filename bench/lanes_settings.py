#!/usr/bin/python3
"""The owner's switch while others hold the daemon busy, in the router box:
the latency of POST /api/settings (a record with the proxy off, from
127.0.0.1 as nginx sends it) on an idle daemon, then while 8 notice
fetches wait on a panel that holds its answer (the outside lane full) and
8 connections of one LAN host have asked for a 5.5 MB group list and read
none of it. Prints both medians and p90s and the ratio against the target
(loaded median within 2x of idle). See bench/README.md.

Run as root after building (`build/zarn-helper`; ZARN_HELPER_BIN for
another build):
    /usr/bin/python3 bench/lanes_settings.py [--samples 30]
"""
import argparse
import select
import socket
import time

from bench_box import PORT, TOKEN, call, require_root, router_box, start_daemon
from fakes.core import FakeCore
from fakes.world import World
from test_lanes import (NOTICE_PATH, reply_length, requests_to, send_request, signed_in,
                        start_big_core)

TARGET_RATIO = 2.0
WARM_UP = 2  # samples dropped from each phase (the first loaded one stops the core)
# The daemon gives up on a panel after 20 s: the notice fetches are sent
# again (and the old ones dropped, which frees their places) before that.
ROUND_SECONDS = 12


def outside_status(box):
    """The status of a quick outside request (an empty list of delay tests)."""
    return box.http(PORT, "POST", "/api/nodes/ping", headers={"X-API-Token": TOKEN},
                    body={"names": []}).status


def timed_settings(box):
    start = time.monotonic()
    call(box, "POST", "/api/settings", {})
    return (time.monotonic() - start) * 1000


def idle_latencies(box, count):
    """COUNT timed POST /api/settings (ms) after WARM_UP untimed ones."""
    for _ in range(WARM_UP):
        timed_settings(box)
    return sorted(timed_settings(box) for _ in range(count))


def answered(s):
    """Whether S has a reply waiting (a fetch turned away at once), without
    waiting for one."""
    if not select.select([s], [], [], 0)[0]:
        return False
    return s.recv(1, socket.MSG_PEEK) != b""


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
    return notices


def loaded_latencies(box, world, count):
    """The same while 8 notice fetches wait on the panel, in rounds."""
    samples = []
    warm = WARM_UP
    while len(samples) < count:
        notices = hold_notices(box, world)
        try:
            # The outside lane is full all along the round.
            if outside_status(box) != 503:
                raise RuntimeError("the outside lane is not full")
            round_end = time.monotonic() + ROUND_SECONDS
            while len(samples) < count and time.monotonic() < round_end:
                took = timed_settings(box)
                if warm > 0:
                    warm -= 1
                else:
                    samples.append(took)
        finally:
            for s in notices:
                s.close()
    return sorted(samples)


def figures(samples):
    return samples[len(samples) // 2], samples[min(len(samples) - 1, int(0.9 * len(samples)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=30)
    args = parser.parse_args()
    require_root("lanes_settings")
    with router_box() as box:
        daemon = None
        readers = []
        try:
            # router_box started the fake internet; this side reads its log.
            world = World(box)
            signed_in(box)
            core = FakeCore(box, "/etc/zarn-helper/core/mihomo")
            daemon = start_daemon(box)
            idle = idle_latencies(box, args.samples)

            start_big_core(box, core)
            readers_from = time.monotonic()
            for _ in range(8):
                readers.append(send_request(box, "GET", "/api/proxy-groups", source="127.0.0.2",
                                            receive_buffer=4096, token=TOKEN))
                if reply_length(readers[-1]) < 5 << 20:
                    raise RuntimeError("the group list is not the large one")
            # The panel holds its notices for a minute.
            world.override([{"host": "panel-a.test", "path": NOTICE_PATH, "delay_ms": 60000}])
            loaded = loaded_latencies(box, world, args.samples)
            # The daemon ends a reply nobody reads after its 60 s write time-out.
            held_for = time.monotonic() - readers_from
            if held_for > 55:
                raise RuntimeError(f"the loaded phase took {held_for:.0f}s: the unread replies were ended")
        finally:
            for s in readers:
                s.close()
            if daemon is not None:
                daemon.stop()

    idle_p50, idle_p90 = figures(idle)
    loaded_p50, loaded_p90 = figures(loaded)
    ratio = loaded_p50 / idle_p50
    verdict = "ok" if ratio <= TARGET_RATIO else "OVER"
    print(f"POST /api/settings, {args.samples} samples each (ms)     p50       p90")
    print(f"  idle daemon                                {idle_p50:8.2f}  {idle_p90:8.2f}")
    print(f"  8 outside held, 8 unread replies           {loaded_p50:8.2f}  {loaded_p90:8.2f}")
    print(f"  ratio loaded / idle (p50) {ratio:.2f}; target <= {TARGET_RATIO:.1f}: {verdict}")


if __name__ == "__main__":
    main()
