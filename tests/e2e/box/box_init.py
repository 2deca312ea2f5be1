"""First process of a box (PID 1 of its PID namespace).

Started by Box.start() through `unshare --mount --net --pid --fork --mount-proc
--propagation private`. It turns the fresh namespaces into a small OpenWrt-like
router, prints "ready", then waits until its standard input closes (the test
process ended the box or died). When it exits the kernel kills every process
left in the box, and the mount and network namespaces go with them.

Usage: box_init.py STAGE_DIR   (a host directory prepared by Box.start())
"""
import contextlib
import ctypes
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import traceback

# Where the stage directory appears inside the box. The box's /run is its own
# tmpfs, so this path never exists outside.
SHARE = "/run/zarn-box"
# The test harness's own files, read-only, wherever the checkout lives.
E2E = SHARE + "/e2e"
# Compiled forms of the test programs the box runs again and again (uci, the
# fake core): kept here, out of the source tree, and reused by later runs.
# A program started once per box (this one, the fake internet) compiles as
# it goes.
PYCACHE = SHARE + "/pycache"
# The uci stand-in run as a program, and the socket of this process's uci
# server (both named in tests/e2e/driver/uci_client.cpp).
UCI_PROGRAM = "/usr/libexec/uci-standin"
UCI_SOCKET = SHARE + "/uci.sock"
# Where the daemon under test is installed, as on a router.
DAEMON = "/usr/bin/zarn-helper"

# Directories the router software writes to: each gets an empty tmpfs.
ROUTER_TMPFS = (
    "/etc/config", "/etc/init.d", "/etc/rc.d", "/etc/nginx", "/etc/mihomo",
    "/etc/zarn-helper", "/var/etc", "/var/log", "/tmp", "/dev/shm", "/root",
    "/etc/ssl/certs",
)

# Trees that become copy-on-write so that anything the box writes there
# (stand-ins, stray files) stays in the box.
OVERLAYS = ("/etc", "/usr", "/var")

PR_SET_PDEATHSIG = 1


def sh(*argv):
    subprocess.run(argv, check=True)


def mount(*args):
    sh("mount", *args)


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def overlay(target, scratch):
    name = target.strip("/").replace("/", "_")
    upper = os.path.join(scratch, name + ".up")
    work = os.path.join(scratch, name + ".wk")
    os.makedirs(upper)
    os.makedirs(work)
    mount("-t", "overlay", "overlay", "-o",
          f"lowerdir={target},upperdir={upper},workdir={work}", target)


def tmpfs(target, mode="0755"):
    os.makedirs(target, exist_ok=True)
    mount("-t", "tmpfs", "-o", f"mode={mode},nosuid,nodev", "tmpfs", target)


def install(src, dst, mode=0o755):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def install_standins(stage, spec):
    """Copies the OpenWrt stand-ins to the paths the daemon calls."""
    standins = os.path.join(stage, "standins")
    # uci: the stand-in as a program of its own, and, where the client was
    # built, a client of the server below in its place (see uci_client.cpp).
    os.makedirs(os.path.dirname(UCI_PROGRAM), exist_ok=True)
    with open(UCI_PROGRAM, "w") as f:
        f.write("#!/usr/bin/python3 -IS\n"
                f"import sys; sys.pycache_prefix = '{PYCACHE}'\n"
                f"sys.path.insert(0, '{E2E}/standins')\n"
                "from uci_cli import main; sys.exit(main(sys.argv[1:]))\n")
    os.chmod(UCI_PROGRAM, 0o755)
    if spec.get("uci_client"):
        install(os.path.join(stage, "uci_client"), "/usr/sbin/uci")
    else:
        install(UCI_PROGRAM, "/usr/sbin/uci")
    install(os.path.join(standins, "modprobe"), "/usr/sbin/modprobe")
    install(os.path.join(standins, "mknod"), "/usr/bin/mknod")
    if spec.get("fw4"):
        install(os.path.join(standins, "fw4"), "/usr/sbin/fw4")
    with open(os.path.join(standins, "initd.sh")) as f:
        template = f.read()
    for name, (start, stop) in spec["services"].items():
        path = "/etc/init.d/" + name
        with open(path, "w") as f:
            f.write(template.replace("@NAME@", name)
                    .replace("@START@", str(start)).replace("@STOP@", str(stop)))
        os.chmod(path, 0o755)


