"""The uci stand-in behaves like OpenWrt's on the cases the daemon relies on."""
import os
import re

import pytest

NETWORK = """\
# written by hand, as on a router
config interface 'lan'
\toption proto static
\toption ipaddr "192.168.1.1"
\tlist dns '1.1.1.1'
\tlist dns '8.8.8.8'

config route
\toption target '10.0.0.0'

config route
\toption target 10.1.0.0   # trailing comment

config rule 'r1'
\toption note 'it'\\''s'
"""


@pytest.fixture
def router(box):
    box.write_text("/etc/config/network", NETWORK)
    return box


def uci(box, *args, input=None):
    return box.run(["uci", *args], input=input)


@pytest.mark.parametrize("args, status, out, err", [
    (["get", "network.lan.proto"], 0, "static\n", ""),
    (["get", "network.lan"], 0, "interface\n", ""),
    (["get", "network.lan.dns"], 0, "1.1.1.1 8.8.8.8\n", ""),
    (["get", "network.@route[1].target"], 0, "10.1.0.0\n", ""),
    (["get", "network.@route[-1].target"], 0, "10.1.0.0\n", ""),
    (["get", "network.r1.note"], 0, "it's\n", ""),
    (["get", "network.lan.missing"], 1, "", "uci: Entry not found\n"),
    (["-q", "get", "network.lan.missing"], 1, "", ""),
    (["get", "network.@route[2].target"], 1, "", "uci: Entry not found\n"),
    (["get", "nosuchpkg.a.b"], 1, "", "uci: Entry not found\n"),
    (["set", "nosuchpkg.a=b"], 1, "", "uci: Entry not found\n"),
    (["set", "network.nosuch.opt=1"], 1, "", "uci: Entry not found\n"),
    (["show", "network.lan"], 0, "network.lan=interface\nnetwork.lan.proto='static'\n"
     "network.lan.ipaddr='192.168.1.1'\nnetwork.lan.dns='1.1.1.1' '8.8.8.8'\n", ""),
    (["show", "network.@route[0]"], 0,
     "network.@route[0]=route\nnetwork.@route[0].target='10.0.0.0'\n", ""),
    (["show", "network.r1.note"], 0, "network.r1.note='it'\\''s'\n", ""),
])
def test_reads(router, args, status, out, err):
    r = uci(router, *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)


def test_changes_are_staged_until_commit(router):
    script = ["set network.lan.proto=dhcp", "delete network.lan.ipaddr",
              "del_list network.lan.dns=1.1.1.1", "add_list network.lan.dns=9.9.9.9",
              "set network.wan=interface", "set network.wan.device=eth1",
              "delete network.@route[0]"]
    for line in script:
        assert uci(router, *line.split()).returncode == 0, line
    name = uci(router, "add", "network", "zone").stdout.strip()
    assert re.fullmatch(r"cfg[0-9a-f]{6}", name)
    assert uci(router, "set", f"network.{name}.name=lan").returncode == 0

    assert router.read_text("/etc/config/network") == NETWORK
    assert uci(router, "get", "network.lan.dns").stdout == "8.8.8.8 9.9.9.9\n"
    assert uci(router, "changes", "network").stdout != ""

    assert uci(router, "commit", "network").returncode == 0
    assert router.read_text("/etc/config/network") == (
        "\nconfig interface 'lan'\n\toption proto 'dhcp'\n"
        "\tlist dns '8.8.8.8'\n\tlist dns '9.9.9.9'\n"
        "\nconfig route\n\toption target '10.1.0.0'\n"
        "\nconfig rule 'r1'\n\toption note 'it'\\''s'\n"
        "\nconfig interface 'wan'\n\toption device 'eth1'\n"
        "\nconfig zone\n\toption name 'lan'\n\n")
    assert uci(router, "changes").stdout == ""
    assert uci(router, "get", "network.@zone[0].name").stdout == "lan\n"


def test_revert_drops_staged_changes(router):
    uci(router, "set", "network.lan.proto=dhcp")
    assert uci(router, "revert", "network").returncode == 0
    assert uci(router, "get", "network.lan.proto").stdout == "static\n"


def test_set_empty_value_deletes_and_rename_keeps_options(router):
    uci(router, "set", "network.lan.ipaddr=")
    uci(router, "rename", "network.r1=rule1")
    assert uci(router, "-q", "get", "network.lan.ipaddr").returncode == 1
    assert uci(router, "get", "network.rule1.note").stdout == "it's\n"


def test_batch_reads_commands_from_stdin(router):
    r = uci(router, "batch", input="set network.guest=interface\n"
                                   "set network.guest.proto='none'\ncommit network\n")
    assert r.returncode == 0, r.stderr
    assert "config interface 'guest'\n\toption proto 'none'\n" in \
        router.read_text("/etc/config/network")


def test_the_box_server_answers_as_the_program_does(router):
    """`uci` in a box is a client of a server in the box's first process;
    /usr/libexec/uci-standin runs the same code as a program of its own."""
    assert router.run(["sh", "-c", "head -c 4 /usr/sbin/uci"]).stdout == "\x7fELF"
    calls = [["get", "network.lan.dns"], ["get", "network.lan.missing"], ["-q", "get", "x.y"],
             ["show", "network.r1"], ["set", "network.lan.ipaddr=10.0.0.1"], ["changes"],
             ["get", "network.lan.ipaddr"], ["bogus"], [], ["get", "network.lan.proto=static"]]
    for args in calls:
        client = router.run(["uci", *args])
        program = router.run(["/usr/libexec/uci-standin", *args])
        assert (client.returncode, client.stdout, client.stderr) == \
            (program.returncode, program.stdout, program.stderr), args
    # Files the server writes get the caller's umask, as the program's would.
    router.run(["sh", "-c", "umask 077; uci set network.lan.proto=dhcp; uci commit network"], check=True)
    assert oct(os.stat(router.path("/etc/config/network")).st_mode & 0o777) == "0o600"
