"""Server-side data services (hashing, byte counts, pattern writes, batched
reads and writes) through the independent Python peer against kp_test_srv
loading a real configuration. Digests are checked against hashlib, the
system's sm3 and xxh128 tools (openssl dgst -sm3, xxhsum -H2) and crcmod's
CRC-32C; counts against collections.Counter; batches are built with struct.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import collections
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import crcmod.predefined

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_CLOSE, CMD_OPEN2 = 1, 8, 11, 25
RDONLY, RDWR = 0, 2
HASH_INIT, HASH_CAL, HASH_GET, BCOUNT_INIT, BCOUNT_CAL = 10103, 10104, 10105, 10106, 10107
PWRITEX, PWRITEX_INIT, HASH_TYPES, HASH_BLOCKS = 10108, 10109, 10110, 10113
CHAIN_READ, CHAIN_WRITE = 10114, 10115
UNSUPPORTED_HASH = "unsupported hash, please upgrade kpmo to the latest version"
REFUSED = "Permission denied (blocked by config)"

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
ALICE, ALICE_PW = "alice", "alice-pw.7"  # writes
BOB, BOB_PW = "bob", "bob-pw.3"  # reads only


def tool(cmd, data):
    out = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout
    return out.split()[0].decode()


CRC32C = crcmod.predefined.mkCrcFun("crc-32c")
# (bit, digest bytes, reference)
WHOLE = [
    (0x1, 16, lambda d: hashlib.md5(d).hexdigest()),
    (0x2, 20, lambda d: hashlib.sha1(d).hexdigest()),
    (0x10, 32, lambda d: hashlib.sha256(d).hexdigest()),
    (0x40, 64, lambda d: hashlib.sha512(d).hexdigest()),
    (0x100, 32, lambda d: tool(["openssl", "dgst", "-sm3", "-r"], d)),
    (0x400, 16, lambda d: tool(["xxhsum", "-H2"], d)),
    (0x1000, 4, lambda d: "%08x" % CRC32C(d)),
]


class Dsvc(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dsvc.", dir=os.environ.get("KP_TEST_TMP") or None)
        os.chmod(self.tmp, 0o755)
        users = os.path.join(frames.conf_folder(self.tmp), "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (BOB, BOB_PW))
        conf = os.path.join(frames.conf_folder(self.tmp), "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        self.srv = frames.Server("--conf", conf, "--ver", "1.8.12.0")
        self.clients = []
        self.data = os.urandom(3 * 65536 + 1234)
        self.path = self.make("f.bin", self.data)

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def make(self, name, content):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    def login(self, user=ALICE):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        pw = {ALICE: ALICE_PW, BOB: BOB_PW}[user]
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def open(self, c, path, flags=RDWR):
        r = c.request(CMD_OPEN2, [("path", STRING, path), ("flag", INT32, flags),
                                  ("mode", INT32, 0o644)])
        self.assertEqual(r["errno"], 0, r)
        return r["fd"]

    def ioctl2(self, c, code, data, room=8192, fd=0):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        r = c.request(CMD_IOCTL2, [("fd", INT64, fd), ("cmd", INT32, code),
                                   ("data", BINARY, data), ("olen", INT32, room)])
        return r["errno"], r["errno_str"], r["data"]

    def ok(self, c, code, data, room=8192, fd=0):
        e, s, d = self.ioctl2(c, code, data, room, fd)
        self.assertEqual(e, 0, s)
        return d

    def test_digests_equal_the_references(self):
        c = self.login()
        fd = self.open(c, self.path, RDONLY)
        allbits = sum(b for b, _, _ in WHOLE)
        for off, pieces in ((0, [len(self.data)]), (100, [65536, 65536, 5000])):
            with self.subTest(off=off):
                self.ok(c, HASH_INIT, "%x\t%d\t65536\t0\t" % (fd, allbits))
                at = off
                for n in pieces:
                    state = self.ok(c, HASH_CAL, "%d\t%d" % (at, n))
                    self.assertTrue(state.endswith(b"\0"), state[-20:])
                    at += n
                rng = self.data[off:at]
                for bit, size, ref in WHOLE:
                    d = self.ok(c, HASH_GET, "%d" % bit, room=size)
                    self.assertEqual(d.hex(), ref(rng), hex(bit))

    def test_state_text_resumes_on_another_connection(self):
        c1, c2 = self.login(), self.login()
        fd1, fd2 = self.open(c1, self.path, RDONLY), self.open(c2, self.path, RDONLY)
        bits = 0x10 | 0x1000 | 0x400 | 0x4  # sha256, crc32c, xxh3, pmd5
        self.ok(c1, HASH_INIT, "%x\t%d\t65536\t0\t" % (fd1, bits))
        state = self.ok(c1, HASH_CAL, "0\t%d" % 131072)
        self.assertEqual(state.count(b"\n"), 3, state)
        self.assertTrue(state.startswith(b"crc32c "), state[:20])
        self.ok(c2, HASH_INIT, "%x\t%d\t65536\t0\t%s" % (fd2, bits, state[:-1].decode()))
        self.ok(c2, HASH_CAL, "131072\t%d" % (len(self.data) - 131072))
        self.assertEqual(self.ok(c2, HASH_GET, "16", room=32).hex(),
                         hashlib.sha256(self.data).hexdigest())
        self.assertEqual(self.ok(c2, HASH_GET, "4096", room=4).hex(), "%08x" % CRC32C(self.data))

    def test_per_block_digests(self):
        c = self.login()
        data = os.urandom(4 * 4096)
        fd = self.open(c, self.make("p.bin", data), RDONLY)
        self.ok(c, HASH_INIT, "%x\t4\t4096\t1\t" % fd)
        self.ok(c, HASH_CAL, "0\t%d" % len(data))
        blocks = [hashlib.md5(data[i:i + 4096]).hexdigest() for i in range(0, len(data), 4096)]
        lists = self.ok(c, HASH_BLOCKS, b"", room=4096)
        self.assertEqual(lists.split(b"\0")[0].decode(), "pmd5 " + "|".join(blocks))
        crc8 = crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0)
        sums = [sum(bytes.fromhex(b)[k] for b in blocks) & 0xFFFFFFFF for k in range(16)]
        want = bytes(crc8(s.to_bytes(4, "big")) for s in sums)
        self.assertEqual(self.ok(c, HASH_GET, "4", room=16), want)

    def test_refusals(self):
        c = self.login()
        fd = self.open(c, self.path, RDONLY)
        self.assertEqual(self.ok(c, HASH_TYPES, b""), b"1fff\0")
        cases = [
            ("flags 0", HASH_INIT, "%x\t0\t4096\t0\t" % fd, -37, UNSUPPORTED_HASH),
            ("flags above 0x1fff", HASH_INIT, "%x\t%d\t4096\t0\t" % (fd, 0x2000), -37,
             UNSUPPORTED_HASH),
            ("too few values", HASH_INIT, "%x\t1\t4096" % fd, -2, None),
            ("a block beyond the bound", HASH_INIT, "%x\t1\t%d\t0\t" % (fd, 1 << 30), -2, None),
            ("range before a start", HASH_CAL, "0\t100", None, None),
            ("count before a start", BCOUNT_CAL, "0\t100", None, None),
            ("pattern before a start", PWRITEX, "0\t100", None, None),
            ("pattern 257", PWRITEX_INIT, "%x\t257\t4096" % fd, -2, None),
            ("batch of 12 bytes", CHAIN_READ, b"\0" * 12, -1, "invalid param lbs=4 <8"),
        ]
        for what, code, data, status, text in cases:
            with self.subTest(what):
                e, s, d = self.ioctl2(c, code, data, fd=fd)
                self.assertNotEqual(e, 0, s)
                self.assertEqual(d, b"")
                if status is not None:
                    self.assertEqual(e, status, s)
                if text is not None:
                    self.assertIn(text, s)
        # md5 with 16 bytes of room answers; with 15 it fails.
        self.ok(c, HASH_INIT, "%x\t1\t65536\t0\t" % fd)
        self.ok(c, HASH_CAL, "0\t%d" % len(self.data))
        self.assertNotEqual(self.ioctl2(c, HASH_GET, "1", room=15)[0], 0)
        self.assertEqual(self.ok(c, HASH_GET, "1", room=16).hex(),
                         hashlib.md5(self.data).hexdigest())

    def test_answers_carry_only_what_was_written(self):
        c = self.login()
        # An upload's bytes pass through the session's answer buffer.
        secret = b"UPLOADSECRET-" * 8000
        up = self.open(c, self.make("up.bin", secret), RDONLY)
        got = self.ok(c, CHAIN_READ, struct.pack("<QiI", 0, 0, len(secret)), room=1 << 17, fd=up)
        self.assertEqual(got[4:], secret)
        data = os.urandom(300)
        fd = self.open(c, self.make("a.txt", data), RDONLY)
        for room in (16, 65536, 4096):
            self.ok(c, HASH_INIT, "%x\t1\t4096\t1" % fd)
            self.ok(c, HASH_CAL, "0\t100")
            self.assertEqual(self.ok(c, HASH_GET, "1", room=room), hashlib.md5(data[:100]).digest(),
                             room)
        want = b"pmd5 " + hashlib.md5(data[:100]).hexdigest().encode() + b"\0"
        self.ok(c, HASH_INIT, "%x\t4\t4096\t1" % fd)
        for room in (65536, 4096):
            self.ok(c, HASH_CAL, "0\t100")
            self.assertEqual(self.ok(c, HASH_BLOCKS, b"", room=room), want, room)

    def test_byte_counts(self):
        c = self.login()
        fd = self.open(c, self.make("z.bin", b"\0" * 10), RDONLY)
        self.ok(c, BCOUNT_INIT, "%x\t0\t0\t0\t" % fd)
        self.assertEqual(self.ok(c, BCOUNT_CAL, "0\t10"), b"a" + b",0" * 255 + b"\0")
        fd = self.open(c, self.path, RDONLY)
        self.ok(c, BCOUNT_INIT, "%x\t0\t65536\t1\t" % fd)
        text = self.ok(c, BCOUNT_CAL, "0\t%d" % len(self.data)).rstrip(b"\0").decode()
        cnt = collections.Counter(self.data)
        self.assertEqual(text, ",".join("%x" % cnt[i] for i in range(256)))

    def test_pattern_writes_need_the_write_right(self):
        c = self.login()
        target = self.make("w.bin", b"x" * 20000)
        fd = self.open(c, target)
        self.ok(c, PWRITEX_INIT, "%x\t0\t4096" % fd)
        self.assertEqual(self.ok(c, PWRITEX, "100\t10000"), b"10000\0")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"x" * 100 + b"\0" * 10000 + b"x" * 9900)
        self.ok(c, PWRITEX_INIT, "%x\t256\t4096" % fd)
        self.assertEqual(self.ok(c, PWRITEX, "0\t16384"), b"16384\0")
        with open(target, "rb") as f:
            got = f.read(16384)
        self.assertEqual(len({got[i:i + 4096] for i in range(0, 16384, 4096)}), 4)
        # A reader may neither write patterns nor batches.
        b = self.login(BOB)
        bfd = self.open(b, target, RDONLY)
        self.assertEqual(self.ioctl2(b, PWRITEX_INIT, "%x\t0\t4096" % bfd)[:2], (-113, REFUSED))
        req = struct.pack("<QiI", 0, 0, 3) + b"abc"
        self.assertEqual(self.ioctl2(b, CHAIN_WRITE, req, fd=bfd)[:2], (-113, REFUSED))

    def test_batched_reads_and_writes(self):
        c = self.login()
        fd = self.open(c, self.path)
        req = struct.pack("<QiIiI", 5000, -100, 50, 200, 60)
        got = self.ok(c, CHAIN_READ, req, fd=fd)
        self.assertEqual(got, struct.pack("<I", 50) + self.data[4900:4950] +
                         struct.pack("<I", 60) + self.data[5200:5260])
        end = len(self.data)
        req = struct.pack("<QiIiI", end - 10, 0, 100, -5000, 10)
        self.assertEqual(self.ok(c, CHAIN_READ, req, fd=fd),
                         struct.pack("<I", 10) + self.data[end - 10:])
        req = struct.pack("<QiI", 1000, 0, 5) + b"hello" + struct.pack("<iI", -1000, 4) + b"head"
        self.assertEqual(self.ok(c, CHAIN_WRITE, req, fd=fd), struct.pack("<II", 5, 4))
        with open(self.path, "rb") as f:
            on_disk = f.read()
        want = bytearray(self.data)
        want[1000:1005] = b"hello"
        want[0:4] = b"head"
        self.assertEqual(on_disk, bytes(want))


if __name__ == "__main__":
    unittest.main()
