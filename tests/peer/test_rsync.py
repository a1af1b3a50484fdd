"""The rsync services through the independent Python peer against kp_test_srv,
with rdiff (librsync's own tool) on the peer's side: the server's signature
byte for byte against rdiff's, the server's delta patched by rdiff, rdiff's
delta patched into a server file with its attributes, the rights of the
patch, and the session link shared between two connections of one user.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
from shared_file import fill_until_full  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_IOCTL = 1, 8, 20
GET_CTX_ID = 102
INIT, EXIT, SIG_OPEN, SIG_CLOSE, SIG_READ = 10150, 10151, 10152, 10153, 10154
DELTA_OPEN, DELTA_CLOSE, DELTA_WRITE, DELTA_READ = 10155, 10156, 10157, 10158
PATCH_OPEN, PATCH_CLOSE, PATCH_WRITE = 10159, 10160, 10161
LINK = 10202
EINVAL, EPERM, EUNSUPPORTED, EFULL, ERETRY = -2, -10, -37, -152, -52
USERS = {"alice": ("alice-pw.7", 1), "bob": ("bob-pw.9", 1), "carol": ("carol-pw.3", 0)}


def rdiff(*args):
    subprocess.run(("rdiff", "-f") + args, check=True, stdout=subprocess.DEVNULL)


def randbytes(n, seed):
    return random.Random(seed).randbytes(n)


class RsyncCase(unittest.TestCase):
    EXTRA = ""  # more lines of the server's section

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rsync.", dir=os.environ.get("KP_TEST_TMP") or None)
        os.chmod(self.tmp, 0o755)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            for name, (pw, write) in USERS.items():
                f.write("[%s]\npasswd=%s\nwrite_enable=%d\n" % (name, pw, write))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=admin\npasswd=Adm1n-pw.x\nuser_conf=%s\n%s" % (users, self.EXTRA))
        self.srv = frames.Server("--conf", conf, wrapper=self.wrapper())
        self.clients = []
        self.c = self.login("alice")

    def wrapper(self):
        """A program and its options that run the server."""
        return ()

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def login(self, user):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, USERS[user][0])])
        self.assertEqual(r["errno"], 0, r)
        return c

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def i2(self, cmd, data=b"", olen=0, c=None):
        r = (c or self.c).request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                               ("data", BINARY, data), ("olen", INT32, olen)])
        return r["errno"], r.get("data", b"")

    def ok(self, cmd, data=b"", c=None):
        errno, _ = self.i2(cmd, data, c=c)
        self.assertEqual(errno, 0, "sub-code %d" % cmd)

    def stream(self, cmd, c=None):
        out = b""
        deadline = time.monotonic() + 60
        while True:
            errno, data = self.i2(cmd, olen=1 << 20, c=c)
            if errno == ERETRY:
                self.assertLess(time.monotonic(), deadline, "the job stalled")
                continue
            self.assertEqual(errno, 0)
            if not data:
                return out
            out += data

    def send(self, cmd, data, c=None):
        for off in range(0, len(data), 100000):
            self.ok(cmd, data[off:off + 100000], c=c)
        self.ok(cmd, b"", c=c)

    def signature(self, path, block, c=None):
        self.ok(SIG_OPEN, b"%s\t%d\0" % (path.encode(), block), c=c)
        sig = self.stream(SIG_READ, c=c)
        self.ok(SIG_CLOSE, c=c)
        return sig


class Streams(RsyncCase):
    def test_signature_is_rdiffs(self):
        cases = ((0, 2048, 32), (1, 2048, 32), (100000, 2048, 8), (250000, 700, 16),
                 (1 << 20, 65536, 32))
        for size, block, strong in cases:
            with self.subTest(size=size, block=block, strong=strong):
                self.ok(INIT, b"%d\t65536\0" % strong)
                f = self.write("f", randbytes(size, size))
                rdiff("-R", "rabinkarp", "-H", "blake2", "-b", str(block), "-S", str(strong),
                      "signature", f, self.path("ref"))
                self.assertEqual(self.signature(f, block), self.read("ref"))
                self.ok(EXIT)

    def test_delta_patched_by_rdiff(self):
        old = randbytes(400000, 1)
        cases = (("changed", old[:200000] + b"X" + old[200001:]), ("appended", old + b"tail"),
                 ("prefixed", b"head" + old), ("emptied", b""), ("same", old))
        self.ok(INIT, b"32\t8192\0")
        for name, new in cases:
            with self.subTest(name):
                basis = self.write("basis", old)
                server = self.write("server", new)
                rdiff("-b", "2048", "signature", basis, self.path("sig"))
                self.ok(DELTA_OPEN, server.encode() + b"\0")
                self.send(DELTA_WRITE, self.read("sig"))
                delta = self.stream(DELTA_READ)
                self.ok(DELTA_CLOSE)
                self.assertEqual(delta[:4], b"\x72\x73\x02\x36")
                self.write("delta", delta)
                rdiff("patch", basis, self.path("delta"), self.path("out"))
                self.assertEqual(self.read("out"), new)

    def test_rdiff_delta_patches_the_server_file(self):
        old = randbytes(300000, 2)
        new = old[:1000] + randbytes(5000, 3) + old[1000:]
        server = self.write("server", old)
        local = self.write("local", new)
        self.ok(INIT, b"32\t4096\0")
        self.write("sig", self.signature(server, 2048))
        rdiff("delta", self.path("sig"), local, self.path("delta"))
        self.ok(PATCH_OPEN, server.encode() + b"\0")
        self.send(PATCH_WRITE, self.read("delta"))
        attr = "2\t%x\t0\t0\t%x\t%x\t%d\t%d\0" % (0o640, 1300000000, 1100000000, os.getuid(),
                                                   os.getgid())
        self.ok(PATCH_CLOSE, attr.encode())
        st = os.stat(server)
        self.assertEqual((st.st_mode & 0o7777, st.st_mtime, st.st_atime),
                         (0o640, 1300000000, 1100000000))
        self.assertEqual(self.read("server"), new)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["conf", "delta", "local", "server", "sig"])

    def test_patch_needs_the_write_right(self):
        c = self.login("carol")
        server = self.write("server", b"keep me")
        self.ok(INIT, b"32\t4096\0", c=c)
        errno, _ = self.i2(PATCH_OPEN, server.encode() + b"\0", c=c)
        self.assertNotEqual(errno, 0)
        self.assertEqual(self.read("server"), b"keep me")
        # Reading is allowed.
        self.assertGreater(len(self.signature(server, 1024, c=c)), 12)


class Link(RsyncCase):
    def session_id(self, c):
        errno, data = self.i2(GET_CTX_ID, olen=64, c=c)
        self.assertEqual(errno, 0)
        return data.rstrip(b"\0")

    def link(self, c, text):
        r = c.request(CMD_IOCTL, [("fd", INT64, 0), ("cmd", INT32, LINK),
                                  ("len", INT32, len(text)), ("data", BINARY, text)])
        return r["errno"], r["errno_str"]

    def test_linked_context_outlives_its_owner(self):
        f = self.write("f", randbytes(500000, 4))
        rdiff("-b", "2048", "-S", "32", "signature", f, self.path("ref"))
        self.ok(INIT, b"32\t2048\0")
        other = self.login("alice")
        self.assertEqual(self.link(other, self.session_id(self.c) + b"\trsync\0"), (0, ""))
        self.ok(SIG_OPEN, b"%s\t2048\0" % f.encode())
        self.ok(EXIT)
        self.c.close()
        self.assertEqual(self.stream(SIG_READ, c=other), self.read("ref"))
        self.ok(SIG_CLOSE, c=other)

    def test_refusals(self):
        self.ok(INIT, b"32\t2048\0")
        own = self.session_id(self.c)
        other = self.login("alice")
        stranger = self.login("bob")
        self.assertEqual(self.link(other, own + b"\tsig\0"),
                         (EUNSUPPORTED,
                          "unsupported commands, please upgrade kpmo to the latest version"))
        cases = ((stranger, own + b"\trsync\0", "another user's session"),
                 (other, b"1\trsync\0", "no such session"),
                 (other, own, "no item"),
                 (other, b"x\trsync\0", "no number"))
        for c, text, what in cases:
            with self.subTest(what):
                self.assertEqual(self.link(c, text)[0], EINVAL)
        # bob has no context: his requests find none, alice's still works.
        self.assertEqual(self.i2(SIG_OPEN, b"%s\t2048\0" % self.write("f", b"x").encode(),
                                 c=stranger)[0], EINVAL)
        self.assertGreater(len(self.signature(self.path("f"), 2048)), 12)


class FullDisk(RsyncCase):
    """A patch on a small tmpfs of the server's own mount namespace that the
    new version does not fit: the status says the disk is full, the file
    stays as it was and no temporary file is left."""

    def wrapper(self):
        if not shutil.which("unshare"):
            self.skipTest("no unshare")
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"', "sh", self.disk]

    def test_patch_that_does_not_fit(self):
        # Through the server's root: the test's own namespace has no tmpfs there.
        inside = "/proc/%d/root%s" % (self.srv.proc.pid, self.disk)
        if os.path.samefile(inside, self.disk):
            self.skipTest("no mount namespace of its own")
        old = randbytes(300000, 8)
        local = self.write("old", old)
        rdiff("-b", "2048", "signature", local, self.path("sig"))
        self.ok(INIT, b"32\t4096\0")
        # (what, bytes of the new version, bytes left free beside the old one)
        cases = (("cut short in the middle", 900000, None), ("no room at all", 100000, 0))
        for what, size, free in cases:
            with self.subTest(what):
                with open(os.path.join(inside, "f"), "wb") as f:
                    f.write(old)
                if free == 0:
                    fill_until_full(os.path.join(inside, "filler"))
                self.write("new", randbytes(size, size))
                rdiff("delta", self.path("sig"), self.path("new"), self.path("delta"))
                self.ok(PATCH_OPEN, os.path.join(self.disk, "f").encode() + b"\0")
                # The writes stop at the job's failure, which they tell; an
                # empty piece ends the delta.
                delta = self.read("delta")
                for off in list(range(0, len(delta), 65536)) + [len(delta)]:
                    errno, _ = self.i2(PATCH_WRITE, delta[off:off + 65536])
                    if errno != 0:
                        self.assertEqual(errno, EFULL)
                        break
                r = self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, PATCH_CLOSE),
                                                ("data", BINARY, b"\0"), ("olen", INT32, 0)])
                self.assertEqual((r["errno"], r["errno_str"]), (EFULL, "Disk is full."), r)
                with open(os.path.join(inside, "f"), "rb") as f:
                    self.assertTrue(f.read() == old, "the old file changed")
                if free == 0:
                    os.unlink(os.path.join(inside, "filler"))
                self.assertEqual(os.listdir(inside), ["f"])


class Limits(RsyncCase):
    EXTRA = "rsync_block_max=4096\nrsync_sig_max=16384\n"

    def test_block_length_limit(self):
        self.assertEqual(self.i2(INIT, b"32\t8192\0")[0], -1)
        self.ok(INIT, b"32\t4096\0")
        f = self.write("f", randbytes(10000, 5))
        self.assertEqual(self.i2(SIG_OPEN, b"%s\t8192\0" % f.encode())[0], -1)
        self.assertGreater(len(self.signature(f, 4096)), 12)

    def test_signature_size_limit(self):
        # The limit is the memory a loaded signature takes: each block's sums
        # with the index over them, more than twice the signature's bytes.
        self.ok(INIT, b"32\t4096\0")
        f = self.write("f", randbytes(400000, 6))
        # (block, signature bytes below the limit, accepted)
        for block, small, fits in ((4096, True, True), (2048, True, False), (512, False, False)):
            with self.subTest(block=block):
                rdiff("-b", str(block), "signature", f, self.path("sig"))
                sig = self.read("sig")
                self.assertEqual(len(sig) <= 16384, small)
                self.ok(DELTA_OPEN, f.encode() + b"\0")
                # The writes may fail once the job has refused the signature.
                for off in range(0, len(sig), 4096):
                    if self.i2(DELTA_WRITE, sig[off:off + 4096])[0] != 0:
                        break
                self.i2(DELTA_WRITE, b"")
                if fits:
                    self.assertGreater(len(self.stream(DELTA_READ)), 4)
                else:
                    while True:
                        errno, _ = self.i2(DELTA_READ, olen=1 << 20)
                        if errno != ERETRY:
                            break
                    self.assertEqual(errno, EINVAL)
                self.ok(DELTA_CLOSE)


if __name__ == "__main__":
    unittest.main()
