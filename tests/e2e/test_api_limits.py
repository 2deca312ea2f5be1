"""The console stays reachable while other LAN hosts hold connections open."""
import socket
import threading
import time

import pytest

from test_body_lanes import read_to_close

TOKEN = "limits-token"


def assert_guarded_get_answers(box, held):
    """GET /api/settings with the token answers 200 while HELD connections
    stay open, well before any of them could time out (the first byte of a
    new connection has 10 s); closes them afterwards."""
    try:
        start = time.monotonic()
        r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": TOKEN}, timeout=9.0)
        took = time.monotonic() - start
        assert r.status == 200
        assert took < 5.0, f"answered after {took:.2f}s"
    finally:
        for s in held:
            s.close()


def test_idle_connections_do_not_lock_out_the_console(box, zarn):
    zarn(token=TOKEN)
    assert_guarded_get_answers(box, [box.connect(9090) for _ in range(200)])


def test_connections_trickling_a_header_do_not_lock_out_the_console(box, zarn):
    zarn(token=TOKEN)
    # One header byte per connection, then another 5 s later: each keeps a
    # request header going, as a slow client would.
    trickle = [box.connect(9090) for _ in range(64)]
    for s in trickle:
        s.sendall(b"G")
    time.sleep(5)
    for s in trickle:
        s.sendall(b"E")
    assert_guarded_get_answers(box, trickle)


