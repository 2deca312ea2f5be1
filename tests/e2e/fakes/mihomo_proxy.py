"""Fake Mihomo core: proxy listeners (http, socks5, mixed) and a tiny DNS."""
import json
import os
import socket
import struct
import threading
import time
import urllib.parse
import uuid

from fakes.mihomo_state import SHARE


def pump(state, cid, a, b):
    def copy(src, dst, field):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                with state.lock:
                    if cid in state.connections:
                        state.connections[cid]["info"][field] += len(data)
                    if field == "upload":
                        state.up += len(data)
                    else:
                        state.down += len(data)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=copy, args=(b, a, "download"), daemon=True)
    t.start()
    copy(a, b, "upload")
    t.join()
    with state.lock:
        state.connections.pop(cid, None)
    a.close()
    b.close()


def track(state, client, upstream, host, port, kind, listener=None):
    cid = str(uuid.uuid4())
    src = client.getpeername()
    chain = state.chain(listener)
    log_connection(listener, chain, host, port)
    info = {"id": cid, "upload": 0, "download": 0, "start": time.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "chains": [chain], "rule": "Match", "rulePayload": "",
            "metadata": {"network": "tcp", "type": kind, "sourceIP": src[0],
                         "sourcePort": str(src[1]), "destinationIP": upstream.getpeername()[0],
                         "destinationPort": str(port), "host": host, "dnsMode": "normal"}}
    with state.lock:
        state.connections[cid] = {"info": info, "socks": [client, upstream]}
    pump(state, cid, client, upstream)


def log_connection(listener, chain, host, port):
    """Appends the connection's listener and chain to SHARE/fake-mihomo-conns.jsonl."""
    try:
        with open(os.path.join(SHARE, "fake-mihomo-conns.jsonl"), "a") as f:
            f.write(json.dumps({"listener": (listener or {}).get("name", ""), "chain": chain,
                                "host": host, "port": int(port)}) + "\n")
    except OSError:
        pass


def upstream_to(host, port):
    """Connects to the target from 127.0.0.2, so the fake internet can tell
    proxied traffic from the daemon's own."""
    return socket.create_connection((host, int(port)), timeout=10, source_address=("127.0.0.2", 0))


def serve_http_proxy(state, client, first, listener=None):
    buf = first
    while b"\r\n\r\n" not in buf:
        data = client.recv(4096)
        if not data:
            return client.close()
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    if method == "CONNECT":
        host, port = target.rsplit(":", 1)
    else:
        url = urllib.parse.urlsplit(target)
        host, port = url.hostname, url.port or 80
        path = (url.path or "/") + ("?" + url.query if url.query else "")
        headers = [h for h in lines[1:] if not h.lower().startswith(("proxy-", "connection:"))]
        rest = ("\r\n".join([f"{method} {path} {version}"] + headers + ["Connection: close"])
                + "\r\n\r\n").encode("latin-1") + rest
    try:
        upstream = upstream_to(host, port)
        upstream.settimeout(None)
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return client.close()
    if method == "CONNECT":
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    track(state, client, upstream, host, port, "HTTPConnect" if method == "CONNECT" else "HTTP", listener)


def serve_socks(state, client, listener=None):
    def read(n):
        data = b""
        while len(data) < n:
            chunk = client.recv(n - len(data))
            if not chunk:
                raise OSError("short read")
            data += chunk
        return data
    try:
        read(read(1)[0])  # the version byte was read by proxy_conn
        client.sendall(b"\x05\x00")
        _, cmd, _, atyp = read(4)
        if atyp == 1:
            host = socket.inet_ntoa(read(4))
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, read(16))
        else:
            host = read(read(1)[0]).decode()
        port = struct.unpack("!H", read(2))[0]
        upstream = upstream_to(host, port)
        upstream.settimeout(None)
    except OSError:
        client.sendall(b"\x05\x04\x00\x01" + bytes(6))
        return client.close()
    client.sendall(b"\x05\x00\x00\x01" + bytes(6))
    track(state, client, upstream, host, port, "Socks5", listener)


def proxy_conn(state, client, kind, listener=None):
    try:
        first = client.recv(1)
        if not first:
            return client.close()
        if first == b"\x05" and kind != "http":
            serve_socks(state, client, listener)
        else:
            serve_http_proxy(state, client, first, listener)
    except (OSError, ValueError):
        client.close()


def accept_loop(sock, handle):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def dns_loop(sock):
    """Answers A queries from /etc/hosts; everything else gets NXDOMAIN."""
    while True:
        q, peer = sock.recvfrom(1500)
        try:
            labels, i = [], 12
            while q[i]:
                labels.append(q[i + 1:i + 1 + q[i]].decode())
                i += 1 + q[i]
            qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
            question = q[12:i + 5]
            name = ".".join(labels).lower()
            ip = None
            with open("/etc/hosts") as f:
                for line in f:
                    words = line.split("#")[0].split()
                    if len(words) > 1 and ":" not in words[0] and name in words[1:]:
                        ip = words[0]
                        break
            answer = b""
            if ip and qtype == 1:
                answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
            flags = 0x8180 if ip else 0x8183
            sock.sendto(q[:2] + struct.pack("!HHHHH", flags, 1, 1 if answer else 0, 0, 0)
                        + question + answer, peer)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue
