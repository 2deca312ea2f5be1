"""Custom rules whose payload the core's rule parser refuses (an address
prefix, a port, DSCP or UID range, a network type, a logic rule's
conditions, whose type the core takes as written; an empty payload alone
is no refusal): a record that would start the core with one is refused with 422 naming the rule, before anything is saved or stopped; the
look-alikes the core loads start it. A refused rule already in the saved
settings (saved by an older version) is left out by every start that runs
without a request to refuse (boot restore, import, subscription fetch, the
watchdog, the restart route), one WARN line each, and the core loads."""
import json

from core_helpers import (CONFIG, SUBSCRIPTION, TOKEN, api, core_pids, install_subscription,
                          post_settings, saved_settings, settings, wait_until)
from fakes import mihomo_check
from fakes.mihomo_check import load_yaml
from fakes.panel import PanelControl
from test_panel_account import install_values, signed_in_state

REFUSED = "设置未保存："
STARTED = "代理服务已成功启动！"
GOOD = "DOMAIN,a.example,DIRECT"
PREFIX_HINT = "无效（应写作 IP/前缀长度，如 192.168.1.0/24 或 2001:db8::/32）"
PORT_HINT = "无效（应为端口号或范围，如 443 或 8000-9000，多个用 / 分隔，最多 28 段）"

# (rule, what the 422 says after "核心无法加载：")
REFUSED_RULES = [
    ("IP-CIDR,999.1.1.1/33,DIRECT", "地址段 999.1.1.1/33 " + PREFIX_HINT),
    ("IP-CIDR6,2001:db8::1,DIRECT", "地址段 2001:db8::1 " + PREFIX_HINT),
    ("SRC-IP-CIDR,10.0.0.0/08,DIRECT", "地址段 10.0.0.0/08 " + PREFIX_HINT),
    ("IP-SUFFIX,8.8.8.08/24,DIRECT", "地址段 8.8.8.08/24 " + PREFIX_HINT),
    ("DST-PORT,8000-9000-10000,DIRECT", "端口 8000-9000-10000 " + PORT_HINT),
    ("SRC-PORT,*,DIRECT", "端口 * " + PORT_HINT),
    ("IN-PORT,http,DIRECT", "端口 http " + PORT_HINT),
    ("DSCP,64,DIRECT", "DSCP 值 64 无效（应为 0-63 的数字或范围，如 46 或 10-20，多个用 / 分隔，最多 28 段）"),
    ("UID,root,DIRECT", "UID root 无效（应为数字或范围，如 1000 或 1000-2000，多个用 / 分隔，最多 28 段）"),
    ("NETWORK,icmp,DIRECT", "NETWORK 规则的内容只能是 tcp 或 udp，不能是 icmp"),
    ("AND,((NETWORK,udp),(DST-PORT,quic)),REJECT", "端口 quic " + PORT_HINT),
    ("OR,((NETWORK,tcp),(IP-CIDR,10.0.0.0/33)),REJECT", "地址段 10.0.0.0/33 " + PREFIX_HINT),
    ("NOT,((NETWORK,udp),(DST-PORT,443)),REJECT", "NOT 规则必须且只能有一个条件"),
    ("AND,((NETWORK,udp),(MATCH,DIRECT)),REJECT", "逻辑规则的条件中不能使用 MATCH 规则"),
    ("AND,((NETWORK,udp),(DST-PORT,443),REJECT", "逻辑规则的条件格式无效"),
]

# Forms the core loads, some of them close to the refused ones.
LOOK_ALIKES = [
    "IP-CIDR,1.1.1.0/24,DIRECT,no-resolve",
    "IP-CIDR6,2001:db8::/32,DIRECT",
    "IP-CIDR6,::ffff:10.0.0.0/104,DIRECT",
    "SRC-IP-CIDR,10.0.0.0/8,DIRECT",
    "IP-SUFFIX,8.8.8.8/24,DIRECT",
    "DST-PORT,8000-9000/443,DIRECT",
    "SRC-PORT,[1024]-[2048],DIRECT",
    "IN-PORT,70000,DIRECT",
    "DSCP,0-63,DIRECT",
    "UID,1000-2000,DIRECT",
    "NETWORK,UDP,DIRECT",
    "DOMAIN,999.1.1.1/33,DIRECT",
    "AND,(NETWORK,udp),(DST-PORT,443),REJECT",
    "NOT,((DST-PORT,22)),DIRECT",
    "DOMAIN-SUFFIX,,DIRECT",
]


def running_config(box):
    return box.read_text(box.read_text("/run/zarn-helper-config.path"))


def running_rules(box):
    text = running_config(box)
    assert mihomo_check.check_text(text) is None, text
    return load_yaml(text)["rules"]


