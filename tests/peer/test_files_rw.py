"""Read and write commands through the independent Python peer against
kp_test_srv with a real configuration and login: round trips compared by
sha256 (plain and lz4-packed data), end of file, a read-only server, users
without the write right, invalid and stale handles and bad lengths.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder.
KP_TEST_BIG=0 leaves out the 1 GiB round trip."""

import hashlib
import os
import random
import shutil
import sys
import tempfile
import unittest

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_CLOSE, CMD_OPEN2, CMD_IOCTL = 1, 8, 11, 25, 20
CMD_READ, CMD_WRITE, CMD_PREAD, CMD_PWRITE = 12, 13, 29, 30
RDONLY, RDWR, CREAT, TRUNC = 0, 2, 4, 0x10
PACK = 10001
EINVAL, EBADF, EREFUSED = -2, -4, -113
INVALID = "Invalid handle."
READONLY = "kpmo config is in read-only mode"
BLOCKED = "Permission denied (blocked by config)"
MiB = 1 << 20
CHUNK = 4 * MiB
# Largest body of a frame: the server's 24-bit root length.
FRAME_MAX = 0xFFFFFF

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"
BOB, BOB_PW = "bob", "bob-pw.3"


def pack(data, packed):
    return lz4.block.compress(data, store_size=False) if packed else data


def unpack(data, n, packed):
    if not packed:
        return data
    return lz4.block.decompress(data, uncompressed_size=n) if n else b""


def chunks(size, seed):
    """size bytes in pieces of at most CHUNK, half random and half zeros so
    packing has something to do."""
    rng = random.Random(seed)
    left = size
    while left:
        n = min(CHUNK, left)
        half = n // 2
        yield rng.randbytes(n - half) + bytes(half)
        left -= n


class Conn:
    """A logged-in connection and its compressor choice."""

    def __init__(self, port, user, pw, packed=False):
        self.c = Client(port, timeout=60.0)
        r = self.c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        assert r["errno"] == 0, r
        self.packed = packed
        if packed:
            r = self.choose_compressor(b"lz4\0")
            assert r["errno"] == 0, r

    def close(self):
        self.c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def choose_compressor(self, name):
        """The compressor choice: ioctl (command 20) sub-code 10001."""
        return self.c.request(CMD_IOCTL, [("fd", INT64, 0), ("cmd", INT32, PACK),
                                          ("len", INT32, len(name)), ("data", BINARY, name)])

    def ioctl2(self, cmd, data=b"", olen=256):
        return self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                           ("data", BINARY, data), ("olen", INT32, olen)])

    def open2(self, path, flags, mode=0o644):
        return self.c.request(CMD_OPEN2, [("path", STRING, path), ("flag", INT32, flags),
                                          ("mode", INT32, mode)])

    def open_fd(self, path, flags):
        r = self.open2(path, flags)
        assert r["errno"] == 0 and r["fd"] != 0, r
        return r["fd"]

    def close_fd(self, fd):
        return self.c.request(CMD_CLOSE, [("fd", INT64, fd)])

    def read_req(self, fd, n, offset=None):
        if offset is None:
            return self.c.request(CMD_READ, [("fd", INT64, fd), ("len", INT32, n)])
        return self.c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, n),
                                          ("offset", INT64, offset)])

    def read(self, fd, n, offset=None):
        """(reply, plain data)."""
        r = self.read_req(fd, n, offset)
        return r, unpack(r["data"], r["len"], self.packed)

    def write_frame(self, fd, data, offset=None, length=None, packed_data=None):
        body = packed_data if packed_data is not None else pack(data, self.packed)
        n = len(data) if length is None else length
        if offset is None:
            fields = [("fd", INT64, fd), ("flags", INT32, 0), ("len", INT32, n),
                      ("data", BINARY, body)]
            return frame(CMD_WRITE, encode_payload(fields))
        fields = [("fd", INT64, fd), ("flags", INT32, 0), ("len", INT32, n),
                  ("offset", INT64, offset), ("data", BINARY, body)]
        return frame(CMD_PWRITE, encode_payload(fields))

    def write(self, fd, data, offset=None):
        self.c.send_raw(self.write_frame(fd, data, offset))
        return self.c.reply()


