"""The fake internet and the fake Mihomo core answer like the real services."""
import json
import time

import pytest

from fakes import mihomo_check

CURL = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"]

CORE_CONFIG = """\
mixed-port: 7893
port: 7890
socks-port: 7891
redir-port: 7892
tproxy-port: 7895
external-controller: 127.0.0.1:9097
secret: s3cret
dns:
  enable: true
  listen: 0.0.0.0:1053
proxies:
  - {name: hk-1, type: ss, server: hk.example, port: 8388, cipher: aes-128-gcm, password: x, udp: true}
  - {name: jp-1, type: vmess, server: jp.example, port: 443, uuid: 0, alterId: 0, cipher: auto}
proxy-groups:
  - {name: Proxy, type: select, proxies: [hk-1, jp-1, DIRECT]}
  - {name: Auto, type: url-test, proxies: [hk-1, jp-1], url: "https://www.gstatic.com/generate_204"}
rules:
  - MATCH,Proxy
"""


@pytest.mark.parametrize("url, status", [
    ("https://www.gstatic.com/generate_204", "204"),
    ("http://cp.cloudflare.com/generate_204", "204"),
    ("https://www.gstatic.com/nope", "404"),
])
def test_fake_internet_routes_by_host_over_http_and_tls(box, world, url, status):
    r = box.run(CURL + [url])
    assert (r.returncode, r.stdout) == (0, status), r.stderr
    last = world.requests()[-1]
    assert (last["host"], last["tls"]) == (url.split("/")[2], url.startswith("https"))


def test_unknown_host_names_do_not_resolve(box, world):
    assert box.run(CURL + ["https://example.org/"]).returncode == 6  # resolve failure


def test_overrides_replace_an_answer(box, world):
    world.override([{"host": "www.gstatic.com", "path": "/generate_204", "status": 503}])
    assert box.run(CURL + ["https://www.gstatic.com/generate_204"]).stdout == "503"


@pytest.fixture
def core(box, fake_core, world):
    box.write_text("/etc/mihomo/config.yaml", CORE_CONFIG)
    proc = box.spawn([fake_core.path, "-d", "/etc/mihomo", "-f", "/etc/mihomo/config.yaml"])
    for _ in range(200):
        if "RESTful API listening" in (line := proc.stdout.readline().decode()):
            break
        assert line, proc.stderr.read()
    return fake_core


def api(box, method, path, body=None, secret="s3cret"):
    headers = {"Authorization": f"Bearer {secret}"} if secret else {}
    return box.http(9097, method, path, headers=headers, body=body)


def test_core_version(box, fake_core):
    r = box.run([fake_core.path, "-v"])
    assert r.stdout.splitlines()[0] == "Mihomo Meta v1.19.0 linux mipsle with go1.22"


def test_core_controller_builds_proxies_from_config(box, core):
    assert api(box, "GET", "/version", secret="").status == 401
    assert api(box, "GET", "/version").json() == {"meta": True, "version": "v1.19.0"}
    proxies = api(box, "GET", "/proxies").json()["proxies"]
    assert proxies["Proxy"]["type"] == "Selector"
    assert (proxies["Proxy"]["all"], proxies["Proxy"]["now"]) == (["hk-1", "jp-1", "DIRECT"], "hk-1")
    assert (proxies["Auto"]["type"], proxies["hk-1"]["type"], proxies["jp-1"]["type"]) == \
        ("URLTest", "Shadowsocks", "Vmess")
    assert api(box, "GET", "/proxies/jp-1").json()["name"] == "jp-1"
    assert api(box, "GET", "/proxies/none").status == 404


@pytest.mark.parametrize("group, choice, status, now", [
    ("Proxy", "jp-1", 204, "jp-1"),
    ("Proxy", "tw-9", 400, "hk-1"),
    ("Auto", "jp-1", 400, "hk-1"),
])
def test_core_selection(box, core, group, choice, status, now):
    assert api(box, "PUT", f"/proxies/{group}", {"name": choice}).status == status
    assert api(box, "GET", f"/proxies/{group}").json()["now"] == now
    assert core.api_log()[-2]["body"] == json.dumps({"name": choice})


