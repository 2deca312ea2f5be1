"""The test box: a throw-away OpenWrt-like router in its own namespaces.

Box.start() runs box_init.py as PID 1 of new mount, network and PID
namespaces. Programs run inside through nsenter; files inside are reached
from here through /proc/<init>/root; sockets into the box are made by a
thread that joins the box's network namespace. Box.close() ends PID 1, and
the kernel then kills everything left inside and drops the namespaces with
their mounts. Nothing a box does is visible on the host. Needs root.

Box processes run in sessions of their own, so Ctrl-C reaches only the test
runner, which then ends the boxes in order; if the runner dies instead, the
parent-death signal takes PID 1 (and so the whole box) with it.
"""
import ctypes
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_DIR = os.path.dirname(HERE)
BOX_INIT = os.path.join(HERE, "box_init.py")
STANDINS = os.path.join(E2E_DIR, "standins")
PYTHON = "/usr/bin/python3"

# The stage directory as seen inside the box (see box_init.SHARE), and this
# folder's files and the daemon under test there.
SHARE = "/run/zarn-box"
BOX_E2E = SHARE + "/e2e"
BOX_DAEMON = "/usr/bin/zarn-helper"

# Init scripts the box provides: name -> (START, STOP) priorities.
DEFAULT_SERVICES = {
    "dnsmasq": (19, 10), "openclash": (99, 1), "nginx": (80, 10),
    "zarn-helper": (99, 1),
}

# Environment of every program started in the box (an OpenWrt shell's).
BOX_ENV = {
    "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "PYTHONDONTWRITEBYTECODE": "1",
}


def uci_client_binary():
    """Host path of the boxes' uci client ($ZARN_UCI_CLIENT or
    build/uci_client); None when it isn't built: the boxes then run the
    Python stand-in for every call, which is slower but the same."""
    path = os.environ.get("ZARN_UCI_CLIENT") or os.path.join(
        os.path.dirname(os.path.dirname(E2E_DIR)), "build", "uci_client")
    return path if os.access(path, os.X_OK) else None


# Stage dirs of every box this process started, for leak checks.
STAGES = []

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """preexec_fn: the child is killed when the starting thread ends."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def work_root():
    """This process's scratch dir on the host (/tmp/zarn-e2e-<pid>)."""
    root = f"/tmp/zarn-e2e-{os.getpid()}"
    os.makedirs(root, mode=0o755, exist_ok=True)
    return root


