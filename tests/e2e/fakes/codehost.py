"""Fake code host for the core installer: the release API, release downloads
(302 to an objects host) and the eight download mirrors of the daemon's
table, which fetch "/https://…" addresses the way the real proxies do.

Every download serves the core the test published: SHARE/codehost/core.bin,
gzip-compressed on the fly (cached). The listing has about 100 assets of
the published tag, each .gz one with a "digest" of that archive.

Switches, read on every request from SHARE/codehost/control.json:
  {"tag": "v1.19.40",                   the published tag
   "digest": "wrong" | "none",          listed digests: another file's / left out
   "raw": true,                         serve core.bin itself, not gzip
   "foreign": true,                     asset URLs on another host
   "no_assets": true,                   a listing without any asset
   "redirect_http": true,               downloads redirect to plain http
   "hosts": {HOST: {                    per host the request was sent to:
       "status": 404 | 500,             answer this status
       "get_status": 404,               answer this status to GET only (HEAD passes)
       "stall": true,                   never answer
       "delay": S,                      answer after S seconds
       "chunk_delay": S,                pause S seconds between 64 KiB chunks
       "truncate": true,                half the body, then close (length declared)
       "truncate_nolength": true,       half the body, then close (no length)
       "nolength": true,                the whole body without a length
       "head_405": true,                refuse HEAD with 405
       "length": N,                     declare this Content-Length instead
       "flood": "array" | "assets"}}}   answer the listing with 4,194,303 bytes of
                                        empty objects: [{},...] or {"assets":[{},...]}
Test side: CodeHost(box).publish(core_bytes, tag=...), .control(...).
"""
import gzip
import hashlib
import json
import os
import threading
import time
import urllib.parse

from fakes.web import Reply, Site, json_reply

SHARE = "/run/zarn-box"
API_HOST = "api.github.com"
CODE_HOST = "github.com"
OBJECTS_HOST = "objects.githubusercontent.com"
MIRROR_HOSTS = ["ghfast.top", "gh-proxy.com", "ghproxy.net", "ghproxy.link", "gh.llkk.cc",
                "gh.ddlc.top", "github.moeyy.xyz", "ghps.cc"]
REPO = "MetaCubeX/mihomo"
PATTERNS = ["linux-amd64-v3", "linux-amd64-v2", "linux-amd64-compatible", "linux-amd64-v1",
            "linux-arm64", "linux-armv7", "linux-armv6", "linux-armv5", "linux-mips-softfloat",
            "linux-mipsle-softfloat", "linux-mips-hardfloat", "linux-mipsle-hardfloat",
            "linux-mips64", "linux-mips64le", "linux-riscv64", "linux-loong64-abi1",
            "linux-loong64-abi2", "linux-386", "linux-s390x", "linux-ppc64le", "darwin-amd64",
            "darwin-arm64", "windows-amd64", "freebsd-amd64", "android-arm64"]
CHUNK = 64 * 1024

_cache_lock = threading.Lock()
_cache = {}  # (mtime, size, raw) -> served bytes


def _control():
    try:
        with open(os.path.join(SHARE, "codehost", "control.json")) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def _payload(ctl):
    """The bytes every core download serves."""
    path = os.path.join(SHARE, "codehost", "core.bin")
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return b""
    key = (st.st_mtime_ns, st.st_size, bool(ctl.get("raw")))
    with _cache_lock:
        if key not in _cache:
            with open(path, "rb") as f:
                data = f.read()
            _cache.clear()
            _cache[key] = data if ctl.get("raw") else gzip.compress(data, compresslevel=6, mtime=0)
        return _cache[key]


def asset_names(tag):
    names = []
    for p in PATTERNS:
        names += [f"mihomo-{p}-{tag}.gz", f"mihomo-{p}-go120-{tag}.gz",
                  f"mihomo-{p}-{tag}.deb", f"mihomo-{p}-{tag}.rpm"]
    return names


def listing(ctl):
    tag = ctl.get("tag", "v1.19.40")
    served = _payload(ctl)
    digest = "sha256:" + hashlib.sha256(served if ctl.get("digest") != "wrong" else b"x").hexdigest()
    host = "evil-github.com" if ctl.get("foreign") else CODE_HOST
    assets = []
    for name in [] if ctl.get("no_assets") else asset_names(tag):
        asset = {"name": name, "size": len(served) if name.endswith(".gz") else 1024,
                 "browser_download_url": f"https://{host}/{REPO}/releases/download/{tag}/{name}",
                 "content_type": "application/octet-stream", "state": "uploaded"}
        if name.endswith(".gz") and ctl.get("digest") != "none":
            asset["digest"] = digest
        assets.append(asset)
    return {"tag_name": tag, "name": f"Mihomo Meta {tag}", "published_at": "2026-11-30T08:00:00Z",
            "prerelease": False, "assets": assets}


def _body_reply(req, data):
    """200 with DATA, or 206 for a "bytes=a-b" Range."""
    rng = req.headers.get("Range", "")
    if rng.startswith("bytes="):
        first, _, last = rng[6:].partition("-")
        first = int(first or 0)
        last = min(int(last) if last else len(data) - 1, len(data) - 1)
        part = data[first:last + 1]
        return Reply(206, part, "application/octet-stream",
                     headers={"Content-Range": f"bytes {first}-{last}/{len(data)}"})
    return Reply(200, data, "application/octet-stream")


