"""Login commands and the run-time settings requests, through the independent
Python peer against kp_test_srv loading a configuration file. The login key
and the password cipher are computed here with hashlib and a local RC4.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import base64
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kpmo"))

from kpp_client import Client, Closed, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402
from waiting import spread  # noqa: E402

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


def client_from(port, source):
    """A client whose connection comes from the loopback address source."""
    c = Client.__new__(Client)
    c.sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                      source_address=(source, 0))
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def source(i):
    """The i-th loopback address after 127.0.0.1: all of them are one host."""
    return "127.0.%d.%d" % (i // 250, 2 + i % 250)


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
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def client(self):
        return Client(self.srv.kpp)

    def server_log(self):
        return read_whole(self.srv.log).decode(errors="replace")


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


GUESS_TURN = 0.3  # login_guess_interval_ms of the guessing cases, in seconds
BUSY = "login_guess_queue"  # named by every refusal of a login that may not wait


class Guessing(LoginCase):
    """Guesses from a hundred addresses of the machine: they are one host,
    whose logins past login_fail_count each get a turn of their own; no
    delay per connection helps here."""

    server_section = dict(LoginCase.server_section, login_fail_delay_ms="0")
    login_section = {"login_fail_count": "3", "login_guess_interval_ms": "300",
                     "login_guess_queue": "2"}

    def guess(self, i):
        """A wrong guess at an unknown name from the i-th address, by password
        (even i) or by challenge key (odd i): (errno or None when closed
        unanswered, the text, the monotonic time of the answer)."""
        with client_from(self.srv.kpp, source(i)) as c:
            try:
                if i % 2 == 0:
                    r = init(c, "ghost%d" % i, "guess-%d" % i)
                else:
                    r = init2(c, "ghost%d" % i)
                    if r["errno"] == 0:
                        r = init3(c, login_key("ghost%d" % i, "guess", r["cert"]))
            except Closed:
                return None, "", time.monotonic()
            t = time.monotonic()
            if r["errno"] == 3:
                self.assertIn(BUSY, r["errno_str"])
                self.assertTrue(c.wait_closed(), "a login that may not wait is closed")
            return r["errno"], r["errno_str"], t

    def assert_right_passwords_work(self):
        with self.client() as c:
            self.assertEqual(init(c, ADMIN, ADMIN_PW)["errno"], 0)
            self.assertTrue(served(c))
        with client_from(self.srv.kpp, source(200)) as c:
            self.assertEqual(challenge_login(c, ALICE, ALICE_PW)[1]["errno"], 0)

    def test_one_guess_after_another_each_waits_its_turn(self):
        n, free = 14, 4  # the fourth failure passes the count of 3
        sent, answered = [], []
        for i in range(n):
            sent.append(time.monotonic())
            errno, text, t = self.guess(i)
            self.assertEqual((errno, text), (1, WRONG), i)
            answered.append(t)
        # A lower bound, whatever the load: from the first paced guess on,
        # each was judged one turn after the one before at the earliest.
        self.assertGreaterEqual(answered[-1] - sent[free], (n - free - 1) * GUESS_TURN - 0.05)
        self.assert_right_passwords_work()

    def test_a_hundred_addresses_guessing_at_once_get_one_turn_each_interval(self):
        answers, elapsed = spread(self.guess, 100)
        judged = sum(a[0] == 1 for a in answers)
        busy = sum(a[0] == 3 for a in answers)
        self.assertEqual(len(answers), 100)
        self.assertEqual(sum(a[0] in (1, 3, None) for a in answers), 100, answers)
        # Up to the count, what the ten connections had under way then, and
        # one at each turn of the time taken.
        self.assertLessEqual(judged, 3 + 10 + 1 + elapsed / GUESS_TURN, (judged, busy, elapsed))
        self.assert_right_passwords_work()


class GuessingClosed(LoginCase):
    """A turn of a minute: past the count the first login is judged now and
    every other one would wait longer than a login may, so it is refused
    unjudged and its connection closed, not kept waiting."""

    login_section = {"login_fail_count": "3", "login_guess_interval_ms": "60000",
                     "login_guess_queue": "1"}

    def test_parallel_connections_beyond_the_queue_are_closed(self):
        for i in range(4):
            with client_from(self.srv.kpp, source(i)) as c:
                self.assertEqual(init(c, "ghost%d" % i, "x")["errno"], 1)
        conns = [client_from(self.srv.kpp, source(10 + i)) for i in range(6)]
        try:
            for i, c in enumerate(conns):
                c.send_raw(frame(1, encode_payload([("user", STRING, "ghost1%d" % i),
                                                    ("passwd", STRING, "x")])))
            replies = [c.reply() for c in conns]
            self.assertEqual(sorted(r["errno"] for r in replies), [1, 3, 3, 3, 3, 3])
            for c, r in zip(conns, replies):
                if r["errno"] == 3:
                    self.assertRegex(r["errno_str"], r"^Too many logins from your address wait "
                                     r"their turn \(one each 60000 ms, login_guess_interval_ms; "
                                     r"at most 1 waiting, login_guess_queue\)")
                    self.assertTrue(c.wait_closed())
        finally:
            for c in conns:
                c.close()
        # A challenge too is refused before it is made.
        with client_from(self.srv.kpp, source(30)) as c:
            r = init2(c, ALICE)
            self.assertEqual((r["errno"], r["cert"]), (3, ""))
            self.assertTrue(c.wait_closed())


class GuessingServerWide(LoginCase):
    """Past login_fail_rate failures a minute of all hosts together, a host
    that has not logged in waits for a server-wide turn (60 s / 10 here,
    longer than a login may wait: one judged, the next refused); a host
    that logged in is not slowed by the others' failures."""

    server_section = dict(LoginCase.server_section, login_fail_delay_ms="0")
    login_section = {"login_fail_count": "1000", "login_fail_rate": "10"}

    def test_unknown_hosts_share_one_turn_while_the_server_is_guessed_at(self):
        def guess(i):
            with client_from(self.srv.kpp, source(i)) as c:
                return init(c, "ghost%d" % i, "x")

        for i in range(11):
            self.assertEqual(guess(i)["errno"], 1, i)
        r = guess(11)
        self.assertEqual(r["errno"], 3)
        self.assertRegex(r["errno_str"], r"^Too many failed logins on this server \(more than 10 "
                         r"a minute, login_fail_rate\): new addresses wait their turn")

        def logged_in():
            with self.client() as c:
                return init(c, ADMIN, ADMIN_PW)["errno"] == 0

        # The right password gets in at the next turn; its host is known
        # from then on.
        frames.wait_until(logged_in, "the admin's login at the next server-wide turn")
        for i in range(20, 25):
            self.assertEqual(guess(i)["errno"], 1, i)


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
