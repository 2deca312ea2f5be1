"""Turning the proxy on and off through the settings route: the core's
launch, its readiness, the takeover and the exact replies."""
import json
import os
import stat

import pytest

from core_helpers import (CONFIG, TOKEN, api, core_pids, dns_to_core, install_subscription,
                          post_settings, saved_settings, takeover_present)

STARTED = "代理服务已成功启动！代理核心已成功启动并就绪（"


@pytest.fixture
def daemon(box, world, fake_core, zarn):
    install_subscription(box)
    return zarn(config_dir=CONFIG, token=TOKEN)


def test_proxy_on_launches_the_core_detached_and_takes_over(box, fake_core, daemon):
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200, r.text
    body = r.json()
    assert list(body) == ["message", "success"] and body["success"] is True
    assert body["message"].startswith(STARTED + "Fake-IP（增强）模式）"), body

    start = fake_core.runs("start")[-1]
    argv = start["argv"]
    assert argv[:3] == ["-d", "/tmp/mihomo", "-f"] and len(argv) == 4
    temp = argv[3]
    assert os.path.dirname(temp) == "/dev/shm" and os.path.basename(temp).startswith(".rt_")
    assert int(os.path.basename(temp)[4:], 16) > 0
    assert start["ppid"] == 1 and start["uid"] == 0
    assert start["fds"] == [0, 1, 2], "the core inherits no descriptor"
    assert start["others"] == []
    assert stat.S_IMODE(os.stat(box.path(temp)).st_mode) == 0o600
    assert box.read_text("/run/zarn-helper-core.pid") == f"{start['pid']}\n"
    assert box.read_text("/run/zarn-helper-config.path") == temp
    assert takeover_present(box) and dns_to_core(box)

    # The controller is guarded by the secret kept in the config folder.
    secret = box.read_text(f"{CONFIG}/.controller_secret")
    assert len(secret) == 32 and int(secret, 16) >= 0
    assert f'secret: "{secret}"' in box.read_text(temp)
    calls = [(c["method"], c["path"]) for c in fake_core.api_log()]
    assert ("GET", "/version") in calls and calls[-1] == ("DELETE", "/connections")

    assert saved_settings(box)["proxy_enabled"] is True
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is True


def test_saved_selections_are_restored_after_the_start(box, fake_core, daemon):
    box.write_text(f"{CONFIG}/group_selections.json",
                   json.dumps({"Proxy": "jp-1", "Auto": "nowhere", "Gone": "x"}))
    assert post_settings(box, proxy_enabled=True).status == 200
    puts = [(c["path"], c["body"]) for c in fake_core.api_log() if c["method"] == "PUT"]
    assert ("/proxies/Proxy", '{"name":"jp-1"}') in puts
    assert ("/proxies/Gone", '{"name":"x"}') in puts, "unknown groups are tried anyway"
    assert not any(p == "/proxies/Auto" for p, _ in puts), "a member the group lacks is skipped"
    assert ("/proxies/GLOBAL", '{"name":"Proxy"}') in puts


@pytest.mark.parametrize("tun_mode, display", [
    ("tun", "Fake-IP（TUN）模式"),
    ("mixed", "Fake-IP（TUN-混合）模式"),
])
def test_tun_modes_wait_for_the_device(box, fake_core, daemon, tun_mode, display):
    r = post_settings(box, proxy_enabled=True, tun_mode=tun_mode)
    assert r.status == 200, r.text
    assert r.json()["message"].startswith(STARTED + display + "）")
    assert "utun" in box.run(["ip", "link", "show"]).stdout
    assert takeover_present(box)


@pytest.mark.parametrize("control", [
    {"start_delay": 2},
    {"answers": {"GET /version": [503, 503, 503]}},
])
def test_slow_cores_are_waited_for(box, fake_core, daemon, control):
    fake_core.control(**control)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert takeover_present(box)
    versions = [c for c in fake_core.api_log() if c["path"] == "/version"]
    if "answers" in control:
        assert len(versions) == 4


def test_a_core_that_dies_at_start_is_reported_with_its_fatal_line(box, fake_core, daemon):
    fake_core.control(fail="start")
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500
    body = r.json()
    assert list(body) == ["error", "message", "success"]
    assert body["error"] == "core_start_failed" and body["success"] is False
    assert body["message"].startswith("核心启动失败: ")
    assert 'level=fatal msg="simulated start failure"' in body["message"]
    assert api(box, "GET", "/api/settings").json()["proxy_enabled"] is False
    assert saved_settings(box)["proxy_enabled"] is False
    assert not takeover_present(box) and not dns_to_core(box)
    assert not box.exists("/run/zarn-helper-core.pid")


