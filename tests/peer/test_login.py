"""Login commands and the run-time settings requests, through the independent
Python peer against kp_test_srv loading a configuration file. The login key
and the password cipher are computed here with hashlib and a local RC4.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import base64
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

WRONG = "Wrong user or password"
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
CAROL, CAROL_PW = "carol", "carol-pw.3"


def login_key(user, passwd, challenge):
    return hashlib.sha1(("kpmo-" + user + passwd + challenge).encode()).hexdigest()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def encipher(text, key):
    return base64.b64encode(rc4(key.encode(), text.encode())).decode()


def init(c, user, passwd):
    return c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])


def init2(c, user, ver=1):
    return c.request(90, [("user", STRING, user), ("ver", INT32, ver)])


def init3(c, key):
    return c.request(91, [("lkey", STRING, key)])


def ioctl2(c, cmd, data=b"", olen=256):
    return c.request(8, [("fd", INT64, 0), ("cmd", INT32, cmd), ("data", BINARY, data),
                         ("olen", INT32, olen)])


def challenge_login(c, user, passwd):
    """init2 then init3 with the key built here; the key and the init3 reply."""
    r = init2(c, user)
    key = login_key(user, passwd, r["cert"])
    return key, init3(c, key)


def served(c):
    """True when a command behind the login gate gets an answer (the gate
    ends the session of a client not logged in)."""
    c.send_raw(frames.kpp_client.frame(4, frames.EMPTY_ROOT))
    try:
        c.reply()
        return True
    except frames.kpp_client.Closed:
        return False


class LoginCase(unittest.TestCase):
    server_section = {"user": ADMIN, "passwd": ADMIN_PW}
    login_section = {"login_fail_count": "3"}
    more_users = ""

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="login.", dir=base)
        self.users = os.path.join(self.tmp, "users.ini")
        with open(self.users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW) + self.more_users)
        self.conf = os.path.join(self.tmp, "kpmo.ini")
        kpmo = dict(self.server_section, user_conf=self.users)
        with open(self.conf, "w") as f:
            f.write("[kpmo]\n" + "".join("%s=%s\n" % kv for kv in kpmo.items()))
            f.write("[login]\n" + "".join("%s=%s\n" % kv for kv in self.login_section.items()))
        self.srv = frames.Server("--conf", self.conf)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly")
        shutil.rmtree(self.tmp)

    def client(self):
        return Client(self.srv.kpp)

    def server_log(self):
        self.srv.log.seek(0)
        return self.srv.log.read().decode(errors="replace")


class Logins(LoginCase):
    def test_password_logins(self):
        cases = [
            ("right", ADMIN, ADMIN_PW, 0, ""),
            ("user file", ALICE, ALICE_PW, 0, ""),
            ("wrong password", ADMIN, "nope", 1, WRONG),
            ("unknown user", "mallory", ADMIN_PW, 1, WRONG),
            ("empty user", "", ADMIN_PW, 1, WRONG),
            ("empty password", ADMIN, "", 1, WRONG),
        ]
        for what, user, pw, code, text in cases:
            with self.subTest(what), self.client() as c:
                r = init(c, user, pw)
                self.assertEqual((r["errno"], r["errno_str"], r["os_type"]), (code, text, 2))
                self.assertEqual(served(c), code == 0)

    def test_challenge_logins(self):
        with self.subTest("right key, ver echoed"), self.client() as c:
            r = init2(c, ALICE, ver=7)
            self.assertEqual((r["errno"], r["ver"], r["errno_str"]), (0, 7, ""))
            self.assertRegex(r["cert"], "^[0-9a-f]{256}$")
            self.assertEqual(init3(c, login_key(ALICE, ALICE_PW, r["cert"]))["errno"], 0)
            self.assertTrue(served(c))
        with self.subTest("unknown user looks like a known one"), self.client() as c:
            r = init2(c, "mallory")
            self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
            self.assertRegex(r["cert"], "^[0-9a-f]{256}$")
            r = init3(c, login_key("mallory", "", r["cert"]))
            self.assertEqual((r["errno"], r["errno_str"]), (1, WRONG))
            self.assertFalse(served(c))
        for what, key in (("empty key", ""), ("made-up key", "0" * 40)):
            with self.subTest("init3 without init2: " + what), self.client() as c:
                r = init3(c, key)
                self.assertEqual((r["errno"], r["errno_str"]), (1, WRONG))
                self.assertFalse(served(c))
        with self.subTest("the key of a failed check is gone"), self.client() as c:
            r = init2(c, ALICE)
            self.assertEqual(init3(c, "f" * 40)["errno"], 1)
            # The right key of the same challenge no longer logs in.
            self.assertEqual(init3(c, login_key(ALICE, ALICE_PW, r["cert"]))["errno"], 1)
            self.assertFalse(served(c))
        with self.subTest("no challenge on a logged-in session"), self.client() as c:
            self.assertEqual(init(c, ALICE, ALICE_PW)["errno"], 0)
            r = init2(c, ADMIN)
            self.assertEqual((r["errno"], r["cert"], r["errno_str"]), (1, "", WRONG))
            self.assertEqual(init3(c, "0" * 40)["errno"], 1)
            self.assertTrue(served(c))
        with self.subTest("empty password by challenge"), self.client() as c:
            self.assertEqual(challenge_login(c, ADMIN, "")[1]["errno"], 1)

    def test_blocked_after_the_failure_limit(self):
        # The account that failed is blocked at its address, the right
        # password and the challenge included; another account of the same
        # address is not: one local account cannot lock the admin out.
        for _ in range(3):
            with self.client() as c:
                self.assertEqual(init(c, ALICE, "nope")["errno"], 1)
        with self.client() as c:
            r = init(c, ALICE, ALICE_PW)
            self.assertEqual(r["errno"], 2)
            self.assertRegex(r["errno_str"], r"^Login failed 3 times, Please try again in ")
            self.assertEqual(init2(c, ALICE)["errno"], 2)
            self.assertFalse(served(c))
        with self.client() as c:
            self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
            self.assertTrue(served(c))
        with self.client() as c:
            self.assertEqual(challenge_login(c, ADMIN, ADMIN_PW)[1]["errno"], 0)

    def test_exit_closes_without_reply(self):
        with self.client() as c:
            self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
            c.send_raw(frames.kpp_client.frame(2, frames.EMPTY_ROOT))
            self.assertTrue(c.wait_closed())

    def test_exit_frees_a_recoverable_session(self):
        def recoverable_session():
            c = self.client()
            self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
            self.assertEqual(ioctl2(c, 101, b"0\0")["errno"], 0)
            return c, ioctl2(c, 102)["data"].rstrip(b"\0") + b"\0"

        def status(sid):
            with self.client() as c:
                self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
                return ioctl2(c, 106, sid)

        dropped, dropped_id = recoverable_session()
        dropped.close()
        # A broken connection leaves it detached (no thread) for re-attach.
        frames.wait_until(lambda: status(dropped_id)["data"] == b"0\0", "the detached session")
        ended, ended_id = recoverable_session()
        ended.send_raw(frames.kpp_client.frame(2, frames.EMPTY_ROOT))
        self.assertTrue(ended.wait_closed())
        ended.close()
        frames.wait_until(lambda: status(ended_id)["errno"] != 0, "the session freed by exit")

    def test_plain_password_warned_once_and_never_logged(self):
        for _ in range(3):
            with self.client() as c:
                self.assertEqual(init(c, ALICE, ALICE_PW)["errno"], 0)
        log = self.server_log()
        self.assertEqual(log.count("password login over plain kpp"), 1, log)
        self.assertNotIn(ALICE_PW, log)
        self.assertNotIn(ADMIN_PW, log)


class OpenServer(LoginCase):
    """A file without credentials: nobody logs in with empty ones; a user of
    the user file with the admin (shell) right may set the default user and
    switch the server read-only, a user who may only write may not."""

    server_section = {"permit_root_login": "1"}
    more_users = "[%s]\npasswd=%s\nshell_enable=1\n" % (CAROL, CAROL_PW)

    def saved_conf(self):
        with open(self.conf, encoding="utf-8-sig") as f:
            return f.read()

    def test_empty_credentials_serve_nobody(self):
        with self.client() as c:
            self.assertEqual(init(c, "", "")["errno"], 1)
            self.assertEqual(challenge_login(c, "", "")[1]["errno"], 1)
            self.assertFalse(served(c))

    def test_first_user_round_trip(self):
        with self.client() as c:
            key, r = challenge_login(c, CAROL, CAROL_PW)
            self.assertEqual(r["errno"], 0)
            r = ioctl2(c, 10)
            self.assertEqual((r["errno"], r["data"]), (0, b"allow_add_user=1\nallow_set_readonly=1\0"))
            text = "user=%s\npasswd=%s\n" % (encipher(ADMIN, key), encipher(ADMIN_PW, key))
            self.assertEqual(ioctl2(c, 11, text.encode() + b"\0")["errno"], 0)
            self.assertEqual(ioctl2(c, 10)["data"], b"allow_add_user=0\nallow_set_readonly=1\0")
        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o600)
        self.assertRegex(self.saved_conf(), r"(?m)^user\s*=\s*%s\s*$" % ADMIN)
        with self.client() as c:
            self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
        self.assertNotIn(ADMIN_PW, self.server_log())

    def test_a_user_who_may_only_write_cannot_make_itself_admin(self):
        before = self.saved_conf()
        with self.client() as c:
            key, r = challenge_login(c, ALICE, ALICE_PW)
            self.assertEqual(r["errno"], 0)
            r = ioctl2(c, 10)
            self.assertEqual((r["errno"], r["data"]), (0, b"allow_add_user=0\nallow_set_readonly=0\0"))
            text = "user=%s\npasswd=%s\n" % (encipher(ADMIN, key), encipher(ADMIN_PW, key))
            for req in (text.encode() + b"\0", b"readonly=1\0"):
                with self.subTest(req=req[:8]):
                    self.assertNotEqual(ioctl2(c, 11, req)["errno"], 0)
        with self.client() as c:
            self.assertNotEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
        with self.client() as c:
            self.assertEqual(init(c, ALICE, ALICE_PW)["errno"], 0)
            self.assertEqual(ioctl2(c, 10)["data"], b"allow_add_user=0\nallow_set_readonly=0\0")
        self.assertEqual(self.saved_conf(), before)

    def test_readonly_switch_is_saved(self):
        with self.client() as c:
            self.assertEqual(challenge_login(c, CAROL, CAROL_PW)[1]["errno"], 0)
            self.assertEqual(ioctl2(c, 11, b"readonly=1\0")["errno"], 0)
            self.assertEqual(ioctl2(c, 10)["data"], b"allow_add_user=1\nallow_set_readonly=0\0")
            # Read-only now: no further changes, from anyone.
            self.assertNotEqual(ioctl2(c, 11, b"readonly=1\0")["errno"], 0)
        self.assertRegex(self.saved_conf(), r"(?m)^readonly\s*=\s*1\s*$")


class UnusableCredential(unittest.TestCase):
    """A configured password the server cannot use stops the start: served
    without it, the server would lose its owner's login and fall back to the
    first-user state."""

    def test_a_password_with_a_forbidden_character_stops_the_start(self):
        tmp = tempfile.mkdtemp(prefix="login.", dir=os.environ.get("KP_TEST_TMP") or None)
        self.addCleanup(shutil.rmtree, tmp)
        for pw in ("pw@host", "two words", "pw#1", "pw;1"):
            with self.subTest(pw=pw):
                conf = os.path.join(tmp, "kpmo.ini")
                with open(conf, "w") as f:
                    f.write("[kpmo]\nuser=%s\npasswd=%s\n" % (ADMIN, pw))
                r = subprocess.run([frames.SRV, "--conf", conf, "--kpp", "0"], capture_output=True,
                                   text=True, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("%s:3: passwd: holds " % conf, r.stdout + r.stderr)
                self.assertNotIn(pw, r.stdout + r.stderr)


if __name__ == "__main__":
    if not frames.SRV:
        sys.exit("KP_TEST_SRV is not set")
    unittest.main()
