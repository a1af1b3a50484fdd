"""A user's rate limits through the independent Python peer against
kp_test_srv: upload_max_rate paces what the client reads, download_max_rate
what it writes, each to its setting. Times are compared with an unlimited
user's in the same run, never with an absolute figure, so that a loaded
machine, which only makes transfers slower, cannot fail the test.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_files_rw import (ADMIN, ADMIN_PW, CMD_INIT, CREAT, RDONLY, RDWR, TRUNC,  # noqa: E402
                           Conn)

RATE = 100000  # bytes a second
SIZE = 1000000
PIECES = (4096, 16384, 65536)
PACED = SIZE / RATE  # seconds the transfer takes at the limit
# name: (password, upload_max_rate, download_max_rate); None leaves the key out.
USERS = {
    "both": ("both-pw.1", RATE, RATE),
    "up": ("up-pw.2", RATE, None),
    "down": ("down-pw.3", None, RATE),
    "free": ("free-pw.4", None, None),
}


def pieces():
    """(offset, length) of a transfer of SIZE bytes in pieces of 4K, 16K and 64K."""
    off, i = 0, 0
    while off < SIZE:
        n = min(PIECES[i % len(PIECES)], SIZE - off)
        yield off, n
        off += n
        i += 1


class Rates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rate.", dir=os.environ.get("KP_TEST_TMP") or None)
        users = os.path.join(frames.conf_folder(cls.tmp), "users.ini")
        with open(users, "w") as f:
            for name, (pw, up, down) in USERS.items():
                f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (name, pw))
                if up is not None:
                    f.write("upload_max_rate=%d\n" % up)
                if down is not None:
                    f.write("download_max_rate=%d\n" % down)
        conf = os.path.join(frames.conf_folder(cls.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        cls.data = os.urandom(SIZE)  # nothing to gain by packing
        cls.src = os.path.join(cls.tmp, "src")
        with open(cls.src, "wb") as f:
            f.write(cls.data)
        cls.srv = frames.Server("--conf", conf)

    @classmethod
    def tearDownClass(cls):
        rc = cls.srv.stop()
        shutil.rmtree(cls.tmp)
        assert rc == 0, "the server stops cleanly: " + cls.srv.tail

    def read_all(self, user):
        """Seconds the user takes to read the file."""
        with Conn(self.srv.kpp, user, USERS[user][0]) as c:
            fd = c.open_fd(self.src, RDONLY)
            got = bytearray()
            start = time.monotonic()
            for _, n in pieces():
                r, data = c.read(fd, n)
                self.assertEqual((r["errno"], r["len"]), (0, n), r.get("errno_str"))
                got += data
            took = time.monotonic() - start
            self.assertEqual(bytes(got), self.data)
            self.assertEqual(c.close_fd(fd)["errno"], 0)
        return took

    def write_all(self, user):
        """Seconds the user takes to write the file."""
        dst = os.path.join(self.tmp, "dst." + user)
        with Conn(self.srv.kpp, user, USERS[user][0]) as c:
            fd = c.open_fd(dst, RDWR | CREAT | TRUNC)
            start = time.monotonic()
            for off, n in pieces():
                r = c.write(fd, self.data[off:off + n])
                self.assertEqual((r["errno"], r["len"]), (0, n), r.get("errno_str"))
            took = time.monotonic() - start
            self.assertEqual(c.close_fd(fd)["errno"], 0)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), self.data)
        return took

    def assert_paced(self, took, free):
        # The lower bound catches a limit that lets too much through; load
        # only adds time, so the upper bound is loose.
        self.assertGreaterEqual(took, 0.9 * PACED - free,
                                "%.2f s for %d bytes at %d B/s (unlimited: %.2f s)"
                                % (took, SIZE, RATE, free))
        self.assertLessEqual(took, 1.1 * PACED + 3 * free + 5.0,
                             "%.2f s (unlimited: %.2f s)" % (took, free))

    def assert_not_paced(self, took, free):
        self.assertLess(took, 0.5 * PACED + 3 * free,
                        "%.2f s (unlimited: %.2f s): paced by the other direction's key"
                        % (took, free))

    def test_reads_keep_to_upload_max_rate(self):
        free = self.read_all("free")
        self.assert_paced(self.read_all("both"), free)
        self.assert_not_paced(self.read_all("down"), free)

    def test_writes_keep_to_download_max_rate(self):
        free = self.write_all("free")
        self.assert_paced(self.write_all("both"), free)
        self.assert_not_paced(self.write_all("up"), free)


SLOW, SLOW_PW = "slow", "slow-pw.5"
SLOW_RATE = 1000  # bytes a second
SLOW_READ = 120000  # its reply is followed by a wait of two minutes


class TlsConn(Conn):
    """Conn over kpp (tls None) or kpps (tls an SSLContext); login holds the
    login's reply."""

    def __init__(self, port, user, pw, tls):  # pylint: disable=super-init-not-called
        self.c = Client(port, tls=tls, timeout=60.0)
        self.packed = False
        self.login = self.c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])