def sweep_stale_work_roots():
    """Removes scratch dirs of runs that were killed (their process is gone)."""
    for name in os.listdir("/tmp"):
        if name.startswith("zarn-e2e-") and name[9:].isdigit() \
                and not os.path.exists(f"/proc/{name[9:]}"):
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def _wait_child(pid, timeout=60.0):
    """Host PID of the (single) child of PID, e.g. the program nsenter runs."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kids = _children(pid)
        if kids:
            return kids[0]
        time.sleep(0.01)
    raise RuntimeError(f"process {pid} started no child")


class BoxError(RuntimeError):
    pass


class Reply:
    """An HTTP reply read from the box."""

    def __init__(self, status, headers, body):
        self.status, self.body = status, body
        self.headers = headers  # case-insensitive (http.client.HTTPMessage)

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def __repr__(self):
        return f"<Reply {self.status} {self.headers.get('Content-Type')} {self.body[:200]!r}>"


class _BoxHTTPConnection(http.client.HTTPConnection):
    def __init__(self, box, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self._box = box

    def connect(self):
        self.sock = self._box.connect(self.port, timeout=self.timeout)


class Box:
    def __init__(self, pki_dir, hosts_text, *, fw4=False, services=None, daemon=None):
        """DAEMON: host path of a zarn-helper to install as /usr/bin/zarn-helper."""
        self.pki_dir = pki_dir
        self.daemon = daemon
        self.hosts_text = hosts_text
        self.fw4 = fw4
        self.services = dict(DEFAULT_SERVICES if services is None else services)
        self.stage = None
        self.proc = None
        self.pid = None  # host PID of the box's PID 1
        self._spawned = []

    # ---- life cycle -----------------------------------------------------

    def start(self, timeout=120.0):
        self.stage = tempfile.mkdtemp(prefix="box-", dir=work_root())
        STAGES.append(self.stage)
        os.chmod(self.stage, 0o755)
        for d in ("scratch", "fail", "world", "tls", "e2e"):
            os.mkdir(os.path.join(self.stage, d))
        shutil.copytree(STANDINS, os.path.join(self.stage, "standins"))
        for name in ("ca.crt", "server.crt", "server.key"):
            shutil.copyfile(os.path.join(self.pki_dir, name), os.path.join(self.stage, "tls", name))
        with open(os.path.join(self.stage, "hosts"), "w") as f:
            f.write(self.hosts_text)
        uci_client = uci_client_binary()
        with open(os.path.join(self.stage, "spec.json"), "w") as f:
            json.dump({"fw4": self.fw4, "services": self.services, "e2e_dir": E2E_DIR,
                       "daemon": bool(self.daemon), "uci_client": bool(uci_client)}, f)
        if self.daemon:
            shutil.copyfile(self.daemon, os.path.join(self.stage, "zarn-helper"))
        if uci_client:
            shutil.copyfile(uci_client, os.path.join(self.stage, "uci_client"))
        open(os.path.join(self.stage, "calls.log"), "w").close()

        with open(os.path.join(self.stage, "init.err"), "w") as err:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                 "--propagation", "private", "--", PYTHON, "-B", BOX_INIT, self.stage],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                preexec_fn=_die_with_parent, start_new_session=True)
        try:
            line = self._read_line(timeout)
            if line != "ready":
                raise BoxError(f"box set-up failed: {line or 'no answer'}\n{self._init_err()}")
            self.pid = _wait_child(self.proc.pid)
        except BaseException:
            self.close()
            raise
        return self

    def _read_line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return ""
        return self.proc.stdout.readline().decode(errors="replace").strip()

    def _init_err(self):
        try:
            with open(os.path.join(self.stage, "init.err")) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        """Ends the box and everything in it; safe to call more than once."""
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    self.proc.stdin.close()  # PID 1 leaves on end of input
                    self.proc.wait(timeout=10)
                except (subprocess.TimeoutExpired, OSError):
                    for pid in (self.pid, self.proc.pid):
                        if pid:
                            try:
                                os.kill(pid, signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                    self.proc.wait()
            for stream in (self.proc.stdin, self.proc.stdout):
                if stream and not stream.closed:
                    stream.close()
            self.proc = None
        for p in self._spawned:  # their programs died with the box
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream and not stream.closed:
                    stream.close()
        self._spawned.clear()
        if self.stage:
            shutil.rmtree(self.stage, ignore_errors=True)
            self.stage = None
        self.pid = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- programs -------------------------------------------------------

    @property
    def daemon_path(self):
        """Path of the daemon under test inside the box."""
        return BOX_DAEMON if self.daemon else None

    def command(self, argv, env=None, cwd="/"):
        """The host command line that runs ARGV inside the box."""
        full_env = dict(BOX_ENV, **(env or {}))
        return (["nsenter", f"--target={self.pid}", "--mount", "--net", "--pid", "--",
                 "env", "-i", "-C", cwd]
                + [f"{k}={v}" for k, v in full_env.items()] + list(argv))

    def spawn(self, argv, *, env=None, cwd="/", stdin=subprocess.DEVNULL,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Starts ARGV in the box; the returned Popen is nsenter's."""
        p = subprocess.Popen(self.command(argv, env, cwd), stdin=stdin, stdout=stdout,
                             stderr=stderr, preexec_fn=_die_with_parent, start_new_session=True)
        self._spawned.append(p)
        return p

    def run(self, argv, *, env=None, cwd="/", input=None, timeout=300, check=False):
        """Runs ARGV in the box to completion; text output. The time-out is
        an outer limit for a hang, far above what a loaded machine needs."""
        r = subprocess.run(self.command(argv, env, cwd), input=input, capture_output=True,
                           text=True, timeout=timeout, start_new_session=True)
        if check and r.returncode != 0:
            raise BoxError(f"{argv} exited {r.returncode}: {r.stderr}")
        return r

    def inner_pid(self, popen):
        """Host PID of the program a spawn() started (nsenter's child)."""
        return _wait_child(popen.pid)

    # ---- files ----------------------------------------------------------

    def path(self, inside):
        """Host path of a file inside the box."""
        return f"/proc/{self.pid}/root{inside}"

    def read_text(self, inside):
        with open(self.path(inside), encoding="utf-8") as f:
            return f.read()

    def write_text(self, inside, text, mode=0o644):
        p = self.path(inside)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(p, mode)

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    def share(self, name):
        """Host path of a file in the shared stage dir (SHARE/name inside)."""
        return os.path.join(self.stage, name)

    def calls(self):
        """Calls recorded by the stand-ins, e.g. "dnsmasq restart"."""
        if self.stage is None:  # closed
            return []
        with open(self.share("calls.log"), encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def fail_action(self, service, action):
        """Makes `/etc/init.d/SERVICE ACTION` exit 1 from now on."""
        open(self.share(f"fail/{service}.{action}"), "w").close()

    # ---- network --------------------------------------------------------

    def _in_netns(self, fn):
        out = {}

        def target():
            fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
                out["value"] = fn()
            except BaseException as e:  # handed to the caller
                out["error"] = e
            finally:
                os.close(fd)

        t = threading.Thread(target=target)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def connect(self, port, host="127.0.0.1", timeout=10.0, source=None, receive_buffer=None):
        """A TCP socket connected to HOST:PORT inside the box, from the
        address SOURCE when given (another LAN host: any of 127.0.0.0/8);
        RECEIVE_BUFFER bytes shrink its receive window (a client that reads
        slowly or not at all keeps the sender's data waiting)."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                if receive_buffer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                s.settimeout(timeout)
                if source:
                    s.bind((source, 0))
                s.connect((host, port))
                return s
            except BaseException:
                s.close()
                raise
        return self._in_netns(make)

    def listen(self, port, host="127.0.0.1"):
        """A listening TCP socket on HOST:PORT inside the box."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(16)
            return s
        return self._in_netns(make)

    def http(self, port, method, path, *, headers=None, body=None, timeout=60.0):
        """One plain HTTP request to 127.0.0.1:PORT inside the box (the
        time-out is an outer limit; tests that time an answer say so)."""
        conn = _BoxHTTPConnection(self, port, timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.msg, r.read())
        finally:
            conn.close()
