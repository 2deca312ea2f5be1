"""Runs zarn-helper inside a box and follows its log.

The daemon logs one line per event on standard output; a reader thread keeps
every line so tests can wait for one, and so a failing test can show them.
"""
import os
import signal
import subprocess
import threading
import time

READY = "内嵌 Web 控制台已启动"
BANNER = "正在启动 zarn-helper v1.1.2"

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def daemon_binary():
    """Path of the daemon under test: $ZARN_HELPER_BIN or build/zarn-helper."""
    return os.environ.get("ZARN_HELPER_BIN") or os.path.join(_REPO, "build", "zarn-helper")


class DaemonError(AssertionError):
    pass


class Daemon:
    """One zarn-helper process in BOX."""

    def __init__(self, box, args, env=None, name="zarn-helper"):
        self.box, self.args, self.name = box, list(args), name
        self.lines, self.stderr_lines = [], []
        self._cond = threading.Condition()
        self.proc = box.spawn([box.daemon_path or daemon_binary()] + self.args, env=env)
        self._readers = [threading.Thread(target=self._follow, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self.lines),
                                      (self.proc.stderr, self.stderr_lines))]
        for t in self._readers:
            t.start()

    def _follow(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return "\n".join(self.lines)

    @property
    def stderr(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    def report(self):
        """Everything the daemon printed, for a failed test's report."""
        rc = self.proc.poll()
        return (f"$ zarn-helper {' '.join(self.args)}   (exit status: "
                f"{'running' if rc is None else rc})\n--- stdout ---\n{self.stdout}\n"
                f"--- stderr ---\n{self.stderr}\n")

    def wait_for(self, text, timeout=60.0):
        """The first log line containing TEXT; fails if the daemon exits first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                exited = self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)
                left = deadline - time.monotonic()
                if exited or left <= 0:
                    break
                self._cond.wait(min(left, 0.2))
        why = "exited" if exited else f"did not log it within {timeout:.0f}s"
        raise DaemonError(f"waiting for {text!r}: zarn-helper {why}\n{self.report()}")

    def wait_ready(self, timeout=120.0):
        """The listening line, once the listener also takes connections (the
        line is logged just before the bind)."""
        line = self.wait_for(READY, timeout)
        bind = self.args[self.args.index("--bind") + 1] if "--bind" in self.args else None
        if bind and bind.startswith("127.0.0.1:"):
            port = int(bind.rsplit(":", 1)[1])
            deadline = time.monotonic() + timeout
            while True:
                try:
                    self.box.connect(port, timeout=2.0).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        break
                    time.sleep(0.02)
        return line

    def wait_exit(self, timeout=30.0):
        """Exit status; fails if the daemon is still running after TIMEOUT."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DaemonError(f"zarn-helper still running after {timeout:.0f}s\n{self.report()}")
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def signal(self, sig):
        if self.proc.poll() is None:
            try:
                os.kill(self.box.inner_pid(self.proc), sig)
            except (ProcessLookupError, RuntimeError):
                pass

    def stop(self, timeout=15.0):
        """SIGTERM, then SIGKILL if it lingers; returns the exit status."""
        self.signal(signal.SIGTERM)
        try:
            return self.wait_exit(timeout)
        except DaemonError:
            self.signal(signal.SIGKILL)
            return self.wait_exit(10)
