"""The console stays reachable while other LAN hosts hold connections open."""
import time

TOKEN = "limits-token"


def guarded_get(box):
    """Status and seconds taken of GET /api/settings with the token."""
    start = time.monotonic()
    r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": TOKEN}, timeout=5.0)
    return r.status, time.monotonic() - start


def test_idle_connections_do_not_lock_out_the_console(box, zarn):
    zarn(token=TOKEN)
    idle = [box.connect(9090) for _ in range(200)]
    try:
        status, took = guarded_get(box)
        assert status == 200
        assert took < 1.0, f"answered after {took:.2f}s"
    finally:
        for s in idle:
            s.close()


def test_connections_trickling_a_header_do_not_lock_out_the_console(box, zarn):
    zarn(token=TOKEN)
    # One header byte per connection, then another 5 s later: each keeps a
    # request header going, as a slow client would.
    trickle = [box.connect(9090) for _ in range(64)]
    try:
        for s in trickle:
            s.sendall(b"G")
        time.sleep(5)
        for s in trickle:
            s.sendall(b"E")
        status, took = guarded_get(box)
        assert status == 200
        assert took < 1.0, f"answered after {took:.2f}s"
    finally:
        for s in trickle:
            s.close()
