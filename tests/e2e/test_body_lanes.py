"""Request bodies on their way hold a connection, never a lane: a request
takes its lane place only once its body is whole, and a body that stops or
trickles is answered and ended on the I/O side."""
import socket
import threading
import time

import pytest

TOKEN = "lanes-token"
LANE_FULL = "服务繁忙：后台任务已满，请稍后重试"
BUFFER_FAILED = "Failed to buffer the request body: "

# Every route with a body that runs on the local, outside or queued lane.
LANE_BODY_ROUTES = [
    "/api/settings", "/api/nodes", "/api/nodes/ping", "/api/proxy-groups/select",
    "/api/service-probe", "/api/auth/login", "/api/core/install", "/api/geo/update",
]


def head(path, length, *, expect=True, connection=""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
            "Content-Type: application/json\r\n"
            + ("Expect: 100-continue\r\n" if expect else "")
            + (f"Connection: {connection}\r\n" if connection else "")
            + f"Content-Length: {length}\r\n\r\n").encode()


def read_some(s, until, limit=60.0):
    """What S sends until UNTIL is in it or the server closes (LIMIT: an
    outer limit for a hang)."""
    s.settimeout(limit)
    data = b""
    while until not in data:
        try:
            chunk = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_to_close(s, limit=60.0):
    s.settimeout(limit)
    data = b""
    try:
        while chunk := s.recv(4096):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def begin_body(box, path, source, length=1000):
    """A connection from SOURCE whose request to PATH is admitted (100
    Continue: past every check, its body is being read) and has sent one
    byte of its body."""
    s = box.connect(9090, source=source, timeout=60.0)
    s.sendall(head(path, length))
    got = read_some(s, b"\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), (path, source, got[:300])
    s.sendall(b" ")
    return s


def still_pending(s):
    """Whether S has had no reply and no close yet."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        s.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.settimeout(timeout)
    return False


# The longest body a route takes: sent as FLOWING, it keeps coming for minutes.
LONGEST = 2 * 1024 * 1024
# 16 KiB every 2 s: twice the rate a body must keep up (4 KiB/s).
FLOWING = 16 * 1024


class Trickle(threading.Thread):
    """Sends CHUNK more blanks of each body every PERIOD seconds until
    stopped (a blank is JSON white space: the body never completes)."""

    def __init__(self, sockets, period, chunk=1):
        super().__init__(daemon=True)
        self.sockets, self.period, self.chunk = list(sockets), period, b" " * chunk
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(self.period):
            for s in self.sockets:
                try:
                    s.send(self.chunk, socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def stop(self):
        self.halt.set()
        self.join()


STOPPED = "the body stopped arriving"
TOO_SLOW = "the body took too long to arrive"


def assert_buffer_failed(reply, detail):
    """REPLY is the whole 400 of a body that could not be read, for DETAIL."""
    status, _, rest = reply.partition(b"\r\n")
    assert status == b"HTTP/1.1 400 Bad Request", reply[:300]
    assert rest.partition(b"\r\n\r\n")[2].decode() == BUFFER_FAILED + detail, reply[:300]
    assert b"Content-Type: text/plain; charset=utf-8\r\n" in rest, reply[:300]
    assert b"Connection: close\r\n" in rest, reply[:300]


def get_from(box, source, path):
    s = box.connect(9090, source=source, timeout=60.0)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
                  "Connection: close\r\n\r\n".encode())
        return read_to_close(s)
    finally:
        s.close()


def test_bodies_on_their_way_leave_every_route_answering(box, zarn):
    zarn(token=TOKEN)
    # One LAN host starts a body on each such route (as many as a capped
    # lane has places) and keeps them coming, never whole.
    held = [begin_body(box, path, "127.0.0.2", LONGEST) for path in LANE_BODY_ROUTES]
    trickle = Trickle(held, 2.0, FLOWING)
    trickle.start()
    try:
        auth = {"X-API-Token": TOKEN}
        # Console users behind the router's nginx (127.0.0.1): routes of every lane.
        for method, path, body in [
            ("GET", "/api/settings", None),
            ("GET", "/api/auth/status", None),
            ("GET", "/api/nodes", None),
            ("GET", "/api/geo/status", None),
            ("GET", "/api/proxy-groups", None),
            ("GET", "/api/nodes/meta", None),
            ("POST", "/api/settings", {}),
        ]:
            r = box.http(9090, method, path, headers=auth, body=body)
            assert r.status == 200, (method, path, r)
        # Another LAN host, and the stalling host itself.
        for source in ("127.0.0.3", "127.0.0.2"):
            reply = get_from(box, source, "/api/proxy-groups")
            assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), (source, reply[:300])
        # The bodies were on their way all along.
        assert all(still_pending(s) for s in held)
    finally:
        trickle.stop()
    # Once they stop coming, each is answered before its connection closes.
    try:
        for s in held:
            assert_buffer_failed(read_to_close(s), STOPPED)
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("case,detail", [
    ("declared length", STOPPED),
    ("chunked", STOPPED),
    ("nothing of the body", STOPPED),
    ("sending side closed", "partial message"),
])
def test_a_body_that_stops_arriving_is_answered_before_the_close(box, zarn, case, detail):
    zarn(token=TOKEN)
    s = box.connect(9090, source="127.0.0.2", timeout=60.0)
    try:
        if case == "chunked":
            s.sendall(f"POST /api/nodes HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n10\r\n[1,".encode())
        elif case == "nothing of the body":
            s.sendall(head("/api/nodes", 100, expect=False))
        else:
            s.sendall(head("/api/settings", 100, expect=False) + b'{"proxy_enabled":')
            if case == "sending side closed":
                s.shutdown(socket.SHUT_WR)
        assert_buffer_failed(read_to_close(s), detail)
    finally:
        s.close()


def test_a_connection_refused_at_the_cap_is_answered_503(box, zarn):
    zarn(token=TOKEN)
    # One host's 16 places, each with a body on its way.
    held = [begin_body(box, "/api/settings", "127.0.0.2", LONGEST) for _ in range(16)]
    trickle = Trickle(held, 2.0, FLOWING)
    trickle.start()
    try:
        s = box.connect(9090, source="127.0.0.2", timeout=60.0)
        try:
            s.sendall(f"GET /api/settings HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n\r\n".encode())
            reply = read_to_close(s)
        finally:
            s.close()
        assert reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), reply[:300]
        assert reply.partition(b"\r\n\r\n")[2].decode() == LANE_FULL
        assert b"Content-Type: text/plain; charset=utf-8\r\n" in reply
        assert b"Connection: close\r\n" in reply
        # Other hosts are still served.
        assert get_from(box, "127.0.0.3", "/api/settings").startswith(b"HTTP/1.1 200 OK\r\n")
        assert all(still_pending(s) for s in held)
    finally:
        trickle.stop()
        for s in held:
            s.close()


def test_bodies_trickling_from_four_hosts_end_about_as_soon_as_stalled_ones(box, zarn):
    zarn(token=TOKEN)
    # Four LAN hosts take every place of the daemon (64) with bodies that
    # keep coming, a byte every 2 s (well inside the 10 s between two reads),
    # and would take hours to be whole.
    started = time.monotonic()
    held = [begin_body(box, "/api/settings", f"127.0.0.{host}", 100000)
            for host in range(2, 6) for _ in range(16)]
    trickle = Trickle(held, 2.0)
    trickle.start()
    try:
        # A new client is turned away, with a word, while every place is taken.
        first = get_from(box, "127.0.0.6", "/api/settings")
        assert first.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), first[:300]
        assert first.decode().endswith(LANE_FULL)
        # A body far slower than the rate a body must keep up ends about as
        # soon as one that stopped (10 s), not after the whole time a body
        # may take (60 s): each is answered and its place given back.
        for s in held:
            assert_buffer_failed(read_to_close(s, limit=150.0), TOO_SLOW)
        ended = time.monotonic() - started
        # The owner (nginx's address) is served.
        auth = {"X-API-Token": TOKEN}
        for method, path, body in [("GET", "/api/status", None), ("POST", "/api/settings", {})]:
            assert box.http(9090, method, path, headers=auth, body=body).status == 200, path
        assert ended < 40.0, f"the bodies were ended after {ended:.0f}s"
    finally:
        trickle.stop()
        for s in held:
            s.close()