def test_core_delay_follows_control_file(box, core):
    core.control(delays={"hk-1": 123, "jp-1": "timeout"})
    q = "?timeout=5000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"
    assert api(box, "GET", "/proxies/hk-1/delay" + q).json() == {"delay": 123}
    assert api(box, "GET", "/proxies/Proxy/delay" + q).json() == {"delay": 123}
    assert api(box, "GET", "/proxies/jp-1/delay" + q).status == 504
    assert api(box, "GET", "/proxies/hk-1").json()["history"][-1]["delay"] == 123


@pytest.mark.parametrize("port", [7890, 7893])
def test_core_http_proxy_reaches_the_fake_internet(box, core, port):
    for url in ("https://www.gstatic.com/generate_204", "http://www.gstatic.com/generate_204"):
        r = box.run(CURL + ["-x", f"http://127.0.0.1:{port}", url])
        assert (r.returncode, r.stdout) == (0, "204"), r.stderr


def test_core_socks_and_dns_listeners(box, core):
    r = box.run(CURL + ["--socks5-hostname", "127.0.0.1:7891", "https://www.gstatic.com/generate_204"])
    assert r.stdout == "204", r.stderr
    r = box.run(["/usr/bin/python3", "-c", (
        "import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(5);"
        "q=b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00'+"
        "b'\\x03www\\x07gstatic\\x03com\\x00\\x00\\x01\\x00\\x01';"
        "s.sendto(q,('127.0.0.1',1053));a=s.recv(512);print(socket.inet_ntoa(a[-4:]))")])
    assert r.stdout == "127.0.0.1\n", r.stderr


def test_core_connections_and_one_shot_streams(box, core):
    assert api(box, "GET", "/connections").json()["connections"] == []
    assert api(box, "DELETE", "/connections").status == 204
    assert set(api(box, "GET", "/traffic").json()) == {"up", "down"}
    # /memory streams like the real core: the first line says 0, the next
    # one a second later the real figure, and it never ends.
    s = box.connect(9097)
    s.sendall(b"GET /memory HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n")
    got = b""
    while got.count(b"inuse") < 2:
        got += s.recv(4096)
    s.close()
    lines = [json.loads(l) for l in got.split(b"\r\n") if l.startswith(b"{")]
    assert lines[0]["inuse"] == 0 and lines[1]["inuse"] > 0
    assert api(box, "PATCH", "/configs", {"mode": "global"}).status == 204
    assert api(box, "GET", "/configs").json()["mode"] == "global"


@pytest.mark.parametrize("control, status, message", [
    ({"fail": "start"}, 1, "simulated start failure"),
    ({"fail": "config"}, 1, "Parse config error"),
    ({"crash_after": 0.2}, 2, "panic: simulated crash"),
])
def test_core_fails_on_demand(box, fake_core, control, status, message):
    box.write_text("/etc/mihomo/config.yaml", "mixed-port: 7893\n")
    fake_core.control(**control)
    r = box.run([fake_core.path, "-d", "/etc/mihomo"], timeout=30)
    assert r.returncode == status
    assert message in r.stdout + r.stderr