def test_one_host_sending_bodies_slowly_does_not_lock_out_the_console(box, zarn):
    zarn(token=TOKEN)
    # A LAN host with the token opens every place it can and starts a body
    # on each (the route reads it only once it is whole), then stalls.
    head = (b"POST /api/geo/delete HTTP/1.1\r\nHost: x\r\nX-API-Token: " + TOKEN.encode() +
            b"\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n")
    held, admitted = [], 0
    for _ in range(64):
        s = box.connect(9090, source="127.0.0.2")
        held.append(s)
        s.sendall(head)
        try:
            reply = s.recv(256)
        except OSError:
            reply = b""
        if reply.startswith(b"HTTP/1.1 100 Continue"):
            s.sendall(b"{")
            admitted += 1
    assert admitted == 16
    # Another LAN host still gets in.
    other = box.connect(9090, source="127.0.0.3")
    try:
        other.sendall(b"GET /api/settings HTTP/1.1\r\nHost: x\r\nX-API-Token: " + TOKEN.encode() +
                      b"\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := other.recv(4096):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:200]
    finally:
        other.close()
    # So do console users behind the router's nginx (127.0.0.1).
    try:
        r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": TOKEN}, timeout=10.0)
        assert r.status == 200
    finally:
        for s in held:
            s.close()


def chunked_post(path, chunks, trailer=b""):
    """A chunked POST to PATH with the token: CHUNKS as (extension, data)
    pairs, then the last chunk and TRAILER (header lines, each ending CRLF)."""
    body = b"".join(b"%x%s\r\n%s\r\n" % (len(data), ext, data) for ext, data in chunks)
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nX-API-Token: {TOKEN}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n").encode() + body + b"0\r\n" + trailer + b"\r\n"


def send_and_read(box, request):
    """REQUEST from a LAN host, then all the daemon answers until it closes."""
    s = box.connect(9090, source="127.0.0.2", timeout=60.0)
    try:
        try:
            s.sendall(request)
        except OSError:
            pass  # answered and closed before all of it went out
        return read_to_close(s)
    finally:
        s.close()


def status_line(reply):
    return reply.partition(b"\r\n")[0].decode(errors="replace")


BODY_ROUTES = ["/api/settings", "/api/nodes", "/api/geo/delete", "/api/service-probe"]


@pytest.mark.parametrize("path", BODY_ROUTES)
def test_a_trailer_too_large_is_answered_431_and_the_daemon_goes_on(box, zarn, path):
    daemon = zarn(token=TOKEN)
    for size in (17 * 1024, 65_600, 300_000):
        reply = send_and_read(box, chunked_post(path, [(b"", b"{}")], b"X-Pad: " + b"a" * size + b"\r\n"))
        assert status_line(reply) == "HTTP/1.1 431 Request Header Fields Too Large", (size, reply[:300])
    # Many fields, each short, are one trailer all the same.
    many = b"".join(b"X-Pad-%d: %s\r\n" % (i, b"b" * 1000) for i in range(80))
    reply = send_and_read(box, chunked_post(path, [(b"", b"{}")], many))
    assert status_line(reply) == "HTTP/1.1 431 Request Header Fields Too Large", reply[:300]
    assert daemon.proc.poll() is None, daemon.stderr[-2000:]
    assert "terminate" not in daemon.stderr
    r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": TOKEN}, timeout=30.0)
    assert r.status == 200


EXTENSIONS_TOO_LONG = "Failed to buffer the request body: chunk extensions too long"


@pytest.mark.parametrize("chunks", [
    # One chunk header with 256 KiB of extension: held whole before.
    [(b";" + b"e" * (256 * 1024), b"[]")],
    # Each chunk's extension short, together past the header limit.
    [(b";e=" + b"v" * 1000, b" ") for _ in range(40)] + [(b"", b"[]")],
], ids=["one long", "many short"])
def test_chunk_extensions_past_the_header_limit_are_refused(box, zarn, chunks):
    zarn(token=TOKEN)
    reply = send_and_read(box, chunked_post("/api/nodes", chunks))
    assert status_line(reply) == "HTTP/1.1 400 Bad Request", reply[:300]
    assert reply.partition(b"\r\n\r\n")[2].decode() == EXTENSIONS_TOO_LONG


def test_a_short_trailer_and_short_extensions_are_taken(box, zarn):
    zarn(token=TOKEN)
    # The same request as plainly as it can be written, then with a few short
    # extensions and a trailer well under the header limit: the same answer.
    plain = send_and_read(box, chunked_post("/api/geo/delete", [(b"", b'{"filename":"nothing"}')]))
    framed = send_and_read(box, chunked_post(
        "/api/geo/delete", [(b";a=1", b'{"filename":'), (b';b="two"', b'"nothing"}')],
        b"X-Note: " + b"n" * 8000 + b"\r\n"))
    assert plain.partition(b"\r\n\r\n")[2].decode() == "非法的文件名", plain[:300]
    assert framed.partition(b"\r\n\r\n")[2] == plain.partition(b"\r\n\r\n")[2]
    assert status_line(framed) == status_line(plain)


PIPELINED_PAGES = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 50


def unsent_bytes(box, client):
    """The daemon's reply bytes queued in the kernel for CLIENT's connection
    (its socket's Send-Q), or None while it is not listed."""
    host, port = client.getsockname()
    out = box.run(["ss", "-tnH", "state", "established", "( sport = :9090 )"], check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3] == f"{host}:{port}":
            return int(fields[1])
    return None


def test_a_client_that_never_reads_has_less_than_one_page_queued(box, zarn):
    zarn(token=TOKEN)
    page = len(box.http(9090, "GET", "/").body)
    s = box.connect(9090, source="127.0.0.2", receive_buffer=4096)
    try:
        s.sendall(PIPELINED_PAGES)
        # Wait until the daemon has queued all it will (the same figure for
        # a second), with a generous outer limit for a loaded machine.
        seen, same, deadline = None, 0, time.monotonic() + 60
        while same < 5 and time.monotonic() < deadline:
            time.sleep(0.2)
            now = unsent_bytes(box, s)
            same = same + 1 if now == seen and now else 0
            seen = now
        assert seen, "no reply queued"
        # One reply in the making at most, never one after another for each
        # pipelined request into a growing kernel buffer.
        assert seen < page, f"{seen} bytes queued for a client that reads nothing ({page} a page)"
    finally:
        s.close()


class PageFlood(threading.Thread):
    """20 LAN hosts x 20 connections, each pipelining the console page 50
    times with a 4 KiB receive buffer and never reading; opened afresh every
    ROUND seconds until stopped."""

    def __init__(self, box, round_time=5.0):
        super().__init__(daemon=True)
        self.box, self.round_time = box, round_time
        self.halt, self.rounds = threading.Event(), 0

    def run(self):
        held = []
        while not self.halt.is_set():
            for s in held:
                s.close()
            held = []
            for host in range(20):
                for _ in range(20):
                    try:
                        s = self.box.connect(9090, source=f"127.0.1.{host + 1}", receive_buffer=4096,
                                             timeout=2.0)
                        held.append(s)
                        s.send(PIPELINED_PAGES, socket.MSG_DONTWAIT)
                    except OSError:
                        pass
            self.rounds += 1
            self.halt.wait(self.round_time)
        for s in held:
            s.close()

    def stop(self):
        self.halt.set()
        self.join()


def test_clients_that_never_read_the_page_leave_the_owners_reads_answering(box, zarn):
    zarn(token=TOKEN)
    flood = PageFlood(box)
    flood.start()
    try:
        while flood.rounds < 1:
            time.sleep(0.1)
        for _ in range(3):
            start = time.monotonic()
            r = box.http(9090, "GET", "/api/status", headers={"X-API-Token": TOKEN}, timeout=60.0)
            took = time.monotonic() - start
            assert r.status == 200
            # Generous for a loaded machine: the page served again and again
            # to the flood took 10 s and more here.
            assert took < 5.0, f"the owner's status read took {took:.2f}s"
    finally:
        flood.stop()


PAGE_REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# Longer than a whole reply was once given (60 s): a client reading slowly
# all that time must still get the page.
SLOW_READ_S = 68


def read_reply(s, until=None, rate=None):
    """What S receives until the daemon closes it, or until the monotonic
    time UNTIL; at most RATE bytes a second when given."""
    got, start = bytearray(), time.monotonic()
    while until is None or time.monotonic() < until:
        if rate:
            ahead = start + len(got) / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        try:
            chunk = s.recv(1024)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def page_body(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    return length, body


def test_a_page_read_slowly_arrives_whole_and_one_never_read_is_cut(box, zarn):
    """A phone on a poor link reads the page at 1 KiB/s for longer than the
    minute a whole reply once had, then the rest: it gets every byte. One
    that never reads is still cut (a minute after it stalled), and the
    owner's reads meanwhile are answered at once."""
    zarn(token=TOKEN)
    page = box.http(9090, "GET", "/").body
    stalled = box.connect(9090, source="127.0.0.3", receive_buffer=4096, timeout=60.0)
    slow = box.connect(9090, source="127.0.0.2", receive_buffer=4096, timeout=60.0)
    try:
        stalled.sendall(PAGE_REQUEST)
        slow.sendall(PAGE_REQUEST)
        start = time.monotonic()
        reply = b""
        for quarter in range(1, 5):  # the owner's reads, a quarter of the way apart
            reply += read_reply(slow, until=start + SLOW_READ_S * quarter / 4, rate=1024)
            t0 = time.monotonic()
            r = box.http(9090, "GET", "/api/status", headers={"X-API-Token": TOKEN}, timeout=60.0)
            assert r.status == 200 and time.monotonic() - t0 < 5.0
        assert time.monotonic() - start > 61, "the slow read must outlast the old limit"
        reply += read_reply(slow)  # the rest, as fast as it comes
        length, body = page_body(reply)
        assert (length, len(body)) == (len(page), len(page)), "the slow client lost the page"
        assert body == page

        # The daemon's end of the connection that never read is closed
        # (no longer established), within a generous limit.
        deadline = time.monotonic() + 120
        while unsent_bytes(box, stalled) is not None:
            assert time.monotonic() < deadline, "a client that never reads was not cut"
            time.sleep(0.5)
        length, body = page_body(read_reply(stalled))
        assert length == len(page) and len(body) < len(page)
    finally:
        slow.close()
        stalled.close()
