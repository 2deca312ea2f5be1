"""The instance supervisor of the procd stand-in (see rc.common).

procd_supervisor.py NAME SPEC PIDFILE: runs the instance SPEC describes
(command, env, respawn THRESHOLD TIMEOUT RETRY, stdout, stderr) and keeps it
running like procd: after an exit it waits TIMEOUT seconds and starts it
again; a run shorter than THRESHOLD seconds counts as a crash, and after
RETRY crashes in a row it gives up (RETRY 0: never). Output lines of the
instance go to standard output as "NAME[PID]: line" when stdout/stderr is
1, else nowhere. SIGTERM ends the instance and the supervisor, without a
respawn, as procd's stop does: the instance gets SIGTERM, the pid file goes
at once (so rc.common's stop returns, as procd's does, before the instance
has ended), and SIGKILL follows 5 s later if the instance is still there.
"""
import os
import signal
import subprocess
import sys
import threading
import time

BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def read_spec(path):
    spec = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            spec.setdefault(fields[0], []).extend(fields[1:])
    return spec


def pump(name, stream, pid, keep):
    for raw in iter(stream.readline, b""):
        if keep:
            sys.stdout.write(f"{name}[{pid}]: {raw.decode('utf-8', 'replace').rstrip(chr(10))}\n")
            sys.stdout.flush()


def main():
    name, spec_path, pidfile = sys.argv[1:4]
    spec = read_spec(spec_path)
    env = dict(BASE_ENV)
    for item in spec.get("env", []):
        key, _, value = item.partition("=")
        env[key] = value
    respawn = [int(x) for x in spec.get("respawn", [])]
    if respawn and len(respawn) < 3:
        respawn = (respawn + [3600, 5, 5])[:3]
    out_on = spec.get("stdout", ["0"])[-1] == "1"
    err_on = spec.get("stderr", ["0"])[-1] == "1"

    stopping = threading.Event()
    child = {"proc": None}

    def release_pidfile():
        try:
            with open(pidfile) as f:
                if f.read().strip() == str(os.getpid()):
                    os.unlink(pidfile)
        except OSError:
            pass

    def on_term(signum, frame):
        stopping.set()
        p = child["proc"]
        if p and p.poll() is None:
            p.terminate()
            release_pidfile()

    signal.signal(signal.SIGTERM, on_term)
    with open(pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.replace(pidfile + ".tmp", pidfile)

    crashes = 0
    while not stopping.is_set():
        started = time.monotonic()
        p = subprocess.Popen(spec["command"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child["proc"] = p
        pumps = [threading.Thread(target=pump, args=(name, s, p.pid, keep), daemon=True)
                 for s, keep in ((p.stdout, out_on), (p.stderr, err_on))]
        for t in pumps:
            t.start()
        while p.poll() is None:
            if stopping.wait(0.1):
                # Also an instance started just as SIGTERM came gets it.
                p.terminate()
                release_pidfile()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        for t in pumps:
            t.join(timeout=2)
        if stopping.is_set() or not respawn:
            break
        threshold, delay, retry = respawn
        crashes = crashes + 1 if time.monotonic() - started < threshold else 0
        if retry and crashes > retry:
            print(f"procd: Instance {name}::instance1 s in a crash loop {crashes} crashes", flush=True)
            break
        if stopping.wait(delay):
            break
    release_pidfile()


if __name__ == "__main__":
    main()
