"""Frames, the login gate and the listeners of the RPC server, through the
independent Python peer against kp_test_srv on free loopback ports.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import fcntl
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kpp_client  # noqa: E402
from kpp_client import Client, raw_frame, EMPTY_ROOT  # noqa: E402
from kpp_payload import STRING  # noqa: E402

SRV = os.environ.get("KP_TEST_SRV", "")
UNSUPPORTED = "unsupported commands, please upgrade kpmo to the latest version"
WAIT = 30.0  # upper bound of every wait; met conditions return at once


class Server:
    """kp_test_srv with the given options, stopped by SIGTERM."""

    def __init__(self, *args, wrapper=(), env=None):
        """wrapper: a program and its options that run the server."""
        # The server's log goes to a file: an unread pipe would fill up and
        # stall it. O_APPEND: the server shares this open file, and a test
        # that seeks to read its log must not move where its next line lands.
        self.log = tempfile.TemporaryFile(dir=os.environ.get("KP_TEST_TMP") or None)
        fd = self.log.fileno()
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
        self.proc = subprocess.Popen([*wrapper, SRV, "--kpp", "0", *args], env=env,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        for line in self.proc.stdout:
            if line.startswith("kpp="):
                break
        else:
            self.log.seek(0)
            raise RuntimeError("server did not start: %s" % self.log.read().decode())
        ports = dict(kv.split("=") for kv in line.split())
        self.kpp = int(ports["kpp"])
        self.kpps = int(ports["kpps"])

    def stop(self):
        """The exit code; a failing one carries the server's log."""
        self.proc.terminate()
        rc = self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()
        self.log.seek(0)
        self.tail = self.log.read().decode(errors="replace")[-4000:]
        self.log.close()
        return rc


def conf_folder(tmp):
    """A folder of tmp's own for the server's configuration (and keys): the
    folder that holds the server's own secrets is refused whole to a user
    without the shell right, so a test serves its files beside it."""
    folder = os.path.join(tmp, "conf")
    os.makedirs(folder, exist_ok=True)
    return folder


def wait_until(pred, what):
    end = time.monotonic() + WAIT
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class ServerCase(unittest.TestCase):
    args = ()

    def setUp(self):
        self.srv = Server(*self.args)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)

    def client(self, **kw):
        return Client(self.srv.kpp, **kw)

    def assert_serving(self):
        """A fresh client still gets the answer of a login command."""
        with self.client() as c:
            self.assert_unavailable(c.request(90))

    def assert_unavailable(self, reply):
        self.assertEqual(reply["errno"], 1)
        self.assertEqual(reply["errno_str"], UNSUPPORTED)


class CraftedFrames(ServerCase):
    args = ("--read-timeout", "300")

    def test_crafted_frames_close_the_session(self):
        big = 0x10000 + 4
        cases = [
            ("bad magic K X", raw_frame(90, 4, magic=b"KX")),
            ("bad magic X P", raw_frame(90, 4, magic=b"XP")),
            ("short header then silence", b"KP\x01\x5a\x02"),
            ("header then silence", raw_frame(90, 64)),
            ("body cut short", raw_frame(90, 64, b"\0" * 10)),
            ("oversized before login", raw_frame(90, big, b"\0" * (big - 4))),
        ] + [("length %d" % n, raw_frame(90, n)) for n in range(4)]
        for what, data in cases:
            with self.subTest(what):
                with self.client() as c:
                    try:
                        c.send_raw(data)
                    except OSError:
                        pass  # the server may close while a large frame is sent
                    self.assertTrue(c.wait_closed(), "closed without a reply")
                self.assert_serving()

    def test_small_roots_before_login_are_answered(self):
        # Lengths 4-8, each a whole frame: a login command the server lacks
        # is answered and the session goes on.
        with self.client() as c:
            for n in range(4, 9):
                with self.subTest(length=n):
                    c.send_raw(raw_frame(90, n, b"\0" * (kpp_client.padded(n) - 4)))
                    self.assert_unavailable(c.reply())
            self.assert_unavailable(c.request(91))

    def test_commands_before_login_end_the_session(self):
        for cmd in (10, 2, 29, 200):
            with self.subTest(cmd=cmd):
                with self.client() as c:
                    c.send_raw(kpp_client.frame(cmd, EMPTY_ROOT))
                    self.assertTrue(c.wait_closed())