def peak_kib(pid):
    """The process's peak resident memory (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    return h.hexdigest()


class FilesCase(unittest.TestCase):
    kpmo_extra = {}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="files_rw.", dir=os.environ.get("KP_TEST_TMP") or None)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (BOB, BOB_PW))
        conf = os.path.join(self.tmp, "kpmo.ini")
        kpmo = dict({"user": ADMIN, "passwd": ADMIN_PW, "user_conf": users}, **self.kpmo_extra)
        with open(conf, "w") as f:
            f.write("[kpmo]\n" + "".join("%s=%s\n" % kv for kv in kpmo.items()))
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data)
        self.srv = frames.Server("--conf", conf)

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def conn(self, user=ALICE, pw=ALICE_PW, packed=False):
        return Conn(self.srv.kpp, user, pw, packed)

    def path(self, name):
        return os.path.join(self.data, name)

    def round_trip(self, c, name, size, positional):
        """Writes size bytes, reads them back; the three sha256: sent, read
        back, on disk."""
        path = self.path(name)
        fd = c.open_fd(path, RDWR | CREAT | TRUNC)
        sent = hashlib.sha256()
        off = 0
        for block in chunks(size, size):
            r = c.write(fd, block, off if positional else None)
            self.assertEqual((r["errno"], r["errno_str"], r["len"]), (0, "", len(block)))
            sent.update(block)
            off += len(block)
        c.close_fd(fd)
        fd = c.open_fd(path, RDONLY)
        back = hashlib.sha256()
        off = 0
        while True:
            r, got = c.read(fd, CHUNK, off if positional else None)
            self.assertEqual((r["errno"], r["flags"]), (0, 0), r.get("errno_str"))
            self.assertEqual(len(got), r["len"])
            if r["len"] == 0:
                break
            back.update(got)
            off += r["len"]
        self.assertEqual(off, size)
        self.assertEqual(c.close_fd(fd)["errno"], 0)
        return sent.hexdigest(), back.hexdigest(), file_sha256(path)


class RoundTrips(FilesCase):
    def test_sizes_plain_and_packed(self):
        sizes = (0, 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 16 * MiB)
        for packed in (False, True):
            with self.conn(packed=packed) as c:
                for i, size in enumerate(sizes):
                    positional = i % 2 == 0
                    with self.subTest(size=size, packed=packed, positional=positional):
                        sent, back, disk = self.round_trip(c, "f%d" % size, size, positional)
                        self.assertEqual(back, sent)
                        self.assertEqual(disk, sent)

    @unittest.skipIf(os.environ.get("KP_TEST_BIG") == "0", "KP_TEST_BIG=0")
    def test_one_gib_plain_and_packed(self):
        for packed in (False, True):
            with self.subTest(packed=packed), self.conn(packed=packed) as c:
                sent, back, disk = self.round_trip(c, "big", 1 << 30, packed)
                self.assertEqual(back, sent)
                self.assertEqual(disk, sent)
                os.remove(self.path("big"))

    def test_end_of_file(self):
        for packed in (False, True):
            with self.subTest(packed=packed), self.conn(packed=packed) as c:
                path = self.path("eof")
                with open(path, "wb") as f:
                    f.write(b"0123456789")
                fd = c.open_fd(path, RDONLY)
                r, got = c.read(fd, 64)
                self.assertEqual((r["len"], got), (10, b"0123456789"))
                cases = (("read at the end", None), ("pread at the end", 10),
                         ("pread past the end", 1 << 40), ("pread inside", 8))
                for what, off in cases:
                    r = c.read_req(fd, 64, off)
                    want = b"89" if off == 8 else b""
                    self.assertEqual((r["errno"], r["errno_str"], r["len"]), (0, "", len(want)),
                                     what)
                    self.assertEqual(r["data"], pack(want, packed), what)
                self.assertEqual(c.close_fd(fd)["errno"], 0)

    def test_write_then_read_at_positions(self):
        with self.conn() as c:
            fd = c.open_fd(self.path("pos"), RDWR | CREAT | TRUNC)
            self.assertEqual(c.write(fd, b"hello")["len"], 5)
            self.assertEqual(c.write(fd, b"XY", 1)["len"], 2)
            self.assertEqual(c.write(fd, b" world")["len"], 6, "write goes on at the position")
            self.assertEqual(c.write(fd, b"!", 20)["len"], 1, "a hole before it")
            r, got = c.read(fd, 100, 0)
            self.assertEqual(got, b"hXYlo world" + bytes(9) + b"!")


class Packing(FilesCase):
    def test_compressor_selection(self):
        path = self.path("p")
        with open(path, "wb") as f:
            f.write(b"a" * 4096)
        with self.conn() as c:
            fd = c.open_fd(path, RDONLY)
            cases = (("lz4", b"lz4\0", 0, True), ("back to none", b"none\0", 0, False),
                     ("unknown name", b"zstd\0", None, False),
                     ("name too long", b"l" * 16 + b"\0", 0, False))
            for what, name, code, packed in cases:
                with self.subTest(what):
                    r = c.choose_compressor(name)
                    if code is None:
                        self.assertNotEqual(r["errno"], 0)
                    else:
                        self.assertEqual(r["errno"], code)
                    r = c.read_req(fd, 4096, 0)
                    self.assertEqual(r["len"], 4096)
                    self.assertEqual(r["data"], pack(b"a" * 4096, packed))


class Refusals(FilesCase):
    def test_user_without_write_right(self):
        path = self.path("keep")
        with open(path, "wb") as f:
            f.write(b"keep")
        with self.conn(BOB, BOB_PW) as c:
            fd = c.open_fd(path, RDONLY)
            for offset in (None, 0):
                r = c.write(fd, b"lost", offset)
                self.assertEqual((r["errno"], r["errno_str"], r["len"]), (EREFUSED, BLOCKED, 0))
            r, got = c.read(fd, 16, 0)
            self.assertEqual(got, b"keep", "reading stays allowed")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_packed_write_without_write_right_is_not_unpacked(self):
        # 60 MiB of zeros pack into a small frame: unpacked, the server's
        # peak memory would grow by that much before the refusal.
        claim = 60 << 20
        body = lz4.block.compress(bytes(claim), store_size=False)
        path = self.path("keep")
        with open(path, "wb") as f:
            f.write(b"keep")
        with self.conn(BOB, BOB_PW, packed=True) as c:
            fd = c.open_fd(path, RDONLY)
            before = peak_kib(self.srv.proc.pid)
            for offset in (None, 0):
                c.c.send_raw(c.write_frame(fd, b"", offset, length=claim, packed_data=body))
                r = c.c.reply()
                self.assertEqual((r["errno"], r["errno_str"], r["len"]), (EREFUSED, BLOCKED, 0))
            self.assertLess(peak_kib(self.srv.proc.pid) - before, (claim >> 10) // 2)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_invalid_and_stale_handles(self):
        path = self.path("h")
        with open(path, "wb") as f:
            f.write(b"abc")
        with self.conn() as c, self.conn() as other:
            closed = c.open_fd(path, RDONLY)
            self.assertEqual(c.close_fd(closed)["errno"], 0)
            foreign = other.open_fd(path, RDONLY)
            live = c.open_fd(path, RDWR)
            cases = (("zero", 0), ("never opened", 0x7FFFFFF0), ("closed", closed),
                     ("another session's", foreign), ("upper bits set", (1 << 40) | 0x7FFFFFF0))
            for what, fd in cases:
                with self.subTest(what):
                    for offset in (None, 0):
                        r = c.read_req(fd, 16, offset)
                        self.assertEqual((r["errno"], r["errno_str"], r["len"], r["data"]),
                                         (EBADF, INVALID, 0, b""))
                        r = c.write(fd, b"zz", offset)
                        self.assertEqual((r["errno"], r["errno_str"], r["len"]),
                                         (EBADF, INVALID, -1))
            # A handle opened after the close does not answer to the old value.
            self.assertNotEqual(live, closed)
            r, got = c.read(live, 16, 0)
            self.assertEqual(got, b"abc")
            r, got = other.read(foreign, 16, 0)
            self.assertEqual(got, b"abc")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"abc")

    def test_bad_read_lengths(self):
        with self.conn() as c:
            path = self.path("len")
            with open(path, "wb") as f:
                f.write(b"x" * 100)
            fd = c.open_fd(path, RDONLY)
            for n in (-1, -0x80000000, 0x7FFFFFFF, FRAME_MAX):
                for offset in (None, 0):
                    with self.subTest(n=n, offset=offset):
                        r = c.read_req(fd, n, offset)
                        self.assertEqual((r["errno"], r["len"], r["data"]), (EINVAL, 0, b""))
            r = c.read_req(fd, 10, -1)
            self.assertEqual((r["errno"], r["len"]), (EINVAL, 0), "negative offset")
            r, got = c.read(fd, 0, 0)
            self.assertEqual((r["errno"], r["len"], got), (0, 0, b""), "len 0 reads nothing")
            r, got = c.read(fd, 15 * MiB, 0)
            self.assertEqual((r["errno"], got), (0, b"x" * 100), "a large read stays allowed")

    def test_write_data_that_do_not_unpack_to_len_get_no_reply(self):
        for packed in (False, True):
            with self.subTest(packed=packed), self.conn(packed=packed) as c:
                path = self.path("unpack%d" % packed)
                fd = c.open_fd(path, RDWR | CREAT | TRUNC)
                body = b"y" * 1000
                cases = [("fewer", 1001, None), ("more", 999, None), ("negative", -1, None),
                         ("huge claim", 0x7FFFFFFF, None)]
                if packed:
                    cases.append(("not lz4", 1000, b"\xff" * 50))
                for what, n, raw in cases:
                    c.c.send_raw(c.write_frame(fd, body, 0, length=n, packed_data=raw))
                # None of them answered: the next reply is the read's, and
                # nothing was written.
                r, got = c.read(fd, 10, 0)
                self.assertEqual((r["errno"], r["len"]), (0, 0))
                self.assertEqual(os.path.getsize(path), 0)


class ReadOnlyServer(FilesCase):
    kpmo_extra = {"readonly": "1"}

    def test_writes_are_refused_and_nothing_is_written(self):
        path = self.path("ro")
        with open(path, "wb") as f:
            f.write(b"original")
        for packed in (False, True):
            with self.subTest(packed=packed), self.conn(packed=packed) as c:
                fd = c.open_fd(path, RDONLY)
                for offset in (None, 0):
                    r = c.write(fd, b"changed!", offset)
                    self.assertEqual((r["errno"], r["errno_str"], r["len"]),
                                     (EREFUSED, READONLY, 0))
                r, got = c.read(fd, 64, 0)
                self.assertEqual(got, b"original")
                r = c.write(0, b"x")
                self.assertEqual((r["errno"], r["len"]), (EREFUSED, 0),
                                 "refused before the handle is looked at")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"original")


if __name__ == "__main__":
    unittest.main()
