"""Who may use the console API, and what other paths answer."""
import pytest

TOKEN = "0123456789abcdef0123456789abcdef"
UNAUTHORIZED = ('{"error":"Unauthorized","message":"未提供有效管理凭据或 Token 已失效，'
                '请通过 OpenWrt LuCI 界面安全访问"}')


@pytest.fixture
def daemon(zarn):
    return zarn(token=TOKEN)


def get(box, path, headers=None):
    return box.http(9090, "GET", path, headers=headers)


@pytest.mark.parametrize("path, headers", [
    ("/api/status", {}),
    ("/api/status", {"Authorization": "Bearer wrong"}),
    ("/api/status", {"X-API-Token": TOKEN[:-1]}),
    ("/api/status?token=", {}),
])
def test_missing_or_wrong_token_is_refused(box, daemon, path, headers):
    r = get(box, path, headers)
    assert r.status == 401
    assert r.header("Content-Type", "").startswith("application/json")
    assert r.text == UNAUTHORIZED


@pytest.mark.parametrize("path, headers", [
    ("/api/status", {"Authorization": f"Bearer {TOKEN}"}),
    ("/api/status", {"X-API-Token": TOKEN}),
    ("/api/status?token=" + TOKEN, {}),
])
def test_each_token_form_is_accepted(box, daemon, path, headers):
    assert get(box, path, headers).status != 401


def test_wrong_method_is_405_with_allow(box, daemon):
    r = box.http(9090, "PUT", "/api/status", headers={"X-API-Token": TOKEN}, body=b"{}")
    assert r.status == 405
    assert r.header("Allow") == "GET,HEAD"


@pytest.mark.parametrize("headers", [{}, {"X-API-Token": TOKEN}])
def test_percent_encoded_api_prefix_is_not_the_api(box, daemon, headers):
    r = get(box, "/%61pi/status", headers)
    assert r.status != 401
    assert not r.header("Content-Type", "").startswith("application/json"), r