class LoginDeadline(ServerCase):
    args = ("--login-timeout", "300", "--read-timeout", "5000")

    def test_silent_and_busy_clients_are_dropped(self):
        with self.client() as silent, self.client() as busy:
            start = time.monotonic()
            # Requests answered before login do not extend the deadline.
            while True:
                try:
                    self.assert_unavailable(busy.request(90))
                except (kpp_client.Closed, OSError):
                    break
                self.assertLess(time.monotonic() - start, WAIT)
            self.assertTrue(silent.wait_closed())


class AfterLogin(ServerCase):
    args = ("--test-user", "tester", "--idle", "400", "--read-timeout", "100")

    def login(self, c):
        r = c.request(1, [("user", STRING, "tester"), ("passwd", STRING, "x")])
        self.assertEqual(r["errno"], 0)

    def test_unknown_command_is_answered_and_the_session_goes_on(self):
        with self.client() as c:
            self.login(c)
            for cmd in (200, 17, 18):  # codes the table lacks
                with self.subTest(cmd=cmd):
                    self.assert_unavailable(c.request(cmd))
            self.assertEqual(c.request(2)["errno"], 0)  # exit
            self.assertTrue(c.wait_closed())

    def test_frames_above_the_pre_login_limit_pass_after_login(self):
        with self.client() as c:
            self.login(c)
            big = 0x20000
            c.send_raw(raw_frame(200, big, b"\0" * (big - 4)))
            self.assert_unavailable(c.reply())

    def test_idle_session_ends(self):
        with self.client() as c:
            self.login(c)
            self.assertTrue(c.wait_closed())


class MaxClients(ServerCase):
    args = ("--max-clients", "2")

    def test_third_client_is_refused(self):
        a, b = self.client(), self.client()
        for c in (a, b):
            self.assert_unavailable(c.request(90))
        with self.client() as c:
            self.assertTrue(c.wait_closed())
        a.close()

        # The freed place is taken again once the server has ended a's session.
        def admitted():
            with self.client() as c:
                try:
                    return c.request(90)["errno"] == 1
                except (kpp_client.Closed, OSError):
                    return False
        wait_until(admitted, "a place after a client left")
        b.close()


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = os.environ.get("KP_TEST_TMP") or None
        cls.tmp = tempfile.mkdtemp(prefix="kpps.", dir=base)
        cls.key = os.path.join(cls.tmp, "kpmo.key")
        cls.crt = os.path.join(cls.tmp, "kpmo.crt")
        subprocess.run([SRV, "--make-cert", cls.key, cls.crt], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.srv = Server("--kpps", "0", "--cert", self.crt, "--key", self.key)
        self.assertNotEqual(self.srv.kpps, 0)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, self.srv.tail)

    def context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.crt)  # the certificate verifies itself
        return ctx

    def test_python_ssl(self):
        with Client(self.srv.kpps, tls=self.context()) as c:
            r = c.request(90)
            self.assertEqual((r["errno"], r["errno_str"]), (1, UNSUPPORTED))
            c.send_raw(kpp_client.frame(10, EMPTY_ROOT))
            self.assertTrue(c.wait_closed())

    def test_openssl_s_client(self):
        # init2 is answered, then open before login ends the session, which
        # ends s_client.
        data = kpp_client.frame(90, EMPTY_ROOT) + kpp_client.frame(10, EMPTY_ROOT)
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.srv.kpps,
                            "-CAfile", self.crt, "-verify_return_error", "-quiet", "-ign_eof"],
                           input=data, capture_output=True, timeout=WAIT)
        self.assertIn(b"KP\x02\xff", p.stdout, p.stderr)
        self.assertIn(UNSUPPORTED.encode(), p.stdout)

    def test_kpps_that_cannot_start_leaves_kpp_serving(self):
        cases = [
            ("no key file", ["--cert", self.crt]),
            ("no certificate file", ["--key", self.key]),
            ("key given as certificate", ["--cert", self.key, "--key", self.key]),
            ("missing files", ["--cert", self.crt + ".x", "--key", self.key + ".x"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                srv = Server("--kpps", "0", *args)
                try:
                    self.assertEqual(srv.kpps, 0)
                    with Client(srv.kpp) as c:
                        self.assertEqual(c.request(90)["errno"], 1)
                finally:
                    self.assertEqual(srv.stop(), 0)

    def test_plain_bytes_on_kpps_are_refused(self):
        with Client(self.srv.kpps) as c:
            c.send_raw(kpp_client.frame(90, EMPTY_ROOT))
            self.assertTrue(c.wait_closed())
        with Client(self.srv.kpps, tls=self.context()) as c:
            self.assertEqual(c.request(90)["errno"], 1)


if __name__ == "__main__":
    if not SRV:
        sys.exit("KP_TEST_SRV is not set")
    unittest.main()
