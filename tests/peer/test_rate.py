"""A user's rate limits through the independent Python peer against
kp_test_srv: upload_max_rate paces what the client reads, download_max_rate
what it writes, each to its setting. Times are compared with an unlimited
user's in the same run, never with an absolute figure, so that a loaded
machine, which only makes transfers slower, cannot fail the test.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_kpp_frames as frames  # noqa: E402
from test_files_rw import ADMIN, ADMIN_PW, CREAT, RDONLY, RDWR, TRUNC, Conn  # noqa: E402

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
        users = os.path.join(cls.tmp, "users.ini")
        with open(users, "w") as f:
            for name, (pw, up, down) in USERS.items():
                f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (name, pw))
                if up is not None:
                    f.write("upload_max_rate=%d\n" % up)
                if down is not None:
                    f.write("download_max_rate=%d\n" % down)
        conf = os.path.join(cls.tmp, "kpmo.ini")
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


if __name__ == "__main__":
    unittest.main()
