"""The demonstration as a new user meets it (scripts/demo.sh runs
box/demo.py): the printed address serves the console through the
forwarder, a request may stay open longer than any fixed cut, the code host
publishes a core that installs, and Ctrl-C ends with a plain closing line."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from box.daemon import daemon_binary
from box.forwarder import Forwarder
from box.scene import CORE_PATH, DAEMON_PORT, PUBLISHED_VERSION, Scene

HERE = os.path.dirname(os.path.abspath(__file__))


class _HostSide:
    """Stands in for a box: the forwarder's connections go to a listener
    on this machine's loopback."""

    def __init__(self, port):
        self.port = port

    def connect(self, port, timeout):
        assert port == self.port
        return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def test_the_forwarder_keeps_a_slow_answer_and_passes_each_end_on():
    # The far side reads the whole request (the client has shut its sending
    # side), takes longer than the old 10 s cut, then answers in two parts.
    listener = socket.create_server(("127.0.0.1", 0))
    got = {}

    def far_side():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
            got["request"] = data
            time.sleep(12)  # a slow core start behind a proxy switch
            conn.sendall(b"first part, ")
            conn.sendall(b"second part")

    t = threading.Thread(target=far_side, daemon=True)
    t.start()
    with listener, Forwarder(_HostSide(listener.getsockname()[1]), listener.getsockname()[1]) as fw:
        with socket.create_connection(("127.0.0.1", fw.port), timeout=120) as c:
            c.sendall(b"x" * 200000)
            c.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := c.recv(65536):
                answer += chunk
    t.join(timeout=60)
    assert got["request"] == b"x" * 200000
    assert answer == b"first part, second part"


def test_the_demo_scenes_code_host_publishes_a_core_that_installs(make_box):
    box = make_box(fw4=True)  # as the demo makes it
    scene = Scene(box, core_installed=False)
    try:
        scene.start(token="demo-token-0123")
        with Forwarder(box, DAEMON_PORT) as fw:
            conn = http.client.HTTPConnection("127.0.0.1", fw.port, timeout=180)
            conn.request("POST", "/api/core/install", body=b"{}",
                         headers={"Authorization": "Bearer demo-token-0123",
                                  "Content-Type": "application/json"})
            r = conn.getresponse()
            body = r.read()
            conn.close()
        assert r.status == 200, body
        reply = json.loads(body)
        assert reply["success"] is True, reply
        assert PUBLISHED_VERSION in reply["message"], reply
        # The installed file is the published stand-in, and the daemon sees
        # it as the newest release.
        with open(box.path(CORE_PATH), "rb") as f:
            assert f.read(4) == b"\x7fELF"
        check = json.loads(scene.api("GET", "/api/core/check-update").body)
        assert check["installed"] is True and check["update_available"] is False, check
    finally:
        scene.close()


def test_the_demo_serves_the_console_and_ctrl_c_ends_it_cleanly():
    env = dict(os.environ, ZARN_HELPER_BIN=daemon_binary(), PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "box", "demo.py"), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True, text=True)
    lines = []
    address = None
    try:
        deadline = time.monotonic() + 300
        while address is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"console:\s+(http://127\.0\.0\.1:\d+)/\?token=(\w+)", line)
            if m:
                address, token = m.groups()
        assert address, "no console address printed:\n" + "".join(lines)
        host, port = address[len("http://"):].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        conn.request("GET", f"/?token={token}")
        page = conn.getresponse()
        html = page.read()
        conn.request("GET", "/api/status", headers={"Authorization": f"Bearer {token}"})
        status = conn.getresponse()
        status.read()
        conn.close()
        assert page.status == 200 and page.getheader("Content-Type").startswith("text/html")
        assert b"<script" in html
        assert status.status == 200
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # what Ctrl-C in the terminal sends
        try:
            rest, _ = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            rest, _ = proc.communicate()
        lines.append(rest)
    out = "".join(lines)
    assert proc.returncode == 0, out
    assert "demo: zarn-helper stopped" in out, out
    assert "demo: box removed, nothing left behind" in out, out
    assert "status -15" not in out and "Traceback" not in out, out
