"""Service probes through the core: POST /api/service-probe.

The fake core runs in the box as the managed core would (its command line
names /tmp/mihomo); the thirteen services are fakes of the world
(fakes/probe_sites.py), "available" unless scripted otherwise.
"""
import json
import select
import socket
import threading
import time

import pytest

from core_helpers import wait_until
from fakes import probe_sites

CONFIG = "/etc/mihomo"
CORE = "/etc/mihomo/core/mihomo"
ALL = ["google", "github", "youtube", "chatgpt", "claude", "gemini", "netflix", "disney-plus",
       "prime-video", "spotify", "tiktok", "discord", "bilibili"]
NOT_RUNNING = "代理未运行：请先开启代理并确认核心已启动"
QUEUE_FULL = "服务检测繁忙：排队等候的检测已满，请稍后重试"

CORE_CONFIG = """
port: 7890
mixed-port: 7893
allow-lan: false
external-controller: 127.0.0.1:9097
proxies:
  - {name: JP-01, type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: x}
  - {name: US-01, type: ss, server: 192.0.2.2, port: 443, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: [US-01, JP-01]}
  - {name: __helper_probe__, type: select, hidden: true, include-all: true, proxies: [DIRECT]}
listeners:
  - {name: helper-probe, type: mixed, port: 7896, listen: 127.0.0.1, udp: false, proxy: __helper_probe__}
"""


def install_values(box):
    box.write_text("/etc/zarn-helper/install.json",
                   json.dumps({"netflix_speedtest_token": probe_sites.NETFLIX_TOKEN,
                               "disney_client_key": probe_sites.DISNEY_KEY}), mode=0o600)


def start_core(box):
    """Starts the fake core the way the daemon does and waits for its controller."""
    box.write_text("/tmp/mihomo/config.yaml", CORE_CONFIG)
    box.spawn([CORE, "-d", "/tmp/mihomo", "-f", "/tmp/mihomo/config.yaml"])
    deadline = time.time() + 90
    while time.time() < deadline:
        try:
            if box.http(9097, "GET", "/version", timeout=5).status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("fake core did not start")


def start_probing(box, zarn, env=None):
    """Starts the core and a daemon with the proxy switched on; returns
    probe(body) -> reply."""
    install_values(box)
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    start_core(box)
    zarn(config_dir=CONFIG, token="none", env=env)

    def probe(body, timeout=60):
        return box.http(9090, "POST", "/api/service-probe", body=json.dumps(body).encode(),
                        headers={"Content-Type": "application/json"}, timeout=timeout)
    return probe


@pytest.fixture
def probing(box, world, fake_core, zarn):
    return start_probing(box, zarn)