@pytest.mark.parametrize("control, lives", [({"fail": "quiet"}, 0), ({"fail": "quiet", "quiet_after": 2}, 2)])
def test_a_quiet_core_ends_without_a_word_after_the_time_it_was_given(box, fake_core, control, lives):
    box.write_text("/etc/mihomo/config.yaml", "mixed-port: 7893\nredir-port: 7892\n")
    fake_core.control(**control)
    began = time.monotonic()
    r = box.run([fake_core.path, "-d", "/etc/mihomo"], timeout=30)
    assert time.monotonic() - began >= lives
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_a_held_core_opens_its_redirect_port_and_controller_once_let_go(box, fake_core, world):
    box.write_text("/etc/mihomo/config.yaml", CORE_CONFIG)
    fake_core.control(start_hold=120)
    proc = box.spawn([fake_core.path, "-d", "/etc/mihomo", "-f", "/etc/mihomo/config.yaml"])
    seen = []
    while not any("Mixed proxy listening" in x for x in seen):
        seen.append(proc.stdout.readline().decode())
        assert seen[-1], proc.stderr.read()
    with pytest.raises(ConnectionRefusedError):
        box.connect(7892).close()
    fake_core.control()
    while "RESTful API listening" not in seen[-1]:
        seen.append(proc.stdout.readline().decode())
        assert seen[-1], proc.stderr.read()
    assert any("redir-port listening" in x for x in seen)
    box.connect(7892).close()
    assert api(box, "GET", "/version").status == 200


def test_core_config_check(box, fake_core):
    box.write_text("/etc/mihomo/good.yaml", CORE_CONFIG)
    box.write_text("/etc/mihomo/bad.yaml", "proxies: [unclosed\n")
    assert box.run([fake_core.path, "-t", "-d", "/etc/mihomo", "-f", "/etc/mihomo/good.yaml"]
                   ).returncode == 0
    assert box.run([fake_core.path, "-t", "-d", "/etc/mihomo", "-f", "/etc/mihomo/bad.yaml"]
                   ).returncode == 1


@pytest.mark.parametrize("value, loads", [
    ("0", True), ("~", True), ("7893", True), ("'7893'", False), ("true", False), ("[7893]", False),
])
def test_core_reads_listener_ports_as_numbers(box, fake_core, value, loads):
    """As the core's reader: a port is a number, null and 0 meaning none."""
    box.write_text("/etc/mihomo/ports.yaml", f"port: 7890\nmixed-port: {value}\n")
    r = box.run([fake_core.path, "-t", "-d", "/etc/mihomo", "-f", "/etc/mihomo/ports.yaml"])
    assert (r.returncode == 0) == loads, r.stdout + r.stderr


@pytest.mark.parametrize("rule, error", [
    # A condition's type is taken as written; a rule's own is trimmed and
    # upper-cased.
    ("AND,((domain,a.example),(NETWORK,udp)),REJECT", "unsupported rule type: domain"),
    ("AND,(( DOMAIN,a.example),(NETWORK,udp)),REJECT", "unsupported rule type:  DOMAIN"),
    ("OR,((dst-port,443),(NETWORK,udp)),REJECT", "unsupported rule type: dst-port"),
    ("SUB-RULE,(network,tcp),s1", "unsupported rule type: network"),
    ("NOT,((NETWORK)),DIRECT", "[NETWORK] format is error"),
    ("AND,((match,x)),DIRECT", "unsupported rule type: match"),
    ("and,((DOMAIN,a.example),(NETWORK , udp)),REJECT", None),
    ("sub-rule,(NETWORK,tcp),s1", None),
    # An empty payload: refused only where the payload must read.
    ("DOMAIN-SUFFIX,,DIRECT", None),
    ("AND,((DOMAIN,),(NETWORK,udp)),REJECT", None),
    ("IP-CIDR,,DIRECT", "payloadRule error"),
    ("NETWORK,,DIRECT", "unsupported network type, only TCP/UDP"),
])
def test_core_rule_parser_reads_conditions_as_written(rule, error):
    """The stand-in core's rule reading, without a box."""
    text = CORE_CONFIG.replace("rules:\n", f"sub-rules:\n  s1:\n    - MATCH,DIRECT\nrules:\n  - {rule}\n")
    want = None if error is None else f"rules[0] [{rule}] error: {error}"
    assert mihomo_check.check_text(text) == want
