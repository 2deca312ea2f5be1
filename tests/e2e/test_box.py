"""The box itself: isolation from the host and the OpenWrt stand-ins."""
import os
import subprocess

import pytest


def sh(box, script, **kw):
    return box.run(["sh", "-c", script], **kw)


def test_firewall_routing_and_router_files_stay_in_the_box(box):
    r = sh(box, "nft add table inet zarn_probe && ip rule add fwmark 0x1ed table 493 "
                "&& echo 1 > /proc/sys/net/ipv4/ip_forward && touch /etc/config/zarn_probe "
                "&& nft list tables && ip rule && cat /proc/sys/net/ipv4/ip_forward")
    assert r.returncode == 0, r.stderr
    assert "zarn_probe" in r.stdout and "fwmark 0x1ed" in r.stdout and r.stdout.endswith("1\n")

    assert "zarn_probe" not in subprocess.run(["nft", "list", "tables"], capture_output=True,
                                              text=True).stdout
    assert "0x1ed" not in subprocess.run(["ip", "rule"], capture_output=True, text=True).stdout
    assert not os.path.exists("/etc/config/zarn_probe")
    assert box.exists("/etc/config/zarn_probe")


@pytest.mark.parametrize("script", [
    "touch /opt/zarn_probe",                     # outside the router paths: read-only
    "echo 1 > /proc/sys/vm/overcommit_memory",   # kernel-wide setting
])
def test_writes_that_would_reach_the_host_fail(box, script):
    r = sh(box, script)
    assert r.returncode != 0
    assert "Read-only file system" in r.stderr


def test_closing_the_box_ends_its_processes(make_box):
    b = make_box()
    sleeper = b.spawn(["sleep", "1000"])
    inner = b.inner_pid(sleeper)
    b.close()
    assert sleeper.wait(timeout=10) != 0
    assert not os.path.exists(f"/proc/{inner}")


def test_stand_ins_that_would_act_on_the_host_only_record(box):
    r = sh(box, "modprobe nft_tproxy && mknod /dev/net/tun c 10 200")
    assert r.returncode == 0
    assert box.calls() == ["modprobe nft_tproxy", "mknod /dev/net/tun c 10 200"]


@pytest.mark.parametrize("fw4", [False, True])
def test_fw4_is_present_only_when_asked_for(make_box, fw4):
    assert make_box(fw4=fw4).run(["test", "-x", "/sbin/fw4"]).returncode == (0 if fw4 else 1)


def test_init_scripts_record_calls_and_follow_rc_d_links(box):
    script = ("/etc/init.d/dnsmasq enabled; echo $?; /etc/init.d/dnsmasq enable; "
              "/etc/init.d/dnsmasq enabled; echo $?; ls /etc/rc.d; /etc/init.d/dnsmasq restart; "
              "/etc/init.d/dnsmasq disable; /etc/init.d/dnsmasq enabled; echo $?")
    r = sh(box, script)
    assert r.stdout.split() == ["1", "0", "K10dnsmasq", "S19dnsmasq", "1"]
    assert box.calls() == ["dnsmasq enabled", "dnsmasq enable", "dnsmasq enabled",
                           "dnsmasq restart", "dnsmasq disable", "dnsmasq enabled"]


def test_init_action_can_be_made_to_fail(box):
    box.fail_action("nginx", "reload")
    assert box.run(["/etc/init.d/nginx", "reload"]).returncode == 1
    assert box.run(["/etc/init.d/nginx", "restart"]).returncode == 0
