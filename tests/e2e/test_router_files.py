"""The daemon's marks on the router's configuration at start-up: its UCI
package with the geo download addresses, and the nginx location, checked
with Debian's nginx running in the box in front of the daemon."""
import os
import time

import pytest

from box.sandbox import _BoxHTTPConnection

TOKEN = "0123456789abcdef0123456789abcdef"
LOCATION = "/etc/nginx/conf.d/zarn-helper.locations"
LOCATION_BLOCK = """location /zarn-helper/ {
    proxy_pass http://127.0.0.1:19090/;
    proxy_http_version 1.1;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "upgrade";
    proxy_set_header Host $host;
    proxy_set_header X-Real-IP $remote_addr;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_read_timeout 300s;
    proxy_send_timeout 300s;
}

location = /zarn-helper {
    return 301 /zarn-helper/$is_args$args;
}
"""
CDN = "https://testingcf.jsdelivr.net/gh"
UCI_SHOW = f"""zarn-helper.config=openclash
zarn-helper.config.geo_custom_url='{CDN}/alecthw/mmdb_china_ip_list@release/lite/Country.mmdb'
zarn-helper.config.geosite_custom_url='{CDN}/MetaCubeX/meta-rules-dat@release/geosite.dat'
zarn-helper.config.geoip_custom_url='{CDN}/MetaCubeX/meta-rules-dat@release/geoip.dat'
zarn-helper.config.geoasn_custom_url='{CDN}/P3TERX/GeoLite.mmdb@download/GeoLite2-ASN.mmdb'
zarn-helper.config.chnr_custom_url='https://ispip.clang.cn/all_cn.txt'
zarn-helper.config.chnr6_custom_url='https://ispip.clang.cn/all_cn_ipv6.txt'
"""
DEPLOYED = "已自动部署/更新 Nginx 反向代理配置: " + LOCATION

# A server whose only locations are the daemon's, on 127.0.0.1:8080 (the
# fake internet holds :80 and :443).
TEST_CONF = """user root;
worker_processes 1;
pid /tmp/nginx-test.pid;
error_log stderr;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path /tmp/nginx-body;
    proxy_temp_path /tmp/nginx-proxy;
    fastcgi_temp_path /tmp/nginx-fastcgi;
    uwsgi_temp_path /tmp/nginx-uwsgi;
    scgi_temp_path /tmp/nginx-scgi;
    server {
        listen 127.0.0.1:8080;
        include /etc/nginx/conf.d/*.locations;
    }
}
"""


def test_first_start_writes_package_and_location_then_leaves_them(box, zarn):
    assert len(LOCATION_BLOCK.encode()) == 455
    os.makedirs(box.path("/etc/nginx/conf.d"))
    d = zarn(token=TOKEN)
    assert box.run(["uci", "show", "zarn-helper"]).stdout == UCI_SHOW
    assert box.read_text(LOCATION) == LOCATION_BLOCK
    assert oct(os.stat(box.path(LOCATION)).st_mode & 0o777) == oct(0o644)
    assert box.calls().count("nginx reload") == 1
    assert any("INFO" in line and line.endswith(DEPLOYED) for line in d.lines), d.stdout
    d.stop()

    inode = os.stat(box.path(LOCATION)).st_ino
    d = zarn(token=TOKEN)
    assert os.stat(box.path(LOCATION)).st_ino == inode
    assert box.calls().count("nginx reload") == 1
    assert not any(DEPLOYED in line for line in d.lines)
    d.stop()

    # One byte off: rewritten and reloaded.
    box.write_text(LOCATION, LOCATION_BLOCK[:-1])
    zarn(token=TOKEN)
    assert box.read_text(LOCATION) == LOCATION_BLOCK
    assert box.calls().count("nginx reload") == 2


def test_without_conf_d_nothing_and_bind_never_changes_the_port(box, zarn):
    zarn(token=TOKEN, bind="127.0.0.1:9191")
    assert not box.exists("/etc/nginx/conf.d")
    assert "nginx reload" not in box.calls()


def test_location_forwards_to_19090_whatever_bind_says(box, zarn):
    os.makedirs(box.path("/etc/nginx/conf.d"))
    zarn(token=TOKEN, bind="127.0.0.1:9191")
    assert box.read_text(LOCATION) == LOCATION_BLOCK


def test_existing_package_is_kept_and_its_options_reset(box, zarn):
    box.write_text("/etc/config/zarn-helper",
                   "config zarn-helper 'config'\n\toption geoip_custom_url 'https://mine/geoip.dat'\n"
                   "\toption keep_me 'yes'\n")
    zarn(token=TOKEN)
    assert box.run(["uci", "-q", "get", "zarn-helper.config.keep_me"]).stdout.strip() == "yes"
    assert box.run(["uci", "-q", "get", "zarn-helper.config.geoip_custom_url"]).stdout.strip() == \
        f"{CDN}/MetaCubeX/meta-rules-dat@release/geoip.dat"
    assert box.run(["uci", "-q", "get", "zarn-helper.config"]).stdout.strip() == "openclash"


def nginx_request(box, method, path, headers=None, body=None, timeout=10):
    """One request to the box's nginx on 127.0.0.1:8080."""
    conn = _BoxHTTPConnection(box, 8080, timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


@pytest.fixture
def nginx(box):
    box.write_text("/etc/nginx/test.conf", TEST_CONF)
    yield lambda: box.spawn(["/usr/sbin/nginx", "-c", "/etc/nginx/test.conf", "-e", "stderr",
                             "-g", "daemon off;"])


def test_nginx_in_front_of_the_daemon(box, zarn, nginx):
    os.makedirs(box.path("/etc/nginx/conf.d"))
    box.write_text("/etc/nginx/conf.d/other.conf", "this is not included\n")
    zarn(token=TOKEN, bind="127.0.0.1:19090")
    check = box.run(["/usr/sbin/nginx", "-t", "-c", "/etc/nginx/test.conf", "-e", "stderr"])
    assert check.returncode == 0, check.stderr
    proc = nginx()
    deadline = time.monotonic() + 60
    while True:
        try:
            box.connect(8080).close()
            break
        except OSError:
            assert proc.poll() is None, proc.stderr.read().decode()
            assert time.monotonic() < deadline, "nginx did not listen"
            time.sleep(0.1)

    status, headers, _ = nginx_request(box, "GET", f"/zarn-helper?token={TOKEN}")
    assert status == 301
    assert headers["Location"].endswith(f"/zarn-helper/?token={TOKEN}"), headers

    status, _, body = nginx_request(box, "GET", f"/zarn-helper/api/geo/status?token={TOKEN}")
    assert status == 200, body
    assert b'"name":"Country.mmdb"' in body
    status, _, _ = nginx_request(box, "GET", "/zarn-helper/api/geo/status")
    assert status == 401

    status, _, body = nginx_request(box, "POST", "/zarn-helper/api/geo/update",
                                 headers={"X-API-Token": TOKEN, "Content-Type": "application/json"},
                                 body=b'{"files":[]}')
    assert status == 200, body
    assert "成功更新 0 个指定的 GEO 规则与 IP 库" in body.decode()
