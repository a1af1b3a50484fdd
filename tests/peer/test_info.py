"""Server information (4) and the device list (3) through the independent
Python peer: the info text against uname -m, hostname and the byte order of
the build, the rights of each user, and the device list over virtual test
devices with a blacklist.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
CMD_LSBLK, CMD_INFO = 3, 4
REFUSED = (-10, "Permission denied (blocked by config)")

# name, (may write, may list, may run a shell)
USERS = {
    "plain": (0, 0, 0),
    "lister": (1, 1, 0),
}

VDEVS = [
    {"name": "/kp-vdev-peer/disk0", "type": "zero", "size": "1M", "sector_bytes": 4096,
     "info": "PEER DISK"},
    {"name": "/kp-vdev-peer/disk1", "type": "zero", "size": "64K"},
    {"name": "/kp-vdev-peer/hidden0", "type": "zero", "size": "1M"},
    {"name": "/dev/loop98", "type": "zero", "size": "1M"},
]
BLACKLIST = "/KP-VDEV-PEER/HIDDEN*|/dev/loop9*"


def tool(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def parse_info(text):
    pairs = re.findall(r"([a-z_]+)=\[([^\]\n]*)\]\n", text)
    assert "".join("%s=[%s]\n" % p for p in pairs) == text, "every line is name=[value]: %r" % text
    return pairs


def parse_lsblk(text):
    devs = []
    for n, key, value in re.findall(r"dev\[(\d+)\]\.([a-z_]+)=\[([^\]\n]*)\]\n", text):
        if int(n) == len(devs):
            devs.append({})
        assert int(n) == len(devs) - 1, "numbers run in order"
        devs[-1][key] = value
    return devs


class InfoCase(unittest.TestCase):
    readonly = 0

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="info.", dir=base)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            for name, (write, lsblk, shell) in USERS.items():
                f.write("[%s]\npasswd=pw-%s.x\nwrite_enable=%d\nlsblk_enable=%d\n"
                        "shell_enable=%d\n" % (name, name, write, lsblk, shell))
        vdev = os.path.join(self.tmp, "vdev.json")
        with open(vdev, "w") as f:
            json.dump({"dev": VDEVS}, f)
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nvdev_conf_file=%s\n"
                    "lsblk_blacklist=%s\nreadonly=%d\n"
                    % (ADMIN, ADMIN_PW, users, vdev, BLACKLIST, self.readonly))
        self.srv = frames.Server("--conf", conf)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def login(self, user):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        pw = ADMIN_PW if user == ADMIN else "pw-%s.x" % user
        r = c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def info(self, user):
        r = self.login(user).request(CMD_INFO, [("param", STRING, "ignored")])
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
        return parse_info(r["info"])


class Info(InfoCase):
    def test_platform_lines_match_the_machine(self):
        pairs = self.info(ADMIN)
        names = [k for k, _ in pairs]
        self.assertEqual(names, ["ver", "plat", "arch", "bit", "order", "hostname", "log_file",
                                 "is_root", "readonly", "allow_lsblk", "allow_shell"])
        v = dict(pairs)
        self.assertEqual(v["plat"], "linux")
        self.assertEqual(v["arch"], tool("uname", "-m"))
        self.assertEqual(v["bit"], str(struct.calcsize("P") * 8))
        self.assertEqual(v["order"], sys.byteorder)
        self.assertEqual(v["hostname"], tool("hostname"))
        self.assertEqual(v["is_root"], "1" if os.geteuid() == 0 else "0")

    def test_rights_of_each_user(self):
        # user: readonly, allow_lsblk, allow_shell
        want = {ADMIN: ("0", "1", "1"), "plain": ("1", "0", "0"), "lister": ("0", "1", "0")}
        for user, flags in want.items():
            v = dict(self.info(user))
            self.assertEqual((v["readonly"], v["allow_lsblk"], v["allow_shell"]), flags, user)

    def test_device_list_over_virtual_devices_with_the_blacklist(self):
        for user in (ADMIN, "lister"):
            r = self.login(user).request(CMD_LSBLK)
            self.assertEqual((r["errno"], r["errno_str"]), (0, "Success."), user)
            devs = parse_lsblk(r["lsblk"])
            ours = [d for d in devs if d["name"].startswith("/kp-vdev-peer/")]
            self.assertEqual(ours, [
                {"name": "/kp-vdev-peer/disk0", "len": "1048576", "ssize": "4096",
                 "model": "PEER DISK"},
                {"name": "/kp-vdev-peer/disk1", "len": "65536", "ssize": "512"},
            ], user)
            names = [d["name"] for d in devs]
            self.assertNotIn("/dev/loop98", names)
            self.assertEqual(len(names), len(set(names)), "each device once")

    def test_device_list_refused_without_the_right(self):
        c = self.login("plain")
        r = c.request(CMD_LSBLK)
        self.assertEqual((r["errno"], r["errno_str"], r["lsblk"]), REFUSED + ("",))
        # The session goes on.
        self.assertEqual(c.request(CMD_INFO)["errno"], 0)


class ReadOnlyServer(InfoCase):
    readonly = 1

    def test_every_user_reads_readonly(self):
        for user in (ADMIN, "plain", "lister"):
            self.assertEqual(dict(self.info(user))["readonly"], "1", user)


if __name__ == "__main__":
    unittest.main()