def test_an_old_fatal_line_is_never_quoted(box, fake_core, daemon):
    box.write_text("/var/log/mihomo.log", 'time="x" level=fatal msg="from last week"\n')
    # seen running, then gone without a word of its own before its port opened
    fake_core.control(fail="quiet", quiet_after=3)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500
    assert r.json()["message"] == "核心转发端口 7892 未能监听"


def test_core_at_core_path_is_installed_but_never_started(box, world, fake_core, zarn):
    install_subscription(box)
    box.write_text("/usr/local/bin/mihomo", box.read_text(fake_core.path), mode=0o755)
    box.run(["rm", fake_core.path], check=True)
    zarn(config_dir=CONFIG, token=TOKEN, core_path="/usr/local/bin/mihomo")
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500
    assert r.json()["message"] == \
        "核心未安装：请先在本插件内下载 Mihomo 核心（不使用 OpenClash 自带核心）"
    assert core_pids(box) == []


def test_proxy_off_undoes_the_takeover_before_the_core_stops(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    box.write_text("/tmp/mihomo/x", "")
    tail = box.spawn(["tail", "-f", "/tmp/mihomo/x"])
    r = post_settings(box, proxy_enabled=False)
    assert r.json() == {"message": "配置已保存。代理服务已安全关闭", "success": True}
    term = fake_core.runs("signal")[-1]
    assert term["signal"] == 15 and not term["include"] and not term["dns_to_core"]
    assert core_pids(box) == [] and not takeover_present(box)
    assert tail.poll() is None, "a process that only names the folder is left alone"


def test_a_core_that_ignores_sigterm_is_killed(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    fake_core.control(ignore_term=True)
    # The switch applies to the next run: restart so the running core has it.
    assert api(box, "POST", "/api/service/restart").status == 200
    r = post_settings(box, proxy_enabled=False)
    assert r.json()["message"] == "配置已保存。代理服务已安全关闭"
    assert core_pids(box) == []


def test_a_stop_waits_for_every_thread_of_the_core(box, fake_core, daemon):
    """A many-threaded core's first thread can be gone while another still
    holds its listeners: the stop ends only once they are closed, so the
    start right after it finds its LAN port free."""
    fake_core.control(exit_linger=3)
    assert post_settings(box, proxy_enabled=True).status == 200
    r = post_settings(box, proxy_enabled=False)
    assert r.json() == {"message": "配置已保存。代理服务已安全关闭", "success": True}
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert len(core_pids(box)) == 1


def test_routing_mode_alone_switches_live(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    pids = core_pids(box)
    r = post_settings(box, proxy_enabled=True, routing_mode="global")
    assert r.json() == {"message": "分流模式已动态切换为: 全局代理", "success": True}
    patch = [c for c in fake_core.api_log() if c["method"] == "PATCH"][-1]
    assert (patch["path"], patch["body"]) == ("/configs", '{"mode":"global"}')
    assert core_pids(box) == pids
    assert saved_settings(box)["routing_mode"] == "global"


def unwritable_settings_file(box):
    """helper_settings.json can no longer be replaced (a folder stands in its place)."""
    box.run(["rm", "-f", f"{CONFIG}/helper_settings.json"], check=True)
    box.run(["mkdir", f"{CONFIG}/helper_settings.json"], check=True)


def test_a_mode_switch_that_cannot_be_saved_is_undone(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, restarts = core_pids(box), box.calls().count("dnsmasq restart")
    unwritable_settings_file(box)
    r = post_settings(box, proxy_enabled=True, routing_mode="global")
    assert r.status == 500 and r.json()["success"] is False, r.text
    assert r.json()["message"].startswith("保存设置失败: "), r.text
    assert api(box, "GET", "/api/settings").json()["routing_mode"] == "rule"
    patches = [c["body"] for c in fake_core.api_log() if (c["method"], c["path"]) == ("PATCH", "/configs")]
    assert patches[-2:] == ['{"mode":"global"}', '{"mode":"rule"}'], "the core is back in the saved mode"
    assert core_pids(box) == pids and box.calls().count("dnsmasq restart") == restarts


def test_a_group_choice_whose_settings_cannot_be_saved_is_reported(box, fake_core, daemon):
    assert post_settings(box, proxy_enabled=True).status == 200
    before = api(box, "GET", "/api/settings").json()
    unwritable_settings_file(box)
    r = api(box, "POST", "/api/proxy-groups/select", {"group": "Proxy", "name": "jp-1"})
    assert r.status == 500 and r.json()["success"] is False, r.text
    assert r.json()["message"].startswith("保存设置失败: "), r.text
    after = api(box, "GET", "/api/settings").json()
    assert (after["node_select_mode"], after["selected_node"]) == \
        (before["node_select_mode"], before["selected_node"]), "the live record is the file's"


@pytest.mark.parametrize("first, then", [("direct", "rule"), ("direct", "global"),
                                         ("rule", "direct"), ("global", "rule")])
def test_a_live_mode_switch_points_dns_where_that_mode_wants_it(box, fake_core, daemon, first, then):
    """Direct mode keeps dnsmasq on the router's own servers; the other modes
    send names to the core (its fake IPs are what the domain rules match)."""
    assert post_settings(box, proxy_enabled=True, routing_mode=first).status == 200
    assert dns_to_core(box) == (first != "direct")
    pids, restarts = core_pids(box), box.calls().count("dnsmasq restart")
    r = post_settings(box, proxy_enabled=True, routing_mode=then)
    assert r.json()["message"].startswith("分流模式已动态切换为: "), r.text
    assert core_pids(box) == pids, "switched live, not restarted"
    assert dns_to_core(box) == (then != "direct")
    if then == "direct":
        servers = box.run(["uci", "-q", "get", "dhcp.@dnsmasq[0].server"]).stdout.split()
        assert servers == ["8.8.8.8"], "the user's own servers are back"
    if (first == "direct") == (then == "direct"):
        assert box.calls().count("dnsmasq restart") == restarts, "dnsmasq left alone"


def test_a_refused_mode_patch_falls_back_to_a_restart(box, fake_core, daemon):
    fake_core.control(answers={"PATCH /configs": [400]})
    assert post_settings(box, proxy_enabled=True).status == 200
    pids = core_pids(box)
    r = post_settings(box, proxy_enabled=True, routing_mode="direct")
    assert r.status == 200 and r.json()["message"].startswith(STARTED)
    assert core_pids(box) != pids and len(core_pids(box)) == 1


def test_settings_outcomes_without_a_core_start(box, fake_core, daemon):
    """The rows of the settings reply table that end before any start."""
    no_store = post_settings(box, proxy_enabled=False)
    assert no_store.json() == {"message": "配置已保存。未发现本助手托管的核心进程", "success": True}

    box.run(["rm", f"{CONFIG}/subscribe.enc", f"{CONFIG}/subscription.yaml"], check=True)
    r = post_settings(box, proxy_enabled=True, lan_port=7000)
    assert (r.status, r.json()) == (400, {"message": "生成配置失败: 未找到有效的订阅配置",
                                          "success": False})
    assert saved_settings(box)["lan_port"] == 7893, "nothing changed"

    bad = post_settings(box, prepend_rules=["DOMAIN,a.example,DIRECT", "x\ny: 1"])
    assert bad.status == 422
    assert bad.text.startswith("Failed to deserialize the JSON body into the target type: "
                               "prepend_rules[1]: ")

    box.run(["rm", "-f", f"{CONFIG}/helper_settings.json"], check=True)
    box.run(["mkdir", f"{CONFIG}/helper_settings.json"], check=True)
    r = post_settings(box, lan_port=7001)
    assert r.status == 500 and r.json()["message"].startswith("保存设置失败: ")
    assert api(box, "GET", "/api/settings").json()["lan_port"] == 7893


REFUSED = "设置未保存："


@pytest.mark.parametrize("changes, message", [
    ({"lan_port": 7892}, REFUSED + "局域网代理端口 7892 已被核心自身的监听占用（7891、7892、7895、"
                                   "1053、9097 均不可用）"),
    ({"prepend_rules": ["DOMAIN,a.example,DIRECT", "DOMAIN-SUFFIX,x.example,Nowhere"]},
     REFUSED + "前置规则第 2 条 \"DOMAIN-SUFFIX,x.example,Nowhere\" 核心无法加载：目标 Nowhere "
               "不是订阅中的节点或策略组，也不是 DIRECT、REJECT 等内置目标"),
    ({"prepend_rules": ["FOO,x,DIRECT"]},
     REFUSED + "前置规则第 1 条 \"FOO,x,DIRECT\" 核心无法加载：不支持的规则类型 FOO"),
    ({"append_rules": ["DOMAIN,x.example", "MATCH,Proxy"]},
     REFUSED + "后置规则第 1 条 \"DOMAIN,x.example\" 核心无法加载：规则格式无效（至少需要类型、内容和目标三项，"
               "MATCH 需要两项）"),
    ({"prepend_rules": ["RULE-SET,ads,REJECT"]},
     REFUSED + "前置规则第 1 条 \"RULE-SET,ads,REJECT\" 核心无法加载：规则集 ads 不存在（订阅中没有这个 "
               "rule-providers 条目）"),
], ids=["core port", "unknown target", "unknown type", "no target", "unknown rule set"])
def test_a_record_the_start_would_refuse_changes_nothing(box, fake_core, daemon, changes, message):
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, starts, saved = core_pids(box), len(fake_core.runs("start")), saved_settings(box)
    r = post_settings(box, proxy_enabled=True, **changes)
    assert (r.status, r.json()) == (422, {"message": message, "success": False})
    assert saved_settings(box) == saved
    assert api(box, "GET", "/api/settings").json() == saved
    assert core_pids(box) == pids and len(fake_core.runs("start")) == starts


def test_rules_naming_the_subscriptions_groups_are_taken(box, fake_core, daemon):
    r = post_settings(box, proxy_enabled=True, prepend_rules=["DOMAIN,a.example,Auto", "# off"],
                      append_rules=["MATCH,Proxy"], lan_port=7896)
    assert r.status == 200, r.text
    assert saved_settings(box)["lan_port"] == 7896


def test_core_missing_refuses_proxy_and_autostart(box, fake_core, daemon):
    box.run(["rm", fake_core.path], check=True)
    for changes in ({"proxy_enabled": True}, {"autostart": True}):
        r = post_settings(box, **changes)
        assert (r.status, r.json()) == (400, {
            "error": "core_missing", "success": False,
            "message": "尚未安装 Mihomo 核心，请先到「核心管理」下载安装后再开启代理或自启"})


def test_a_store_that_cannot_be_written_keeps_the_switch_on(box, fake_core, daemon):
    box.run(["rm", f"{CONFIG}/subscribe.enc"], check=True)
    box.run(["mkdir", f"{CONFIG}/subscribe.enc"], check=True)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500 and r.json()["message"].startswith("写入配置失败: ")
    assert saved_settings(box)["proxy_enabled"] is True
    assert core_pids(box) == []


def test_a_core_that_cannot_be_executed_is_reported(box, fake_core, daemon):
    os.chmod(box.path(fake_core.path), 0o644)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500 and r.json()["message"].startswith("启动核心失败: ")
    assert not box.exists("/run/zarn-helper-core.pid")
    assert not [n for n in os.listdir(box.path("/dev/shm")) if n.startswith(".rt_")]
    assert not takeover_present(box)


def test_an_unsafe_work_folder_is_moved_aside_and_dangling_links_replaced(box, fake_core,
                                                                          daemon):
    box.run(["mkdir", "-m", "0777", "/tmp/mihomo"], check=True)
    box.run(["chmod", "0777", "/tmp/mihomo"], check=True)
    box.write_text(f"{CONFIG}/Country.mmdb", "mmdb")
    assert post_settings(box, proxy_enabled=True).status == 200
    st = os.stat(box.path("/tmp/mihomo"))
    assert stat.S_IMODE(st.st_mode) & 0o022 == 0 and st.st_uid == 0
    assert [n for n in os.listdir(box.path("/tmp")) if n.startswith("mihomo.moved-")]
    assert os.readlink(box.path("/tmp/mihomo/Country.mmdb")) == f"{CONFIG}/Country.mmdb"

    post_settings(box, proxy_enabled=False)
    os.remove(box.path("/tmp/mihomo/Country.mmdb"))
    os.symlink("/nonexistent/Country.mmdb", box.path("/tmp/mihomo/Country.mmdb"))
    assert post_settings(box, proxy_enabled=True).status == 200
    assert os.readlink(box.path("/tmp/mihomo/Country.mmdb")) == f"{CONFIG}/Country.mmdb"


def test_a_core_without_its_redirect_port_is_stopped_again(box, fake_core, daemon):
    fake_core.control(redir=False)
    r = post_settings(box, proxy_enabled=True)
    assert r.status == 500
    assert r.json()["message"] == "核心转发端口 7892 未能监听"
    assert core_pids(box) == [] and not takeover_present(box) and not dns_to_core(box)
    assert saved_settings(box)["proxy_enabled"] is False
