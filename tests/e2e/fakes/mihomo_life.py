"""Fake Mihomo core: what a run records about itself for the tests.

Each run appends JSON lines to /run/zarn-box/fake-mihomo-runs.jsonl:
  {"event": "start", "pid", "argv", "ppid", "uid", "fds", "others"}
      fds: the open descriptors at start; others: pids of other live fake cores
  {"event": "signal", "pid", "signal", "include", "dns_to_core"}
      include: whether the firewall include file still exists;
      dns_to_core: whether dnsmasq still forwards to 127.0.0.1#1053
"""
import ctypes
import fcntl
import json
import os
import platform
import signal
import struct
import subprocess
import sys
import threading
import time

from fakes.mihomo_state import SHARE

RUNS = os.path.join(SHARE, "fake-mihomo-runs.jsonl")
PIDS = os.path.join(SHARE, "fake-mihomo-pids")
INCLUDE = "/var/etc/zarn-helper.include"


def _record(entry):
    try:
        with open(RUNS, "a") as f:
            f.write(json.dumps(entry) + "\n")
    except OSError:
        pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:"):
                    return "Z" not in line
    except OSError:
        return False
    return False


def open_fds():
    """{fd: target} of the descriptors open now (the listing's own left out)."""
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return fds


def record_start(argv, fds):
    os.makedirs(PIDS, exist_ok=True)
    others = [int(p) for p in os.listdir(PIDS) if int(p) != os.getpid() and _alive(int(p))]
    open(os.path.join(PIDS, str(os.getpid())), "w").close()
    _record({"event": "start", "pid": os.getpid(), "argv": argv, "ppid": os.getppid(),
             "uid": os.getuid(), "fds": sorted(fds), "fd_targets": fds, "others": others})


def _dns_to_core():
    r = subprocess.run(["uci", "-q", "get", "dhcp.@dnsmasq[0].server"],
                       capture_output=True, text=True)
    return "127.0.0.1#1053" in r.stdout


# The exit system call that ends one thread, not the whole process.
_SYS_EXIT = {"x86_64": 60, "aarch64": 93, "i386": 1, "i686": 1, "armv7l": 1}


def _exit_first_thread_first(linger):
    """Ends the process as a many-threaded core does on a busy machine: its
    first thread is gone (a zombie, with no command line) while another
    thread still holds every descriptor, the listeners too, LINGER seconds
    longer."""
    threading.Thread(target=lambda: (time.sleep(linger), os._exit(0))).start()
    # ctypes lets go of the interpreter lock before the call, so the other
    # thread runs on once this one has ended.
    ctypes.CDLL(None, use_errno=True).syscall(_SYS_EXIT[platform.machine()], 0)


def install_signal_handlers(ignore_term, exit_linger=0.0):
    def on_signal(signum, frame):
        _record({"event": "signal", "pid": os.getpid(), "signal": signum,
                 "include": os.path.exists(INCLUDE), "dns_to_core": _dns_to_core()})
        if ignore_term:
            return
        if exit_linger:
            _exit_first_thread_first(exit_linger)
        os._exit(0)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)


TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def open_tun(name="utun"):
    """A real TUN device NAME with a route into it; gone when this process ends."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "link", "set", name, "up"], check=True)
    subprocess.run(["ip", "addr", "add", "198.18.0.1/30", "dev", name], check=False)
    subprocess.run(["ip", "route", "replace", "198.18.0.0/16", "dev", name], check=False)
    return fd


def print_fatal_and_exit(message):
    from fakes.mihomo_state import log
    log("fatal", message)
    sys.exit(1)
