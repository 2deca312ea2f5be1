"""Settings file and subscription store as start-up leaves them."""
import json
import os
import shutil
import stat

from test_takeover import driver_binary

CONFIG = "/etc/zarn-helper"
TOKEN = "settings-token"


def mode(box, inside):
    return stat.S_IMODE(os.stat(box.path(inside)).st_mode)


def test_unreadable_settings_warn_and_defaults_are_served(box, zarn):
    box.write_text(f"{CONFIG}/helper_settings.json", "{")
    d = zarn(token=TOKEN)
    assert any("WARN" in l and "设置文件解析失败，使用默认值: /etc/zarn-helper/helper_settings.json (" in l
               for l in d.lines), d.stdout
    r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": TOKEN})
    assert r.status == 200
    settings = r.json()
    assert list(settings)[0] == "proxy_enabled" and list(settings)[-1] == "selected_node"
    assert settings["lan_port"] == 7893 and settings["tun_mode"] == "enhanced"
    assert settings["append_rules"] == ["GEOIP,CN,DIRECT", "MATCH,Proxy"]
    # The bad file is left for the user; it is replaced only by a save.
    assert box.read_text(f"{CONFIG}/helper_settings.json") == "{"


def test_legacy_subscription_is_stored_owner_only_and_read_back(box, zarn):
    box.write_text(f"{CONFIG}/subscription.yaml", "proxies: []\n")
    first = zarn(token=TOKEN)
    assert mode(box, f"{CONFIG}/subscribe.enc") == 0o600
    assert mode(box, f"{CONFIG}/.dev_salt") == 0o600
    assert "proxies" not in box.read_text(f"{CONFIG}/subscribe.enc")
    first.stop()

    box.run(["rm", f"{CONFIG}/subscription.yaml"], check=True)
    second = zarn(token=TOKEN)
    assert not any("解密 subscribe.enc 失败" in l for l in second.lines), second.stdout
    assert any("订阅配置已成功以设备专属密钥加密保存至 /etc/zarn-helper/subscribe.enc" in l
               for l in second.lines), "start-up re-saves a non-empty store"


def test_boot_switch_follows_autostart(box, zarn):
    box.write_text(f"{CONFIG}/helper_settings.json",
                   json.dumps({"autostart": True, "proxy_enabled": True}))
    d = zarn(token=TOKEN)
    assert any("核心未安装，保持开机代理开关为关闭状态（Web 控制台正常就绪）" in l for l in d.lines)
    saved = json.loads(box.read_text(f"{CONFIG}/helper_settings.json"))
    assert saved["proxy_enabled"] is False and saved["autostart"] is True


def test_save_failures_on_a_full_disk_carry_one_step_and_the_system_text(box):
    shutil.copy(driver_binary(), box.share("takeover_driver"))
    os.chmod(box.share("takeover_driver"), 0o755)
    full = "/tmp/full"
    r = box.run(["sh", "-c", f"mkdir -p {full} && mount -t tmpfs -o size=64k tmpfs {full} && "
                 f"printf 00112233445566778899aabbccddeeff > {full}/.dev_salt && "
                 f"(dd if=/dev/zero of={full}/fill bs=4k count=64 2>/dev/null; true)"])
    assert r.returncode == 0, r.stderr
    cases = [
        (["save-settings", full], "写入设置失败: No space left on device (os error 28)\n"),
        (["save-subscription", full, "4096"],
         "写入加密订阅文件失败: No space left on device (os error 28)\n"),
    ]
    for args, error in cases:
        r = box.run(["/run/zarn-box/takeover_driver", *args], env={"NO_COLOR": "1"})
        assert (r.returncode, r.stderr) == (1, error), r.stdout
    # Nothing half-written is left behind.
    assert sorted(os.listdir(box.path(full))) == [".dev_salt", "fill"]


def test_fifos_in_place_of_the_files_do_not_stop_start_up(box, zarn):
    # Each would block an ordinary open for a writer that never comes.
    names = ["helper_settings.json", ".dev_salt", ".api_secret", "subscribe.enc"]
    box.run(["mkfifo", *[f"{CONFIG}/{n}" for n in names]], check=True)
    d = zarn()
    assert any("解密 subscribe.enc 失败 (可能硬件变动或损坏): " in l for l in d.lines), d.stdout
    # The unreadable token file was replaced by a new token, as a missing one is.
    token = box.read_text(f"{CONFIG}/.api_secret")
    assert len(token) == 32
    r = box.http(9090, "GET", "/api/settings", headers={"X-API-Token": token})
    assert r.status == 200
    assert r.json()["lan_port"] == 7893
