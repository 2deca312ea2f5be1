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