class GoneClient(unittest.TestCase):
    """A paced session whose client has gone gives its place back at once,
    over kpp and kpps alike: with max_user_sessions=1 the user's next login
    is taken long before the wait would have ended."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rate.", dir=os.environ.get("KP_TEST_TMP") or None)
        users = os.path.join(frames.conf_folder(cls.tmp), "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nupload_max_rate=%d\n" % (SLOW, SLOW_PW, SLOW_RATE))
        conf = os.path.join(frames.conf_folder(cls.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nmax_user_sessions=1\n"
                    % (ADMIN, ADMIN_PW, users))
        cls.src = os.path.join(cls.tmp, "src")
        with open(cls.src, "wb") as f:
            f.write(os.urandom(SLOW_READ))
        cls.key = os.path.join(frames.conf_folder(cls.tmp), "kpmo.key")
        cls.crt = os.path.join(frames.conf_folder(cls.tmp), "kpmo.crt")
        subprocess.run([frames.SRV, "--make-cert", cls.key, cls.crt], check=True)
        cls.srv = frames.Server("--conf", conf, "--kpps", "0", "--cert", cls.crt,
                                "--key", cls.key)

    @classmethod
    def tearDownClass(cls):
        rc = cls.srv.stop()
        shutil.rmtree(cls.tmp)
        assert rc == 0, "the server stops cleanly: " + cls.srv.tail

    def tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(self.crt)  # the certificate verifies itself
        return ctx

    @staticmethod
    def first_login(port, tls, what):
        """The user's first login taken, tried until one is."""
        got = []

        def attempt():
            c = TlsConn(port, SLOW, SLOW_PW, tls)
            if c.login["errno"] == 0:
                got.append(c)
                return True
            c.close()
            return False

        frames.wait_until(attempt, what)
        return got[0]

    def test_next_login_is_taken_once_the_paced_client_has_gone(self):
        for name, port, tls in (("kpp", self.srv.kpp, None),
                                ("kpps", self.srv.kpps, self.tls())):
            with self.subTest(name):
                c = self.first_login(port, tls, "the user's place over " + name)
                fd = c.open_fd(self.src, RDONLY)
                r, data = c.read(fd, SLOW_READ)
                self.assertEqual((r["errno"], len(data)), (0, SLOW_READ), r.get("errno_str"))
                # The server now waits SLOW_READ / SLOW_RATE seconds, in the
                # user's one place.
                other = TlsConn(port, SLOW, SLOW_PW, tls)
                self.assertIn("max_user_sessions=1", other.login["errno_str"], other.login)
                other.close()
                c.close()
                start = time.monotonic()
                self.first_login(port, tls, "the place of the gone client over " + name).close()
                self.assertLess(time.monotonic() - start, SLOW_READ / SLOW_RATE / 4)

if __name__ == "__main__":
    unittest.main()
