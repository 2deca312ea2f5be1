"""Start-up of zarn-helper: banner, console token, command-line errors."""
import os
import re
import stat

from box.daemon import BANNER, READY

SECRET = "/etc/zarn-helper/.api_secret"


def test_first_start_creates_a_private_token_and_later_starts_reuse_it(box, zarn):
    first = zarn()
    assert BANNER in first.lines[0]
    token = box.read_text(SECRET)
    assert re.fullmatch(r"[0-9a-f]{32}", token), repr(token)
    assert stat.S_IMODE(os.stat(box.path(SECRET)).st_mode) == 0o600
    first.stop()

    second = zarn()
    assert box.read_text(SECRET) == token
    authorised = box.http(9090, "GET", "/api/status",
                                 headers={"Authorization": f"Bearer {token}"})
    assert authorised.status != 401


def test_net_restore_exits_zero(box):
    r = box.run([box.daemon_path, "--net-restore"])
    assert r.returncode == 0, r.stdout + r.stderr


def test_port_in_use_fails_after_logging_the_address(box, zarn):
    taken = box.listen(9191)
    try:
        d = zarn(bind="127.0.0.1:9191", ready=False)
        assert d.wait_exit() == 1
    finally:
        taken.close()
    assert "Error: " in d.stderr
    assert any(f"{READY}，监听地址: http://127.0.0.1:9191" in line for line in d.lines), d.stdout


def test_bind_without_an_ip_address_is_rejected(box, zarn):
    d = zarn(bind="localhost:80", ready=False)
    assert d.wait_exit() == 101
    assert "无效的监听地址 BIND_ADDR" in d.stderr