def conns(box):
    try:
        with open(box.share("fake-mihomo-conns.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def test_proxy_off_is_refused_and_nothing_is_sent(box, world, zarn):
    zarn(token="none")
    r = box.http(9090, "POST", "/api/service-probe", body=b"{}",
                 headers={"Content-Type": "application/json"})
    assert r.status == 409
    assert r.json() == {"message": NOT_RUNNING, "success": False}
    assert list(r.json()) == ["message", "success"]
    assert world.requests() == []


def test_all_services_through_the_core_then_through_a_chosen_node(box, world, probing):
    r = probing({})
    assert r.status == 200, r.text
    rows = r.json()
    assert sorted(row["name"] for row in rows) == sorted(ALL)
    assert {row["name"]: row["status"] for row in rows} == {name: "available" for name in ALL}
    for row in rows:
        assert "chains" not in row
        assert list(row)[:2] == ["name", "status"] and list(row)[-1] == "checked-at"
    served = world.requests()
    assert served and all(req["peer"] == "127.0.0.2" for req in served), served
    assert {c["listener"] for c in conns(box)} == {""}  # the core's own listener

    r = probing({"proxy-name": " JP-01 ", "names": ["google", "claude"]})
    assert r.status == 200, r.text
    rows = r.json()
    assert [row["chains"] for row in rows] == [["JP-01"], ["JP-01"]]
    via_node = [c for c in conns(box) if c["listener"] == "helper-probe"]
    assert via_node and all(c["chain"] == "JP-01" for c in via_node)
    claude = next(row for row in rows if row["name"] == "claude")
    assert claude["region"] == "SG"


def test_environment_proxy_variables_never_bypass_the_core(box, world, fake_core, zarn):
    probe = start_probing(box, zarn, env={"NO_PROXY": "*", "no_proxy": "*",
                                          "https_proxy": "http://127.0.0.1:9",
                                          "HTTPS_PROXY": "http://127.0.0.1:9"})
    rows = probe({"names": ["google", "github", "claude"]}).json()
    assert {row["status"] for row in rows} == {"available"}
    served = world.requests()
    assert len(served) == 3 and {req["peer"] for req in served} == {"127.0.0.2"}


def test_names_are_filtered_and_duplicates_kept(probing):
    rows = probing({"names": [" YouTube ", "netflix", "bing"]}).json()
    assert sorted(row["name"] for row in rows) == ["netflix", "youtube"]
    r = probing({"names": ["bing"]})
    assert r.status == 200 and r.json() == []
    rows = probing({"names": ["google", "google"]}).json()
    assert [row["name"] for row in rows] == ["google", "google"]


def test_unknown_node_is_refused_with_the_cores_words(probing):
    r = probing({"proxy-name": "NOPE-9", "names": ["google"]})
    assert r.status == 409
    message = r.json()["message"]
    assert message.startswith("指定节点检测通道未就绪，请重启一次代理后再试（核心拒绝切换节点: ")
    assert "proxy not exist" in message and message.endswith("）")


# Every word of every service, as the fakes answer it.
WORDS = [
    ("google", "restricted"), ("google", "unavailable"), ("github", "restricted"),
    ("github", "unavailable"), ("discord", "restricted"), ("discord", "unavailable"),
    ("claude", "unsupported-region"), ("claude", "failed"),
    ("chatgpt", "disallowed-isp"), ("chatgpt", "blocked"), ("chatgpt", "unsupported-region"),
    ("chatgpt", "failed"),
    ("gemini", "unsupported-region"), ("gemini", "failed"),
    ("youtube", "unsupported-region"), ("youtube", "restricted"), ("youtube", "unavailable"),
    ("netflix", "blocked"), ("netflix", "originals-only"), ("netflix", "unsupported-region"),
    ("netflix", "unavailable"), ("netflix", "restricted"), ("netflix", "failed"),
    ("disney-plus", "blocked"), ("disney-plus", "failed"), ("disney-plus", "coming-soon"),
    ("disney-plus", "unavailable"),
    ("prime-video", "unsupported-region"), ("prime-video", "failed"),
    ("spotify", "unsupported-region"), ("spotify", "unavailable"), ("spotify", "restricted"),
    ("tiktok", "unsupported-region"), ("tiktok", "failed"),
    ("bilibili", "unsupported-region"), ("bilibili", "failed"),
]


def test_every_scripted_answer_gives_its_word(world, probing):
    wrong = []
    for service, word in WORDS:
        world.script(service, word)
        rows = probing({"names": [service], "timeout": 3000}).json()
        if [row["status"] for row in rows] != [word]:
            wrong.append((service, word, rows))
        world.script(service, "available")
    # The second ways to "available": Netflix's title pages, Bilibili's HK title.
    world.override([{"host": "api.fast.com", "path": "/netflix/speedtest/v2", "drop": True}])
    rows = probing({"names": ["netflix"]}).json()
    if (rows[0]["status"], rows[0].get("region")) != ("available", "JP"):
        wrong.append(("netflix", "titles", rows))
    world.override([])
    world.script("bilibili", "available-hk")
    rows = probing({"names": ["bilibili"]}).json()
    if (rows[0]["status"], rows[0].get("region")) != ("available", "HK"):
        wrong.append(("bilibili", "hk", rows))
    assert wrong == []


def test_a_held_head_times_out_after_a_retry(world, probing):
    world.script("google", "timeout", hold_ms=2000)
    rows = probing({"names": ["google"], "timeout": 500}).json()
    assert [(row["name"], row["status"], row["delay"]) for row in rows] == [("google", "timeout", 0)]
    asked = [req for req in world.requests() if req["host"] == "www.google.com"]
    assert len(asked) == 2


def test_deadline_rows_follow_finished_ones_without_chains(world, probing):
    for service in ALL:
        world.script(service, "timeout", hold_ms=10000)
    started = time.time()
    rows = probing({"proxy-name": "JP-01", "timeout": 1000}).json()
    assert time.time() - started < 6 * 1 + 3
    assert len(rows) == 13 and {row["status"] for row in rows} == {"timeout"}
    finished = [row for row in rows if "chains" in row]
    late = rows[len(finished):]
    assert all(row["chains"] == ["JP-01"] for row in finished)
    assert all("chains" not in row for row in late)
    assert [row["name"] for row in late] == [name for name in ALL if name in {r["name"] for r in late}]


def daemon_has_read(box, client):
    """Whether the daemon has read everything CLIENT sent: its end of the
    connection has nothing left in its receive queue (or is closed)."""
    port = client.getsockname()[1]
    out = box.run(["ss", "-tnH", f"( sport = :9090 and dport = :{port} )"]).stdout
    fields = out.split()
    return not fields or fields[0] != "ESTAB" or fields[1] == "0"


def send_probe(box, body, source=None):
    """A connection (from SOURCE, else 127.0.0.1) that has sent one probe
    request with BODY and reads nothing yet."""
    data = json.dumps(body).encode()
    s = box.connect(9090, source=source, timeout=120.0)
    s.sendall(b"POST /api/service-probe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
    return s


def read_reply(s):
    """The status and JSON body of the reply on S (read to its close), and when it came."""
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    came = time.time()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body), came


def test_runs_queue_in_arrival_order_and_each_runs_in_full(box, world, probing):
    # The first run is held for 8 s by google; four more arrive meanwhile,
    # each once the daemon has read the one before. One of them (tiktok) is
    # a page reloaded while it waits.
    world.override([{"host": "www.google.com", "path": "/generate_204", "delay_ms": 8000}])
    order = ["google", "github", "tiktok", "discord", "bilibili"]
    clients = {}
    for service in order:
        clients[service] = send_probe(box, {"names": [service], "timeout": 20000})
        if service == "google":
            assert wait_until(lambda: probe_sites.first_request("google")[0] in
                              {r["host"] for r in world.requests()}, timeout=60), "the first run never left"
        assert wait_until(lambda: daemon_has_read(box, clients[service]), timeout=60, step=0.05)
    clients.pop("tiktok").close()
    try:
        # While the first run goes on, a request the check refuses is
        # answered at once, not behind the queue.
        box.run(["mv", CORE, CORE + ".away"])
        try:
            r = box.http(9090, "POST", "/api/service-probe", body=b"{}",
                         headers={"Content-Type": "application/json"})
        finally:
            box.run(["mv", CORE + ".away", CORE])
        assert (r.status, r.json()) == (409, {"message": NOT_RUNNING, "success": False})
        assert not [q for q in world.requests() if q["host"] == "github.com"], "the first run was over"

        # Each reply is read as it comes, so its time is its own.
        replies = {}
        readers = [threading.Thread(target=lambda sv=service, c=c: replies.__setitem__(sv, read_reply(c)))
                   for service, c in clients.items()]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
    finally:
        for s in clients.values():
            s.close()
    ran = [service for service in order if service != "tiktok"]
    for service in ran:
        status, rows, _ = replies[service]
        assert status == 200, (service, rows)
        assert [(row["name"], row["status"]) for row in rows] == [(service, "available")], rows
    # One run at a time, in the order they came: each began once the one
    # before had answered.
    for before, after in zip(ran, ran[1:]):
        host = probe_sites.first_request(after)[0]
        asked = [q["at"] for q in world.requests() if q["host"] == host]
        assert asked and min(asked) >= replies[before][2] - 0.05, (before, after)
    # The page that left never ran.
    assert not [q for q in world.requests() if q["host"] == probe_sites.first_request("tiktok")[0]]


def test_a_check_whose_page_went_away_stops_and_the_next_starts_at_once(box, world, probing):
    # google's answer is held far longer than the test waits: a run left to
    # itself would keep the next run waiting until its deadline (6 × 60 s).
    world.override([{"host": "www.google.com", "path": "/generate_204", "delay_ms": 180000}])
    body = json.dumps({"names": ["google"], "timeout": 60000}).encode()
    page = box.connect(9090)
    page.sendall(b"POST /api/service-probe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    deadline = time.time() + 30
    while not [req for req in world.requests() if req["host"] == "www.google.com"]:
        assert time.time() < deadline, "the first check never reached google"
        time.sleep(0.05)
    page.close()  # the page is reloaded mid-check

    started = time.time()
    r = probing({"names": ["github"], "timeout": 5000}, timeout=90)
    assert r.status == 200, r.text
    assert [(row["name"], row["status"]) for row in r.json()] == [("github", "available")]
    assert time.time() - started < 30, "the next check waited for the dropped one"
    # The dropped run asked google once and gave up: no retry went out.
    assert len([req for req in world.requests() if req["host"] == "www.google.com"]) == 1


def hold_a_run(box, world):
    """A run held by google (which answers after two minutes; the run's own
    deadline is 6 × 60 s): returns its connection once google is asked."""
    world.override([{"host": "www.google.com", "path": "/generate_204", "delay_ms": 120000}])
    held = send_probe(box, {"names": ["google"], "timeout": 60000})
    assert wait_until(lambda: probe_sites.first_request("google")[0] in
                      {r["host"] for r in world.requests()}, timeout=60), "the held run never left"
    return held


def read_to_close(s, limit):
    """What S sends until the daemon closes it, or None when LIMIT seconds
    pass first."""
    s.settimeout(limit)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except socket.timeout:
        return None
    return data


def switch_proxy_off(box):
    r = box.http(9090, "POST", "/api/settings", body=b"{}", headers={"Content-Type": "application/json"},
                 timeout=120)
    assert r.status == 200, r.text


def test_a_flood_of_runs_leaves_the_owner_and_new_hosts_answered(box, world, probing):
    held = hold_a_run(box, world)
    # 63 more from four LAN hosts (as many connections as they may hold):
    # a few wait their turn, the rest are told at once that the queue is full.
    flood = [send_probe(box, {"names": ["github"], "timeout": 20000}, source=f"127.0.0.{2 + i // 16}")
             for i in range(63)]
    answered = {}
    deadline = time.monotonic() + 60
    while len(answered) < 55 and time.monotonic() < deadline:
        ready = select.select([s for s in flood if s not in answered], [], [], 0.5)[0]
        for s in ready:
            answered[s] = read_reply(s)[:2]
    try:
        assert len(answered) == 55, f"{len(answered)} of the 63 were answered at once"
        busy = (503, {"message": QUEUE_FULL, "success": False})
        assert [reply for reply in answered.values() if reply != busy] == []
        waiting = [s for s in flood if s not in answered]
        assert not select.select(waiting, [], [], 0)[0], "a waiting run was answered"
        # The owner's status poll and a new host are served meanwhile, and a
        # probe of the owner's own hears the same clear refusal at once.
        assert box.http(9090, "GET", "/api/status").status == 200
        s = box.connect(9090, source="127.0.0.6", timeout=60.0)
        s.sendall(b"GET /api/settings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert (read_to_close(s, 60) or b"").startswith(b"HTTP/1.1 200 OK\r\n")
        s.close()
        r = box.http(9090, "POST", "/api/service-probe", body=b"{}", headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == busy
        # The owner's save goes through.
        switch_proxy_off(box)
    finally:
        for s in flood + [held]:
            s.close()


def test_a_waiting_run_is_checked_again_at_its_turn_and_a_dropped_one_never_answers(box, world, probing):
    held = hold_a_run(box, world)
    waiting = {}
    for name, body in [("plain", {"names": ["github"]}), ("node", {"proxy-name": "JP-01", "names": ["github"]}),
                       ("half-closed", {"names": ["discord"]})]:
        waiting[name] = send_probe(box, body)
        assert wait_until(lambda: daemon_has_read(box, waiting[name]), timeout=60, step=0.05)
    wrong = []
    try:
        # A client that closes its sending side while its run waits has gone:
        # the run is dropped, and the client hears nothing of it (long
        # before the held run's turn would end).
        gone = waiting.pop("half-closed")
        gone.shutdown(socket.SHUT_WR)
        heard = read_to_close(gone, 30)
        if heard != b"":
            wrong.append(("half-closed", heard and heard[:200]))
        # The owner switches the proxy off: at their turn the waiting runs
        # are refused as a new request would be.
        switch_proxy_off(box)
        for name, s in waiting.items():
            status, body, _ = read_reply(s)
            if (status, body) != (409, {"message": NOT_RUNNING, "success": False}):
                wrong.append((name, status, body))
    finally:
        for s in list(waiting.values()) + [held]:
            s.close()
    assert wrong == []
