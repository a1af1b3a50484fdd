"""streamOptimized VMDK images written through the server: a client opens a
".vmdk" name with its size for writing as a block device, sends the disk's
bytes with positional writes, stops and comes back later; qemu-img checks
the image and converts it back to the bytes that were sent.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # images are devices: the shell right opens them
CMD_INIT, CMD_OPEN, CMD_CLOSE, CMD_PWRITE = 1, 10, 11, 30
PF_RW, PF_CREAT, PF_BDEV = 0x4, 0x8, 0x8000
GRAIN = 65536
PIECE = 100000  # pieces that straddle grains


def source(size):
    """Random and text stripes, and whole zero grains."""
    rng = random.Random(size)
    out = bytearray()
    g = 0
    while len(out) < size:
        kind = g % 3
        if kind == 0:
            out += rng.randbytes(GRAIN)
        elif kind == 1:
            out += b"".join(b"grain %d line %d\n" % (g, i) for i in range(4000))[:GRAIN]
        else:
            out += bytes(GRAIN)
        g += 1
    return bytes(out[:size])


class Vmdk(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vmdk.", dir=os.environ.get("KP_TEST_TMP") or None)
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\n" % (ADMIN, ADMIN_PW))
        self.srv = frames.Server("--conf", conf)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def session(self):
        c = Client(self.srv.kpp, timeout=60.0)
        r = c.request(CMD_INIT, [("user", STRING, ADMIN), ("passwd", STRING, ADMIN_PW)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def write_range(self, c, name, data, start, stop):
        """Opens name, writes data[start:stop] in pieces, closes."""
        r = c.request(CMD_OPEN, [("path", STRING, name), ("mode", INT64, PF_RW | PF_CREAT | PF_BDEV)])
        self.assertEqual(r["errno"], 0, r)
        fd = r["fd"]
        off = start
        while off < stop:
            piece = data[off:min(stop, off + PIECE)]
            r = c.request(CMD_PWRITE, [("fd", INT64, fd), ("flags", INT32, 0),
                                       ("len", INT32, len(piece)), ("offset", INT64, off),
                                       ("data", BINARY, piece)])
            self.assertEqual((r["errno"], r["len"]), (0, len(piece)), r)
            off += len(piece)
        r = c.request(CMD_CLOSE, [("fd", INT64, fd)])
        self.assertEqual(r["errno"], 0, r)

    def qemu(self, *args):
        return subprocess.run(["qemu-img", *args], capture_output=True, text=True)

    def test_written_stopped_resumed_and_read_back(self):
        size = 40 * GRAIN + 1536
        data = source(size)
        path = os.path.join(self.tmp, "disk.vmdk")
        name = "%s?fsize=%d&pack_level=1" % (path, size)
        stop = 17 * GRAIN + 12345
        with self.session() as c:
            self.write_range(c, name, data, 0, stop)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"kdmv")
        self.assertNotEqual(self.qemu("check", "-f", "vmdk", path).returncode, 0)
        # A new session goes on from the start of the grain it stopped in.
        with self.session() as c:
            self.write_range(c, name, data, stop // GRAIN * GRAIN, size)
        check = self.qemu("check", "-f", "vmdk", path)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        raw = os.path.join(self.tmp, "back.raw")
        conv = self.qemu("convert", "-f", "vmdk", "-O", "raw", path, raw)
        self.assertEqual(conv.returncode, 0, conv.stderr)
        with open(raw, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_write_behind_the_end_is_refused(self):
        path = os.path.join(self.tmp, "tail.vmdk")
        name = "%s?fsize=%d" % (path, 4 * GRAIN)
        with self.session() as c:
            r = c.request(CMD_OPEN, [("path", STRING, name),
                                     ("mode", INT64, PF_RW | PF_CREAT | PF_BDEV)])
            self.assertEqual(r["errno"], 0, r)
            fd = r["fd"]
            for off, want in ((GRAIN, 0), (0, -2)):
                r = c.request(CMD_PWRITE, [("fd", INT64, fd), ("flags", INT32, 0),
                                           ("len", INT32, 512), ("offset", INT64, off),
                                           ("data", BINARY, b"x" * 512)])
                self.assertEqual(r["errno"], want, r)
            self.assertEqual(r["errno_str"], "Only supports tail write data")
            self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, fd)])["errno"], 0)


if __name__ == "__main__":
    unittest.main()
