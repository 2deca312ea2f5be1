"""System metrics: GET /api/metrics with and without the core."""
import json
import re
import time

from test_service_probe import CONFIG, start_core

KEYS = ["cpu_percent", "cpu_cores", "mem_used_mb", "mem_total_mb", "mem_percent", "net_up_speed",
        "net_down_speed", "net_up_speed_fmt", "net_down_speed_fmt", "net_total_tx", "net_total_rx",
        "net_total_tx_fmt", "net_total_rx_fmt"]


def metrics(box):
    r = box.http(9090, "GET", "/api/metrics")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    return r


def mem_total_mb(box):
    text = box.run(["cat", "/proc/meminfo"], check=True).stdout
    return int(re.search(r"^MemTotal:\s+(\d+) kB", text, re.M).group(1)) // 1024


def test_without_a_core_everything_is_zero_but_total_memory(box, zarn):
    zarn(token="none")
    r = metrics(box)
    m = r.json()
    assert list(m) == KEYS
    assert m["cpu_percent"] == 0 and m["mem_used_mb"] == 0 and m["net_total_rx"] == 0
    assert m["net_total_rx_fmt"] == "0 B" and m["net_down_speed_fmt"] == "0 B/s"
    assert m["mem_total_mb"] == mem_total_mb(box) > 0
    assert m["cpu_cores"] >= 1
    # Floats keep a decimal point.
    assert '"cpu_percent":0.0,' in r.text and '"mem_percent":0.0,' in r.text


def test_traffic_through_the_core_shows_in_totals_and_speed(box, world, fake_core, zarn):
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    start_core(box)
    zarn(config_dir=CONFIG, token="none")
    first = metrics(box)
    assert '"cpu_percent":0.0,' in first.text
    assert first.json()["net_down_speed"] == 0
    box.run(["curl", "-sS", "-o", "/dev/null", "-x", "http://127.0.0.1:7890",
             "http://lab.zarn.test/bytes/5242880"], check=True)
    time.sleep(2.6)
    m = metrics(box).json()
    assert m["net_total_rx"] >= 5 << 20
    assert m["net_down_speed"] > 0
    assert m["mem_used_mb"] > 0
    assert m["net_total_rx_fmt"].endswith(" MB")
    # One decimal, never a long float.
    assert re.fullmatch(r"\d+\.\d", repr(m["cpu_percent"])) or m["cpu_percent"] == int(m["cpu_percent"])


def test_a_slow_controller_costs_at_most_its_time_out(box, world, fake_core, zarn):
    # /connections answers after 30 s, far past the controller client's 2 s.
    fake_core.control(connections_delay_ms=30000, connections_extra=500)
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps({"autostart": True, "proxy_enabled": True}))
    start_core(box)
    zarn(config_dir=CONFIG, token="none")
    box.run(["curl", "-sS", "-o", "/dev/null", "-x", "http://127.0.0.1:7890",
             "http://lab.zarn.test/bytes/100000"], check=True)
    started = time.time()
    m = metrics(box).json()
    assert time.time() - started < 15
    assert m["mem_used_mb"] > 0
    assert m["net_total_rx"] == 0  # no controller answer, no TUN interface