def _plain(req, host, path, ctl):
    """The answer of HOST to PATH without any switch."""
    if host == API_HOST:
        if req.method in ("GET", "HEAD") and path == f"/repos/{REPO}/releases/latest":
            return json_reply(listing(ctl))
        return Reply(404, '{"message":"Not Found"}', "application/json")
    if host == CODE_HOST:
        prefix = f"/{REPO}/releases/download/"
        if path.startswith(prefix):
            scheme = "http" if ctl.get("redirect_http") else "https"
            return Reply(302, headers={"Location": f"{scheme}://{OBJECTS_HOST}/release/{path[len(prefix):]}"})
        return Reply(404, "Not Found")
    if host == OBJECTS_HOST:
        if path.startswith("/release/"):
            data = _payload(ctl) if path.endswith(".gz") else b"\0" * 1024
            return _body_reply(req, data)
        return Reply(404, "Not Found")
    if host in MIRROR_HOSTS:
        inner = path[1:]
        if inner.startswith("https:/") and not inner.startswith("https://"):
            inner = "https://" + inner[len("https:/"):]
        for _ in range(5):  # the proxy follows redirects itself
            u = urllib.parse.urlsplit(inner)
            if u.scheme != "https" or u.hostname not in (API_HOST, CODE_HOST, OBJECTS_HOST):
                return Reply(403, "forbidden target")
            reply = _plain(req, u.hostname, u.path, ctl)
            if reply.status != 302:
                return reply
            inner = reply.headers["Location"]
        return Reply(508, "redirect loop")
    return Reply(404, "Not Found")


FLOOD_BYTES = 4 * 1024 * 1024 - 1  # one byte under the daemon's listing cap


def flood(shape):
    """A listing of empty objects, FLOOD_BYTES long."""
    head, tail = ("[", "]") if shape == "array" else ('{"tag_name":"v9","assets":[', "]}")
    count = (FLOOD_BYTES - len(head) - len(tail) + 1) // 3
    body = head + ",".join(["{}"] * count) + tail
    return (body + " " * (FLOOD_BYTES - len(body))).encode()


def answer(req, **_):
    ctl = _control()
    switches = ctl.get("hosts", {}).get(req.host, {})
    if switches.get("flood") and req.path.endswith(f"/repos/{REPO}/releases/latest"):
        return Reply(200, flood(switches["flood"]), "application/json")
    if switches.get("stall"):
        time.sleep(3600)
    if switches.get("delay"):
        time.sleep(float(switches["delay"]))
    if "status" in switches:
        return Reply(int(switches["status"]), f"switched status {switches['status']}\n")
    if req.method == "GET" and "get_status" in switches:
        return Reply(int(switches["get_status"]), f"switched status {switches['get_status']}\n")
    if req.method == "HEAD" and switches.get("head_405"):
        return Reply(405, headers={"Allow": "GET"})
    reply = _plain(req, req.host, req.path, ctl)
    if reply.status not in (200, 206) or not reply.body:
        return reply
    data = reply.body
    cut = len(data) // 2 if switches.get("truncate") or switches.get("truncate_nolength") else len(data)
    unsized = switches.get("truncate_nolength") or switches.get("nolength")
    length = None if unsized else switches.get("length", len(data))
    pause = float(switches.get("chunk_delay", 0))

    def chunks():
        for i in range(0, cut, CHUNK):
            if pause and i:
                time.sleep(pause)
            yield data[i:min(i + CHUNK, cut)]

    return Reply(reply.status, b"", headers=reply.headers, stream=chunks(), length=length)


api = Site(API_HOST)
downloads = Site(CODE_HOST)
objects = Site(OBJECTS_HOST)
mirrors = Site(*MIRROR_HOSTS)
for _site in (api, downloads, objects, mirrors):
    _site.route("*", "/{rest*}")(answer)
SITES = [api, downloads, objects, mirrors]


class CodeHost:
    """Test side: what the fake code host serves in BOX."""

    def __init__(self, box):
        self.box = box
        os.makedirs(box.share("codehost"), exist_ok=True)
        self._ctl = {}

    def publish(self, core_bytes, tag="v1.19.40"):
        with open(self.box.share("codehost/core.bin.tmp"), "wb") as f:
            f.write(core_bytes)
        os.replace(self.box.share("codehost/core.bin.tmp"), self.box.share("codehost/core.bin"))
        self.control(tag=tag)

    def control(self, **settings):
        """Merges SETTINGS into the switches; hosts=None clears the per-host ones."""
        for key, value in settings.items():
            if value is None:
                self._ctl.pop(key, None)
            else:
                self._ctl[key] = value
        with open(self.box.share("codehost/control.json.tmp"), "w") as f:
            json.dump(self._ctl, f)
        os.replace(self.box.share("codehost/control.json.tmp"), self.box.share("codehost/control.json"))

    def archive(self):
        """The bytes a download serves right now."""
        with open(self.box.share("codehost/core.bin"), "rb") as f:
            data = f.read()
        return data if self._ctl.get("raw") else gzip.compress(data, compresslevel=6, mtime=0)