def install_trust(stage):
    """Makes the test CA the only trusted root (bundle file and hashed dir)."""
    ca = os.path.join(stage, "tls", "ca.crt")
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    shutil.copyfile(ca, bundle)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca],
                            check=True, capture_output=True, text=True).stdout.strip()
    os.symlink("ca-certificates.crt", f"/etc/ssl/certs/{digest}.0")


def guard_proc_sys():
    """Kernel-wide sysctls become read-only; the box's own net.* stay writable."""
    mount("--bind", "/proc/sys", "/proc/sys")
    mount("--bind", "/proc/sys/net", "/proc/sys/net")
    mount("-o", "remount,bind,ro", "/proc/sys")


def set_up(stage):
    with open(os.path.join(stage, "spec.json")) as f:
        spec = json.load(f)
    sh("ip", "link", "set", "lo", "up")
    mount("-t", "sysfs", "sysfs", "/sys")

    scratch = os.path.join(stage, "scratch")
    mount("-t", "tmpfs", "-o", "mode=0700", "tmpfs", scratch)
    for target in OVERLAYS:
        overlay(target, scratch)

    # Own /run first, then the stage dir inside it, before /tmp (where the
    # stage dir lives on the host) gets covered.
    tmpfs("/run")
    os.makedirs(SHARE)
    mount("--bind", stage, SHARE)
    mount("--bind", spec["e2e_dir"], E2E)
    mount("-o", "remount,bind,ro", E2E)
    stage = SHARE  # the host path is about to be covered
    for target in ROUTER_TMPFS:
        tmpfs(target, "1777" if target in ("/tmp", "/dev/shm") else "0755")
    os.makedirs("/var/run", exist_ok=True)  # Debian: link to /run
    os.makedirs("/tmp/.uci", exist_ok=True)

    shutil.copyfile(os.path.join(stage, "hosts"), "/etc/hosts")
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver 127.0.0.1\n")  # nothing answers: no name leaks out
    install_trust(stage)
    install_standins(stage, spec)
    if spec.get("daemon"):
        install(os.path.join(stage, "zarn-helper"), DAEMON)
    guard_proc_sys()
    # Anything not listed above is read-only for the box (per-mount flag:
    # the host's root stays writable).
    mount("-o", "remount,bind,ro", "/")


def run_uci(uci_cli, request):
    """One uci call: REQUEST is the umask (octal), the working folder and
    the arguments, each ended by a NUL byte; the answer is "STATUS OUT ERR\n"
    (decimal byte counts) followed by both outputs, as the program would
    have written them. Calls run one at a time."""
    fields = [f.decode("utf-8", "surrogateescape") for f in request.split(b"\0")[:-1]]
    umask, cwd, args = fields[0], fields[1], fields[2:]
    out, err = io.StringIO(), io.StringIO()
    old_umask = os.umask(int(umask, 8))
    try:
        os.chdir(cwd)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = uci_cli.main(args) or 0
            except BaseException:  # the program would end with a traceback and 1
                traceback.print_exc()
                status = 1
    finally:
        os.umask(old_umask)
        os.chdir("/")
    body_out = out.getvalue().encode("utf-8", "surrogateescape")
    body_err = err.getvalue().encode("utf-8", "surrogateescape")
    return f"{int(status) & 0xff} {len(body_out)} {len(body_err)}\n".encode() + body_out + body_err


def serve_uci():
    """Answers the box's uci calls (uci_client.cpp) from this process: the
    stand-in's code runs here, so a call costs no Python start."""
    sys.path.insert(0, E2E + "/standins")
    import uci_cli
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(UCI_SOCKET)
    server.listen(64)

    def loop():
        while True:
            conn, _ = server.accept()
            with conn:
                try:
                    chunks = []
                    while chunk := conn.recv(65536):
                        chunks.append(chunk)
                    conn.sendall(run_uci(uci_cli, b"".join(chunks)))
                except Exception:  # the client reports an answer cut short
                    pass
    threading.Thread(target=loop, daemon=True).start()


def main():
    die_with_parent()
    stage = sys.argv[1]
    try:
        set_up(stage)
    except Exception as e:  # reported to Box.start() on stdout
        print(f"error: {e}", flush=True)
        sys.exit(1)
    serve_uci()
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # reap orphans
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    while sys.stdin.buffer.read(4096):
        pass


if __name__ == "__main__":
    main()