def start_saved(box, zarn, record):
    """The daemon started on the saved settings RECORD."""
    box.write_text(f"{CONFIG}/helper_settings.json", json.dumps(record))
    return zarn(config_dir=CONFIG, token=TOKEN)


def warned(daemon, rule):
    """The lines of the starts that left RULE out."""
    return [line for line in daemon.lines if "未写入核心配置" in line and json.dumps(rule) in line]


def test_a_start_with_a_payload_the_core_refuses_is_refused_and_look_alikes_start(
        box, world, fake_core, zarn):
    install_subscription(box)
    zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, starts, saved = core_pids(box), len(fake_core.runs("start")), saved_settings(box)

    for rule, why in REFUSED_RULES:
        r = post_settings(box, proxy_enabled=True, prepend_rules=[GOOD, rule])
        assert (r.status, r.json()) == (422, {
            "message": f"{REFUSED}前置规则第 2 条 {json.dumps(rule)} 核心无法加载：{why}",
            "success": False}), rule
    r = post_settings(box, proxy_enabled=True, append_rules=["DSCP,64,DIRECT", "MATCH,Proxy"])
    assert r.status == 422
    assert r.json()["message"].startswith(REFUSED + "后置规则第 1 条 \"DSCP,64,DIRECT\" 核心无法加载：")
    assert saved_settings(box) == saved
    assert core_pids(box) == pids and len(fake_core.runs("start")) == starts

    # A record with the proxy off is saved whatever its rules.
    rules = [rule for rule, _ in REFUSED_RULES]
    r = post_settings(box, proxy_enabled=False, prepend_rules=rules)
    assert r.status == 200 and saved_settings(box)["prepend_rules"] == rules

    r = post_settings(box, proxy_enabled=True, prepend_rules=LOOK_ALIKES)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert running_rules(box)[2:2 + len(LOOK_ALIKES)] == LOOK_ALIKES
    assert len(core_pids(box)) == 1


BAD = "IP-CIDR,999.1.1.1/33,DIRECT"
BAD_APPEND = "AND,((NETWORK,udp),(DSCP,64)),REJECT"


def test_a_saved_rule_the_core_refuses_is_left_out_of_every_start(box, world, fake_core, zarn):
    """Saved with the proxy on by a version whose check let it through: boot
    restore, an import, a subscription fetch, the watchdog and the restart
    route each leave it out with one WARN, and the core runs."""
    install_subscription(box)
    install_values(box)
    panel = PanelControl(box).set(**signed_in_state())
    record = settings(proxy_enabled=True, autostart=True, prepend_rules=[GOOD, BAD],
                      append_rules=["DOMAIN-SUFFIX,cn,DIRECT", BAD_APPEND, "MATCH,Proxy"])
    d = start_saved(box, zarn, record)

    def started_without_them(count):
        rules = running_rules(box)
        assert GOOD in rules and BAD not in rules and BAD_APPEND not in rules, rules
        assert rules[-2:] == ["DOMAIN-SUFFIX,cn,DIRECT", "MATCH,Proxy"], rules
        assert len(core_pids(box)) == 1
        assert wait_until(lambda: len(warned(d, BAD)) == count
                          and len(warned(d, BAD_APPEND)) == count)
        line = warned(d, BAD)[-1]
        assert "WARN" in line and "前置规则" in line and "地址段 999.1.1.1/33 无效" in line, line
        line = warned(d, BAD_APPEND)[-1]
        assert "后置规则" in line and "DSCP 值 64 无效" in line, line

    d.wait_for("开机恢复：代理已自动拉起。", timeout=180)
    started_without_them(1)

    nodes = [{"name": "JP", "type": "ss", "server": "jp.example", "port": 8388,
              "cipher": "aes-128-gcm", "password": "x"}]
    r = api(box, "POST", "/api/nodes", json.dumps(nodes).encode())
    assert (r.status, r.json()) == (200, {"message": "节点配置已保存成功！", "success": True})
    started_without_them(2)

    r = api(box, "POST", "/api/auth/login",
            {"email": "me@x.test", "password": "p", "api_url": "panel-a.test"})
    assert r.status == 200, r.text
    sub = ("proxies:\n  - {name: HK, type: ss, server: hk.example, port: 8388, "
           "cipher: aes-128-gcm, password: x}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: [HK, DIRECT]}\n"
           "rules:\n  - MATCH,Proxy\n")
    panel.set(lines={"panel-a.test": sub, "sub.test": sub})
    r = api(box, "POST", "/api/subscribe/fetch", b"")
    assert r.status == 200, r.text
    started_without_them(3)

    pids = core_pids(box)
    box.run(["kill", "-9", *map(str, pids)], check=True)
    d.wait_for("核心已自动恢复：", timeout=180)
    assert core_pids(box) != pids
    started_without_them(4)

    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True, r.text
    started_without_them(5)

    # The settings keep both rules; a record that would start the core with
    # them is refused, and the core runs on.
    assert saved_settings(box)["prepend_rules"] == [GOOD, BAD]
    pids = core_pids(box)
    r = api(box, "POST", "/api/settings", record)
    assert (r.status, r.json()["message"]) == (422, f"{REFUSED}前置规则第 2 条 \"{BAD}\" 核心无法加载："
                                                    "地址段 999.1.1.1/33 " + PREFIX_HINT)
    assert core_pids(box) == pids


