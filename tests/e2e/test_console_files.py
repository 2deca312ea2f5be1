"""The built-in console files through the daemon's own server: every method,
HEAD without a body, no token asked, nothing but the content type added."""
import pytest

TOKEN = "console-files-token"


@pytest.mark.parametrize("method, path, body, kind", [
    ("GET", "/", None, "text/html"),
    ("GET", "/nodes?tab=1", None, "text/html; charset=utf-8"),
    ("GET", "/api/nothing-here", None, "text/html; charset=utf-8"),
    ("POST", "/icons.svg", b'{"a": 1}', "image/svg+xml"),
    ("DELETE", "//favicon.svg?v=2", None, "image/svg+xml"),
])
def test_files_for_any_method_without_a_token(box, zarn, method, path, body, kind):
    zarn(token=TOKEN)
    r = box.http(9090, method, path, body=body,
                 headers={"Content-Type": "application/json"} if body else None)
    assert (r.status, r.header("Content-Type")) == (200, kind), r
    # No caching headers, no transfer compression: type and length only.
    assert {k.lower() for k in r.headers.keys()} <= {"content-type", "content-length", "connection"}, \
        r.headers.items()
    assert int(r.header("Content-Length")) == len(r.body)
    if kind.startswith("text/html"):
        assert r.body.startswith(b"<!doctype html>") and b"Content-Security-Policy" in r.body
    else:
        assert r.body.lstrip().startswith(b"<svg")


def test_head_sends_the_length_without_the_body(box, zarn):
    zarn(token=TOKEN)
    full = box.http(9090, "GET", "/")
    head = box.http(9090, "HEAD", "/")
    assert (head.status, head.header("Content-Type"), head.body) == (200, "text/html", b"")
    assert int(head.header("Content-Length")) == len(full.body) > 0
    # Decoded afresh each time, the same bytes.
    assert box.http(9090, "GET", "/index.html").body == full.body
