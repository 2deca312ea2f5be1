"""A TCP forwarder from this machine into a box: a browser on the host opens
http://127.0.0.1:PORT and reaches a server listening inside the box.

Each accepted connection gets its own connection into the box; bytes are
copied both ways until either side closes. A connection has no time limit
of its own (a proxy switch that waits for a slow core start, a geo download
or a core install may keep a request open for minutes); only the connect
into the box is bounded. Used by the demo (box/demo.py) and the browser
suite (tests/console).
"""
import socket
import threading

CONNECT_TIMEOUT = 10.0


def _pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    # Pass the end on: the other direction may still be sending.
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Forwarder:
    """Listens on HOST:PORT (PORT 0: any free port) and forwards every
    connection to BOX_PORT on the box's loopback (None: the same port as
    on the host, so that addresses a server in the box builds from its own
    port, such as nginx's redirects, stay on the browser's origin). BOX may
    be set before start()."""

    def __init__(self, box, box_port, port=0, host="127.0.0.1"):
        self.box = box
        self._listener = socket.create_server((host, port))
        self.host, self.port = self._listener.getsockname()[:2]
        self.box_port = self.port if box_port is None else box_port
        self._stop = threading.Event()
        self._open = set()
        self._lock = threading.Lock()
        self._thread = None

    @property
    def origin(self):
        return f"http://{self.host}:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def close(self):
        """Stops accepting and cuts the connections still open."""
        self._stop.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            socks = list(self._open)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def _accept_loop(self):
        self._listener.settimeout(0.5)
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        client.settimeout(None)
        try:
            inner = self.box.connect(self.box_port, timeout=CONNECT_TIMEOUT)
        except OSError:
            client.close()
            return
        inner.settimeout(None)  # the connect was bounded; the transfer is not
        with self._lock:
            self._open.update((client, inner))
        back = threading.Thread(target=_pipe, args=(inner, client), daemon=True)
        back.start()
        _pipe(client, inner)
        back.join()
        with self._lock:
            self._open.difference_update((client, inner))
        client.close()
        inner.close()