AS_WRITTEN = "无效：条件中的类型须原样写作大写、不带空格，应写作 "
# Inside a logic rule or a SUB-RULE the core takes a condition's type as
# written: (rule, what the 422 says after "核心无法加载：").
CONDITION_TYPES = [
    ("AND,((domain,a.example),(NETWORK,udp)),REJECT", f'逻辑规则的条件类型 "domain" {AS_WRITTEN}DOMAIN'),
    ("AND,(( DOMAIN,a.example),(NETWORK,udp)),REJECT", f'逻辑规则的条件类型 " DOMAIN" {AS_WRITTEN}DOMAIN'),
    ("OR,((dst-port,443),(NETWORK,udp)),REJECT", f'逻辑规则的条件类型 "dst-port" {AS_WRITTEN}DST-PORT'),
    ("SUB-RULE,(network,tcp),s1", f'逻辑规则的条件类型 "network" {AS_WRITTEN}NETWORK'),
]
# What the core loads beside them: a rule's own type in any case, spaces
# the split at commas takes away, an empty payload.
CONDITION_LOOK_ALIKES = [
    "and,((DOMAIN,a.example),(NETWORK,udp)),REJECT",
    "OR,((DST-PORT, 443),(NETWORK ,udp)),REJECT",
    "sub-rule,(NETWORK,tcp),s1",
    "DOMAIN-SUFFIX,,DIRECT",
]
SUB_RULES = "sub-rules:\n  s1:\n    - MATCH,DIRECT\n"


def with_sub_rules(box):
    install_subscription(box)
    box.write_text(f"{CONFIG}/subscription.yaml", SUBSCRIPTION + SUB_RULES)


def test_a_condition_type_the_core_does_not_know_as_written_is_refused(
        box, world, fake_core, zarn):
    with_sub_rules(box)
    zarn(config_dir=CONFIG, token=TOKEN)
    assert post_settings(box, proxy_enabled=True).status == 200
    pids, saved = core_pids(box), saved_settings(box)
    for rule, why in CONDITION_TYPES:
        r = post_settings(box, proxy_enabled=True, append_rules=[GOOD, rule, "MATCH,Proxy"])
        assert (r.status, r.json()) == (422, {
            "message": f"{REFUSED}后置规则第 2 条 {json.dumps(rule)} 核心无法加载：{why}",
            "success": False}), rule
    assert saved_settings(box) == saved and core_pids(box) == pids

    r = post_settings(box, proxy_enabled=True, prepend_rules=CONDITION_LOOK_ALIKES)
    assert r.status == 200 and r.json()["message"].startswith(STARTED), r.text
    assert running_rules(box)[2:2 + len(CONDITION_LOOK_ALIKES)] == CONDITION_LOOK_ALIKES


def test_a_saved_condition_type_the_core_does_not_know_is_left_out(box, world, fake_core, zarn):
    """Boot restore and the restart route leave each one out with one WARN;
    the look-alikes stay in and the core runs."""
    with_sub_rules(box)
    refused = [rule for rule, _ in CONDITION_TYPES]
    record = settings(proxy_enabled=True, autostart=True,
                      prepend_rules=[GOOD, *refused, *CONDITION_LOOK_ALIKES])
    d = start_saved(box, zarn, record)

    def started_without_them(count):
        rules = running_rules(box)
        assert rules[2:3 + len(CONDITION_LOOK_ALIKES)] == [GOOD, *CONDITION_LOOK_ALIKES], rules
        assert len(core_pids(box)) == 1
        assert wait_until(lambda: all(len(warned(d, rule)) == count for rule in refused))
        for rule, why in CONDITION_TYPES:
            assert "WARN" in warned(d, rule)[-1] and why in warned(d, rule)[-1], warned(d, rule)
        assert not any(warned(d, rule) for rule in CONDITION_LOOK_ALIKES)

    d.wait_for("开机恢复：代理已自动拉起。", timeout=180)
    started_without_them(1)

    r = api(box, "POST", "/api/service/restart")
    assert r.status == 200 and r.json()["success"] is True, r.text
    started_without_them(2)
    assert saved_settings(box)["prepend_rules"] == record["prepend_rules"]
