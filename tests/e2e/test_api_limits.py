"""The console stays reachable while other LAN hosts hold connections open."""
import time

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
