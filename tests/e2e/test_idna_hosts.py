"""International host names in panel addresses and subscription lines: what
maps to a separator is refused instead of reaching another host, a name of
any length is refused at once with a short reason, and a line whose host
takes its ASCII form is fetched from that host."""
from test_panel_account import (PANEL_TOKEN, TOKEN, YAML, fetch, install_values, login,  # noqa: F401
                                panel, status)

REFUSED = "含有不能用于主机名的字符 U+FF20"


def test_a_fullwidth_at_sign_is_refused_at_login(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    r = login(box, api_url="https://panel-a.test＠other.test")
    assert (r.status, r.text) == (400, "面板地址无效: 主机名 \"panel-a.test＠other.test\" 无法转换为 ASCII 形式: "
                                  + REFUSED)
    assert world.requests() == []
    assert status(box)["logged_in"] is False


def test_a_long_host_name_is_refused_by_its_length(box, world, panel, zarn):
    install_values(box)
    zarn(token=TOKEN)
    name = "面" * 40000 + ".test"
    r = login(box, api_url=name)
    assert r.status == 400
    assert r.text == ("面板地址无效: 主机名 \"" + "面" * 199 + "…\" 无法转换为 ASCII 形式: "
                      f"长 {len(name.encode())} 字节，超过 1024 字节")
    assert world.requests() == []


def subscribe_url(host):
    return f"https://{host}/api/v1/client/subscribe?token={PANEL_TOKEN}"


def test_subscription_lines_are_checked_like_panel_addresses(box, world, panel, zarn):
    install_values(box)
    # other.test would serve a subscription: the line must never reach it.
    panel.set(lines={"other.test": YAML, "panel-a.test": YAML},
              subscribe=dict(panel.state["subscribe"], subscribe_url=subscribe_url("sub.test＠other.test")))
    d = zarn(token=TOKEN)
    assert login(box).status == 200
    r = fetch(box)
    assert (r.status, r.text) == (500, "全部订阅线路拉取均超时或失败")
    assert [q for q in world.requests() if q["path"] == "/api/v1/client/subscribe"] == []
    d.wait_for("订阅线路地址无效，不拉取: 主机名 \"sub.test＠other.test\" 无法转换为 ASCII 形式: " + REFUSED)

    # A line written in fullwidth letters is fetched from the host they spell.
    panel.set(lines={"sub.test": YAML},
              subscribe=dict(panel.state["subscribe"], subscribe_url=subscribe_url("ｓｕｂ．ｔｅｓｔ")))
    r = fetch(box)
    assert r.status == 200, r
    hosts = {q["host"] for q in world.requests() if q["path"] == "/api/v1/client/subscribe"}
    assert "sub.test" in hosts and hosts <= {"sub.test", "panel-a.test"}
