"""Disk images made by qemu-img, opened over the protocol as block devices
(PF_RO | PF_BDEV) and read whole: every variant the readers read comes back
as its source, byte for byte; every image that needs what the server is not
given (a key, a parent, a backing file, a feature the library does not
read) is refused at open, in one line that names what it needs.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import json
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kpmo"))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from readme_text import quoted  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # images are devices: the shell right opens them
READER, READER_PW = "reader", "Reader-pw.4"  # without the shell right
DENIED = -10
CHANGED, HELD = -79, -114
CMD_INIT, CMD_OPEN, CMD_CLOSE, CMD_PREAD, CMD_PWRITE = 1, 10, 11, 29, 30
PF_RO, PF_RW, PF_BDEV = 0x1, 0x4, 0x8000
NOT_SUPPORTED = -37
SIZE = 4 << 20
PIECE = 300000  # pieces that straddle clusters and grains
WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inplace_writer.py")
MODE_LOOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mode_loop.py")
KPZ_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "libkpz", "kpz_read.py")
BLOCK = 65536


def source():
    """Random data with zero runs, so the sparse formats hold both."""
    rng = random.Random(60)
    out = bytearray()
    for i in range(SIZE // 65536):
        out += bytes(65536) if i % 3 == 1 else rng.randbytes(65536)
    return bytes(out)


def qemu_img(*args, cwd):
    # A LUKS header times its key derivation on the thread's CPU clock, which
    # a busy machine may leave at 0 ("Unable to get accurate CPU usage").
    for _ in range(5):
        r = subprocess.run(["qemu-img", *args], cwd=cwd, capture_output=True, text=True)
        if r.returncode == 0 or "accurate CPU usage" not in r.stderr:
            break
    assert r.returncode == 0, "qemu-img %s: %s" % (" ".join(args), r.stderr)


def vhd_checksum(block, at):
    """The one's complement of the byte sum, with the field itself as zeros."""
    block[at:at + 4] = bytes(4)
    block[at:at + 4] = struct.pack(">I", ~sum(block) & 0xFFFFFFFF)


def retype_vhd_as_differencing(path, parent):
    """A dynamic VHD made a differencing one of parent (qemu-img writes
    none): disk type 4 in both footers, the parent's name in the dynamic
    header, both checksums made again."""
    with open(path, "rb") as f:
        d = bytearray(f.read())
    foot = d[-512:]
    foot[60:64] = struct.pack(">I", 4)
    vhd_checksum(foot, 64)
    d[-512:] = foot
    d[0:512] = foot
    at = struct.unpack(">Q", foot[16:24])[0]
    head = d[at:at + 1024]
    assert head[:8] == b"cxsparse"
    head[64:576] = parent.encode("utf-16-be").ljust(512, b"\0")
    vhd_checksum(head, 36)
    d[at:at + 1024] = head
    with open(path, "wb") as f:
        f.write(d)


def mark_vhdx_as_differencing(path):
    """The HasParent flag of a VHDX's file parameters set (its metadata
    items carry no checksum)."""
    def guid(text):
        return uuid.UUID(text).bytes_le

    with open(path, "rb") as f:
        d = bytearray(f.read())
    regions = d[192 << 10:(192 << 10) + 4096]
    assert regions[:4] == b"regi"
    meta = None
    for i in range(struct.unpack("<I", regions[8:12])[0]):
        e = regions[16 + 32 * i:48 + 32 * i]
        if e[:16] == guid("8B7CA206-4790-4B9A-B8FE-575F050F886E"):
            meta = struct.unpack("<Q", e[16:24])[0]
    assert d[meta:meta + 8] == b"metadata"
    for i in range(struct.unpack("<H", d[meta + 10:meta + 12])[0]):
        e = d[meta + 32 + 32 * i:meta + 64 + 32 * i]
        if e[:16] == guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B"):
            at = meta + struct.unpack("<I", e[16:20])[0] + 4
            d[at:at + 4] = struct.pack("<I", struct.unpack("<I", d[at:at + 4])[0] | 2)
    with open(path, "wb") as f:
        f.write(d)


def said(pattern, **names):
    """The README's refusal that begins so, "<file>" and the like filled in,
    as (status, text)."""
    text = quoted(pattern)
    for k, v in names.items():
        text = text.replace("<%s>" % k.replace("_", " "), v)
    code, _, rest = text.partition(" ")
    return int(code), rest


def halves(tag, first):
    """A 4 MiB disk whose blocks of BLOCK bytes each name the disk and the
    block, in one half, zeros in the other: two such disks, one per half,
    give images of one size whose tables map the same places of the file
    to other blocks."""
    n = (4 << 20) // BLOCK
    return b"".join((b"%s%06d" % (tag, i)).ljust(BLOCK, tag) if (i < n // 2) == first
                    else bytes(BLOCK) for i in range(n))


def alternate(tag, parity):
    """An 8 MiB disk whose blocks of BLOCK bytes of one parity each name the
    disk and the block, the others zeros: the images of two such disks of
    other parities hold their data in the same places of the file, and
    differ in the tables that map it."""
    return b"".join((b"%s%06d" % (tag, i)).ljust(BLOCK, tag) if i % 2 == parity
                    else bytes(BLOCK) for i in range(128))


def ewf_set_id(path, guid):
    """Gives every segment section that holds the set identifier (volume,
    disk, data) this one, with the section's Adler-32 made again: what
    EnCase writes, where ewfacquire writes zeros."""
    with open(path, "rb") as f:
        d = bytearray(f.read())
    at = 13
    while True:
        kind = bytes(d[at:at + 16]).rstrip(b"\0")
        nxt, size = struct.unpack("<QQ", d[at + 16:at + 32])
        if kind in (b"volume", b"disk", b"data") and size >= 76 + 1052:
            v = at + 76
            d[v + 64:v + 80] = guid
            d[v + 1048:v + 1052] = struct.pack("<I", zlib.adler32(bytes(d[v:v + 1048])))
        if kind in (b"next", b"done") or nxt <= at:
            break
        at = nxt
    with open(path, "wb") as f:
        f.write(d)


SECRET = ["--object", "secret,id=sec0,data=abc123"]

# (label, file, qemu-img convert arguments before the source and file)
READ = [
    ("qcow2 compat=0.10", "a.qcow2", ["-O", "qcow2", "-o", "compat=0.10"]),
    ("qcow2 refcount_bits=1", "b.qcow2", ["-O", "qcow2", "-o", "refcount_bits=1"]),
    ("qcow2 refcount_bits=64", "c.qcow2", ["-O", "qcow2", "-o", "refcount_bits=64"]),
    ("qcow2 lazy_refcounts=on", "d.qcow2", ["-O", "qcow2", "-o", "lazy_refcounts=on"]),
    ("qcow2 preallocation=metadata", "e.qcow2", ["-O", "qcow2", "-o", "preallocation=metadata"]),
    ("vmdk monolithicFlat", "f.vmdk", ["-O", "vmdk", "-o", "subformat=monolithicFlat"]),
    ("vmdk twoGbMaxExtentSparse", "g.vmdk", ["-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse"]),
    ("vmdk twoGbMaxExtentFlat", "h.vmdk", ["-O", "vmdk", "-o", "subformat=twoGbMaxExtentFlat"]),
    ("vmdk zeroed_grain=on", "i.vmdk", ["-O", "vmdk", "-o", "zeroed_grain=on"]),
    ("vhd fixed", "j.vhd", ["-O", "vpc", "-o", "subformat=fixed,force_size=on"]),
    ("vhdx fixed", "k.vhdx", ["-O", "vhdx", "-o", "subformat=fixed"]),
    ("vdi static", "l.vdi", ["-O", "vdi", "-o", "static=on"]),
]

# (label, file, how it is made in the folder with src.raw, words the refusal holds)
REFUSED = [
    ("qcow2 LUKS", "luks.qcow2",
     lambda cwd: qemu_img("convert", *SECRET, "-f", "raw", "-O", "qcow2", "-o",
                          "encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10",
                          "src.raw", "luks.qcow2", cwd=cwd),
     ["is encrypted (LUKS)", "with its key", "qemu-img convert"]),
    ("qcow2 AES", "aes.qcow2",
     lambda cwd: qemu_img("convert", *SECRET, "-f", "raw", "-O", "qcow2", "-o",
                          "encrypt.format=aes,encrypt.key-secret=sec0", "src.raw", "aes.qcow2",
                          cwd=cwd),
     ["is encrypted (AES-CBC)", "with its key"]),
    ("qcow AES", "aes.qcow",
     lambda cwd: qemu_img("convert", *SECRET, "-f", "raw", "-O", "qcow", "-o",
                          "encrypt.format=aes,encrypt.key-secret=sec0", "src.raw", "aes.qcow",
                          cwd=cwd),
     ["is encrypted (AES-CBC)", "driver=qcow,"]),
    ("qcow2 backing file", "over.qcow2",
     lambda cwd: (qemu_img("convert", "-f", "raw", "-O", "qcow2", "src.raw", "base.qcow2", cwd=cwd),
                  qemu_img("create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
                           "over.qcow2", cwd=cwd)),
     ["names the backing file base.qcow2"]),
    ("vmdk with a parent", "over.vmdk",
     lambda cwd: (qemu_img("convert", "-f", "raw", "-O", "vmdk", "src.raw", "base.vmdk", cwd=cwd),
                  qemu_img("create", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk", "over.vmdk",
                           "4M", cwd=cwd)),
     ["names the parent image base.vmdk", "qemu-img convert -O vmdk"]),
    ("vhd differencing", "diff.vhd",
     lambda cwd: (qemu_img("convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic",
                           "src.raw", "diff.vhd", cwd=cwd),
                  retype_vhd_as_differencing(os.path.join(cwd, "diff.vhd"), "base.vhd")),
     ["is a differencing disk of the parent base.vhd"]),
    ("vhdx differencing", "diff.vhdx",
     lambda cwd: (qemu_img("convert", "-f", "raw", "-O", "vhdx", "src.raw", "diff.vhdx", cwd=cwd),
                  mark_vhdx_as_differencing(os.path.join(cwd, "diff.vhdx"))),
     ["is a differencing disk"]),
    ("qcow2 extended_l2", "el2.qcow2",
     lambda cwd: qemu_img("convert", "-f", "raw", "-O", "qcow2", "-o", "extended_l2=on",
                          "src.raw", "el2.qcow2", cwd=cwd),
     ["uses extended L2 entries", "qemu-img convert -O qcow2"]),
    ("qcow2 zstd", "zstd.qcow2",
     lambda cwd: qemu_img("convert", "-f", "raw", "-O", "qcow2", "-c", "-o",
                          "compression_type=zstd", "src.raw", "zstd.qcow2", cwd=cwd),
     ["uses zstd compression"]),
    ("qcow2 data_file", "df.qcow2",
     lambda cwd: qemu_img("convert", "-f", "raw", "-O", "qcow2", "-o", "data_file=ext.raw",
                          "src.raw", "df.qcow2", cwd=cwd),
     ["uses the external data file ext.raw"]),
    ("qcow2 data_file_raw", "dfr.qcow2",
     lambda cwd: qemu_img("convert", "-f", "raw", "-O", "qcow2", "-o",
                          "data_file=ext2.raw,data_file_raw=on", "src.raw", "dfr.qcow2", cwd=cwd),
     ["uses the external data file ext2.raw"]),
]


class Images(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="images.", dir=os.environ.get("KP_TEST_TMP") or None)
        cls.data = source()
        with open(os.path.join(cls.tmp, "src.raw"), "wb") as f:
            f.write(cls.data)
        users = os.path.join(cls.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\n" % (READER, READER_PW))
        conf = os.path.join(cls.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n" % (ADMIN, ADMIN_PW, users))
        cls.srv = frames.Server("--conf", conf)

    @classmethod
    def tearDownClass(cls):
        stopped = cls.srv.stop()
        shutil.rmtree(cls.tmp)
        assert stopped == 0, "the server stops cleanly: " + cls.srv.tail

    def session(self, user=ADMIN, pw=ADMIN_PW):
        c = Client(self.srv.kpp, timeout=60.0)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def open_ro(self, c, path):
        return c.request(CMD_OPEN, [("path", STRING, path), ("mode", INT64, PF_RO | PF_BDEV)])

    def read_whole(self, c, fd):
        got = bytearray()
        while True:
            r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                      ("offset", INT64, len(got))])
            self.assertEqual(r["errno"], 0, r)
            self.assertEqual(r["flags"], 0, "unpacked data")
            if r["len"] == 0:
                return bytes(got)
            self.assertEqual(len(r["data"]), r["len"])
            got += r["data"]

    def test_every_variant_the_readers_read_comes_back_as_its_source(self):
        with self.session() as c:
            for label, name, args in READ:
                with self.subTest(label):
                    qemu_img("convert", "-f", "raw", *args, "src.raw", name, cwd=self.tmp)
                    r = self.open_ro(c, os.path.join(self.tmp, name))
                    self.assertEqual(r["errno"], 0, r)
                    got = self.read_whole(c, r["fd"])
                    self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])["errno"], 0)
                    self.assertEqual(len(got), SIZE)
                    self.assertTrue(got == self.data, "%s reads as its source" % label)

    def test_an_image_that_needs_more_is_refused_at_open_naming_what(self):
        with self.session() as c:
            for label, name, make, words in REFUSED:
                with self.subTest(label):
                    make(self.tmp)
                    path = os.path.join(self.tmp, name)
                    r = self.open_ro(c, path)
                    self.assertEqual(r["errno"], NOT_SUPPORTED, r)
                    text = r["errno_str"]
                    self.assertTrue(text.startswith(path + " "), text)
                    self.assertNotIn("\n", text)
                    for w in words + ["and open th"]:
                        self.assertIn(w, text)

    def test_a_copied_single_file_vmdk_reads_its_own_disk(self):
        # The copy's descriptor still names a.vmdk, where another disk now is.
        d = os.path.join(self.tmp, "vmdk-copy")
        os.mkdir(d)
        qemu_img("convert", "-f", "raw", "-O", "vmdk", "../src.raw", "a.vmdk", cwd=d)
        shutil.copy(os.path.join(d, "a.vmdk"), os.path.join(d, "x.vmdk"))
        with open(os.path.join(d, "other.raw"), "wb") as f:
            f.write(b"other disk" * (SIZE // 10) + bytes(SIZE % 10))
        os.remove(os.path.join(d, "a.vmdk"))
        qemu_img("convert", "-f", "raw", "-O", "vmdk", "other.raw", "a.vmdk", cwd=d)
        with self.session() as c:
            r = self.open_ro(c, os.path.join(d, "x.vmdk"))
            self.assertEqual(r["errno"], 0, r)
            got = self.read_whole(c, r["fd"])
        self.assertTrue(got == self.data, "the copy reads as its own source")

    def test_an_ewf_set_missing_a_segment_is_refused_naming_it(self):
        d = os.path.join(self.tmp, "ewf-gone")
        os.mkdir(d)
        subprocess.run(["ewfacquire", "-u", "-q", "-t", os.path.join(d, "i"), "-S", "1MiB",
                        "-c", "none", os.path.join(self.tmp, "src.raw")],
                       check=True, capture_output=True)
        os.remove(os.path.join(d, "i.E02"))
        path = os.path.join(d, "i.E01")
        with self.session() as c:
            r = self.open_ro(c, path)
        self.assertEqual((r["errno"], r["errno_str"]), (
            NOT_SUPPORTED, "%s belongs to a segment set whose next file %s is missing: put every "
            "segment file of the set beside it and open it again"
            % (path, os.path.join(d, "i.E02"))))

    def other_disk(self, d):
        other = bytes(random.Random(61).randbytes(SIZE))
        with open(os.path.join(d, "other.raw"), "wb") as f:
            f.write(other)
        return other

    def test_qemu_img_cannot_rewrite_an_open_image(self):
        # The open handle holds the locks qemu's tools honour: the rewrite is
        # refused and the handle goes on reading its disk. After the close
        # the rewrite goes in, and a new open reads the new disk.
        d = os.path.join(self.tmp, "locked")
        os.mkdir(d)
        other = self.other_disk(d)
        for fmt, name, opts in [("qcow2", "r.qcow2", ["-c"]),
                                ("vpc", "r.vhd", ["-o", "subformat=dynamic,force_size=on"]),
                                ("vdi", "r.vdi", [])]:
            with self.subTest(fmt), self.session() as c:
                qemu_img("convert", "-f", "raw", "-O", fmt, *opts, "../src.raw", name, cwd=d)
                path = os.path.join(d, name)
                r = self.open_ro(c, path)
                self.assertEqual(r["errno"], 0, r)
                fd = r["fd"]
                r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                          ("offset", INT64, 3 * PIECE)])
                self.assertEqual(r["data"], self.data[3 * PIECE:4 * PIECE])
                w = subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", fmt, *opts,
                                    "other.raw", name], cwd=d, capture_output=True, text=True)
                self.assertNotEqual(w.returncode, 0)
                self.assertIn('Failed to get "write" lock', w.stderr)
                self.assertTrue(self.read_whole(c, fd) == self.data, "the open disk reads whole")
                self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, fd)])["errno"], 0)
                qemu_img("convert", "-f", "raw", "-O", fmt, *opts, "other.raw", name, cwd=d)
                r = self.open_ro(c, path)
                self.assertEqual(r["errno"], 0, r)
                self.assertTrue(self.read_whole(c, r["fd"]) == other, "a new open reads anew")
                c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])

    def test_an_image_changed_without_the_locks_fails_its_reads_naming_it(self):
        # dd takes no lock: the next read, and every later one, fails.
        d = os.path.join(self.tmp, "changed")
        os.mkdir(d)
        for fmt, name in [("qcow2", "z.qcow2"), ("vmdk", "z.vmdk"), ("vpc", "z.vhd"),
                          ("vdi", "z.vdi")]:
            with self.subTest(fmt), self.session() as c:
                qemu_img("convert", "-f", "raw", "-O", fmt, "../src.raw", name, cwd=d)
                path = os.path.join(d, name)
                r = self.open_ro(c, path)
                self.assertEqual(r["errno"], 0, r)
                fd = r["fd"]
                for at in (0, SIZE // 2):
                    r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                              ("offset", INT64, at)])
                    self.assertEqual(r["data"], self.data[at:at + PIECE])
                subprocess.run(["dd", "if=/dev/zero", "of=" + name, "bs=1M", "count=16",
                                "conv=notrunc", "status=none"], cwd=d, check=True)
                for at in (PIECE, 0):
                    r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                              ("offset", INT64, at)])
                    self.assertEqual((r["errno"], r["errno_str"], r["len"]), (
                        -79, path + " changed under the open image; open it again", 0))
                c.request(CMD_CLOSE, [("fd", INT64, fd)])

    def two_layouts(self, d, fmt, name, opts):
        """(path, disk A, disk B, image B's bytes): the image at path holds
        disk A; image B, of the same size, holds disk B in another layout."""
        a, b = halves(b"A", True), halves(b"B", False)
        for tag, disk in ((b"a", a), (b"b", b)):
            with open(os.path.join(d, tag.decode() + ".raw"), "wb") as f:
                f.write(disk)
            qemu_img("convert", "-f", "raw", "-O", fmt, *opts, tag.decode() + ".raw",
                     tag.decode() + "." + name, cwd=d)
        with open(os.path.join(d, "a." + name), "rb") as f:
            image_a = f.read()
        with open(os.path.join(d, "b." + name), "rb") as f:
            image_b = f.read()
        self.assertEqual(len(image_a), len(image_b), "the fixture's images are of one size")
        self.assertNotEqual(image_a, image_b)
        path = os.path.join(d, "x." + name)
        with open(path, "wb") as f:
            f.write(image_a)
        return path, a, b, image_a

    def disks_read(self, c, fd, a, b, blocks):
        """The disks the blocks read belong to ("A", "B", "neither"), or the
        failure of a read."""
        seen = set()
        for i in blocks:
            r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, BLOCK),
                                      ("offset", INT64, i * BLOCK)])
            if r["errno"] != 0:
                return {(r["errno"], r["errno_str"])}
            got = r["data"]
            in_a, in_b = got == a[i * BLOCK:(i + 1) * BLOCK], got == b[i * BLOCK:(i + 1) * BLOCK]
            seen |= {"A"} if in_a and not in_b else {"B"} if in_b and not in_a else \
                set() if in_a else {"neither"}
        return seen

    def assert_one_disk_or_named(self, path, opened, seen, label):
        """An open either fails naming the file, or reads blocks of one disk
        only (its reads may fail later, naming the file)."""
        named = said(r"-79 <file> changed while", file=path)
        held = said(r"-114 <file> is open for writing", file=path)
        if opened["errno"] != 0:
            self.assertIn((opened["errno"], opened["errno_str"]), (named, held), label)
            return
        failed = {x for x in seen if isinstance(x, tuple)}
        self.assertLessEqual(failed, {said(r"-79 <file> changed under", file=path)}, label)
        self.assertNotIn("neither", seen, label)
        self.assertLessEqual(len(seen - failed), 1, "blocks of both disks: %s" % label)

    LAYOUTS = [("qcow2", "qcow2", []), ("vpc", "vhd", ["-o", "subformat=dynamic"])]

    def file_systems(self):
        """(label, folder): a tmpfs and an ext4 of a loop device, mounted for
        the test and unmounted at its end; where mounts are not permitted,
        the scratch folder alone."""
        places = []
        for fs in ("tmpfs", "ext4"):
            top = tempfile.mkdtemp(prefix=fs + ".", dir=self.tmp)
            if fs == "tmpfs":
                args = ["-t", "tmpfs", "-o", "size=128m", "kp-images", top]
            else:
                disk = top + ".img"
                with open(disk, "wb") as f:
                    f.truncate(128 << 20)
                made = subprocess.run(["mkfs.ext4", "-q", "-F", disk], capture_output=True)
                args = ["-o", "loop", disk, top]
                if made.returncode != 0:
                    continue
            if subprocess.run(["mount", *args], capture_output=True).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", top], check=True)
                places.append((fs, top))
        return places or [("scratch", self.tmp)]

    def test_an_image_rewritten_in_place_under_its_old_times_reads_one_disk(self):
        # Another image of the same layout written over the open one, its
        # times put back: only the status time tells. The tables the handle
        # loaded after the open (qcow2's L2 tables, the grain tables of a
        # split VMDK's extent) are the old file's: they are dropped with the
        # library's handle and read again, and the handle reads the new disk
        # whole, never a block of neither.
        a, b = alternate(b"A", 0), alternate(b"B", 1)
        every = range(len(a) // BLOCK)
        rewrite = ('cp -p "$1" "$1.ref" && dd if="$2" of="$1" bs=64k conv=notrunc status=none '
                   '&& touch -r "$1.ref" "$1"')
        kinds = [("qcow2", "qcow2", [], "x.qcow2", "x.qcow2", "y.qcow2"),
                 ("split vmdk", "vmdk", ["-o", "subformat=twoGbMaxExtentSparse"], "x.vmdk",
                  "x-s001.vmdk", "y-s001.vmdk")]
        for fs, top in self.file_systems():
            for label, fmt, opts, image, rewritten, other in kinds:
                with self.subTest(fs=fs, kind=label), self.session() as c:
                    d = tempfile.mkdtemp(prefix="inplace.", dir=top)
                    for raw, disk, made in (("a.raw", a, image), ("b.raw", b, "y." + fmt)):
                        with open(os.path.join(d, raw), "wb") as f:
                            f.write(disk)
                        qemu_img("convert", "-f", "raw", "-O", fmt, *opts, raw, made, cwd=d)
                    self.assertEqual(os.path.getsize(os.path.join(d, rewritten)),
                                     os.path.getsize(os.path.join(d, other)))
                    r = self.open_ro(c, os.path.join(d, image))
                    self.assertEqual(r["errno"], 0, r)
                    self.assertEqual(self.disks_read(c, r["fd"], a, b, every), {"A"})
                    subprocess.run(["sh", "-c", rewrite, "sh", rewritten, other], cwd=d,
                                   check=True)
                    was = os.stat(os.path.join(d, rewritten + ".ref"))
                    now = os.stat(os.path.join(d, rewritten))
                    self.assertEqual((now.st_mtime_ns, now.st_size),
                                     (was.st_mtime_ns, was.st_size))
                    self.assertEqual(self.disks_read(c, r["fd"], a, b, every), {"B"})
                    self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])["errno"], 0)

    def test_a_mode_changed_in_a_loop_ends_no_handle_and_refuses_no_open(self):
        # A chmod every 0.5 to 4 ms of every file of the image, while it is
        # opened, read and closed again: the status time keeps moving, the
        # bytes stay. Every open goes in and every read gives its source's
        # bytes. The loop ends once both have gone on long enough, counted.
        d = os.path.join(self.tmp, "mode-loop")
        os.mkdir(d)

        def qemu(fmt, name, *opts):
            qemu_img("convert", "-f", "raw", "-O", fmt, *opts, "../src.raw", name, cwd=d)
            return [name]

        def ewf():
            subprocess.run(["ewfacquire", "-u", "-q", "-t", os.path.join(d, "e"), "-S", "1MiB",
                            "-c", "none", os.path.join(self.tmp, "src.raw")], check=True,
                           capture_output=True)
            return sorted(n for n in os.listdir(d) if n.startswith("e.E"))

        def kpz():
            subprocess.run([sys.executable, KPZ_PY, "write", os.path.join(self.tmp, "src.raw"),
                            os.path.join(d, "k.kpz"), "KPZ1", "1", "65536", "262144", "table"],
                           check=True, stdout=subprocess.DEVNULL)
            return ["k.kpz"]

        kinds = [
            ("qcow2", "m.qcow2", lambda: qemu("qcow2", "m.qcow2")),
            ("split vmdk", "m.vmdk", lambda: qemu("vmdk", "m.vmdk", "-o",
                                                  "subformat=twoGbMaxExtentSparse") +
             ["m-s001.vmdk"]),
            ("vhd", "m.vhd", lambda: qemu("vpc", "m.vhd", "-o", "subformat=dynamic,force_size=on")),
            ("vdi", "m.vdi", lambda: qemu("vdi", "m.vdi")),
            ("ewf", "e.E01", ewf),
            ("kpz", "k.kpz", kpz),
        ]
        rng = random.Random(65)
        with self.session() as c:
            for label, name, make in kinds:
                with self.subTest(label):
                    files = [os.path.join(d, n) for n in make()]
                    opens = rounds = 0
                    with subprocess.Popen([sys.executable, MODE_LOOP, *files],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          text=True) as loop:
                        self.assertEqual(loop.stdout.readline(), "started\n")
                        while opens < 20 or rounds < 200:
                            self.assertLess(opens, 5000, "the mode loop went on")
                            r = self.open_ro(c, os.path.join(d, name))
                            self.assertEqual(r["errno"], 0, (opens, rounds, r))
                            for at in sorted(rng.sample(range(SIZE - PIECE), 3)):
                                got = c.request(CMD_PREAD, [("fd", INT64, r["fd"]),
                                                            ("len", INT32, PIECE),
                                                            ("offset", INT64, at)])
                                self.assertEqual(got["errno"], 0, (opens, rounds, got))
                                self.assertTrue(got["data"] == self.data[at:at + PIECE], at)
                            self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])
                                             ["errno"], 0)
                            opens += 1
                            loop.stdin.write("\n")
                            loop.stdin.flush()
                            rounds = int(loop.stdout.readline())
                        loop.stdin.close()

    def test_an_image_mapped_for_writing_by_another_program_is_not_opened(self):
        # Stores through a shared mapping move no file time once its pages
        # are writable: no stamp sees them. Such a writer holds the file open
        # for writing, and the open is refused naming the file; a reader let
        # in would read image B's blocks through the tables it read of A.
        for fmt, name, opts in self.LAYOUTS:
            d = tempfile.mkdtemp(prefix="mapped-", dir=self.tmp)
            path, a, b, _ = self.two_layouts(d, fmt, name, opts)
            every = range(len(a) // BLOCK)
            with self.subTest(fmt), self.session() as c, subprocess.Popen(
                    [sys.executable, WRITER, "map", path, os.path.join(d, "b." + name)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as w:
                self.assertEqual(w.stdout.readline(), "mapped\n")
                r = self.open_ro(c, path)
                seen = self.disks_read(c, r["fd"], a, b, every) if r["errno"] == 0 else set()
                w.stdin.write("write\n")
                w.stdin.flush()
                self.assertEqual(w.stdout.readline(), "written\n")
                if r["errno"] == 0:
                    seen |= self.disks_read(c, r["fd"], a, b, every)
                w.stdin.close()
                self.assert_one_disk_or_named(path, r, seen, fmt)
                self.assertEqual(r["errno"], HELD, r)

    def test_a_writer_racing_the_open_never_yields_blocks_of_neither_disk(self):
        # One write(2) of another image over the open one, at random small
        # delays after the open is asked for: each open fails naming the
        # file, or reads blocks of one disk. The loop ends once writes met
        # opens twice.
        rng = random.Random(62)
        for fmt, name, opts in self.LAYOUTS:
            d = tempfile.mkdtemp(prefix="race-", dir=self.tmp)
            path, a, b, image_a = self.two_layouts(d, fmt, name, opts)
            met = 0
            with self.subTest(fmt), self.session() as c, subprocess.Popen(
                    [sys.executable, WRITER, "race", path, os.path.join(d, "b." + name)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as w:
                for run in range(80):
                    if met >= 2:
                        break
                    with open(path, "r+b") as f:
                        f.write(image_a)
                    w.stdin.write("%d\n" % rng.randrange(0, 3000))
                    w.stdin.flush()
                    r = self.open_ro(c, path)
                    seen = self.disks_read(c, r["fd"], a, b,
                                           sorted(rng.sample(range(len(a) // BLOCK), 12))) \
                        if r["errno"] == 0 else set()
                    self.assertEqual(w.stdout.readline(), "done\n")
                    if r["errno"] == 0:
                        c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])
                    self.assert_one_disk_or_named(path, r, seen, "%s run %d" % (fmt, run))
                    met += r["errno"] != 0 or any(isinstance(x, tuple) for x in seen)
                w.stdin.close()
            self.assertGreater(met, 0, "%s: no write met an open" % fmt)

    def test_a_change_of_metadata_alone_ends_no_handle(self):
        # The status time moves; the size and the modification time do not.
        # The header and tables the open read are read again and are the
        # same: the reads go on with the same bytes. A change of the bytes
        # (the same size, or the modification time set back over another
        # layout) still fails the reads, naming the file.
        d = os.path.join(self.tmp, "meta")
        os.mkdir(d)
        path = os.path.join(d, "m.qcow2")
        other = os.path.join(d, "o.qcow2")
        qemu_img("convert", "-f", "raw", "-O", "qcow2", "-o", "cluster_size=4096",
                 "../src.raw", "o.qcow2", cwd=d)

        def away_and_back():
            os.rename(path, path + ".away")
            os.rename(path + ".away", path)

        def rewrite_with_old_mtime():
            st = os.stat(path)
            with open(other, "rb") as f, open(path, "r+b") as g:
                g.write(f.read()[:st.st_size])
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def data_with_old_mtime():
            # Over the cluster that holds the disk's first bytes.
            m = json.loads(subprocess.run(["qemu-img", "map", "--output=json", "-U", path],
                                          check=True, capture_output=True, text=True).stdout)
            st = os.stat(path)
            with open(path, "r+b") as g:
                g.seek(m[0]["offset"])
                g.write(b"\xee" * 4096)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def chmod_while_held_for_writing():
            held = open(path, "r+b")
            os.chmod(path, 0o640)
            return held

        def run(*argv):
            subprocess.run(argv, check=True)

        changed = (CHANGED, path + " changed under the open image; open it again")
        cases = [
            ("touch -a", lambda: run("touch", "-a", path), None),
            ("chmod", lambda: os.chmod(path, 0o600), None),
            ("ln", lambda: os.link(path, path + ".link"), None),
            ("rename away and back", away_and_back, None),
            ("setfattr", lambda: run("setfattr", "-n", "user.kp_note", "-v", "1", path), None),
            ("the same size, other bytes", lambda: run(
                "dd", "if=/dev/zero", "of=" + path, "bs=4096", "seek=40", "count=1",
                "conv=notrunc", "status=none"), changed),
            ("another layout, the modification time set back", rewrite_with_old_mtime, changed),
            # The edges of the look: data alone rewritten under a restored
            # modification time is not seen (the README says so); a change
            # of metadata while another program holds the file open for
            # writing counts as a change.
            ("data alone, the modification time set back", data_with_old_mtime, "read anew"),
            ("chmod while held for writing", chmod_while_held_for_writing, changed),
        ]
        with self.session() as c:
            for label, change, want in cases:
                with self.subTest(label):
                    for n in (path + ".link", path + ".away"):
                        if os.path.exists(n):
                            os.remove(n)
                    qemu_img("convert", "-f", "raw", "-O", "qcow2", "../src.raw", "m.qcow2",
                             cwd=d)
                    r = self.open_ro(c, path)
                    self.assertEqual(r["errno"], 0, r)
                    fd = r["fd"]
                    before = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, PIECE),
                                                   ("offset", INT64, 0)])
                    self.assertEqual(before["data"], self.data[:PIECE])
                    st = os.stat(path)
                    held = change()
                    try:
                        self.assertNotEqual(os.stat(path).st_ctime_ns, st.st_ctime_ns)
                        if want is None:
                            self.assertTrue(self.read_whole(c, fd) == self.data, label)
                        elif want == "read anew":
                            r = c.request(CMD_PREAD, [("fd", INT64, fd), ("len", INT32, 4096),
                                                      ("offset", INT64, 0)])
                            self.assertEqual((r["errno"], r["data"]), (0, b"\xee" * 4096))
                        else:
                            for at in (0, PIECE):
                                r = c.request(CMD_PREAD, [("fd", INT64, fd),
                                                          ("len", INT32, PIECE),
                                                          ("offset", INT64, at)])
                                self.assertEqual((r["errno"], r["errno_str"], r["len"]),
                                                 want + (0,))
                    finally:
                        if held is not None:
                            held.close()
                        c.request(CMD_CLOSE, [("fd", INT64, fd)])

    def test_every_kind_reads_on_after_a_change_of_metadata(self):
        # Each reader's open notes what it read to learn the layout; a mode
        # changed on the image's file (and on an EWF segment) ends nothing.
        d = os.path.join(self.tmp, "meta-kinds")
        os.mkdir(d)
        cases = [
            ("vmdk", "k.vmdk", "k.vmdk", lambda: qemu_img("convert", "-f", "raw", "-O", "vmdk",
                                                          "../src.raw", "k.vmdk", cwd=d)),
            ("vmdk flat", "f.vmdk", "f-flat.vmdk", lambda: qemu_img(
                "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat",
                "../src.raw", "f.vmdk", cwd=d)),
            ("vhd", "k.vhd", "k.vhd", lambda: qemu_img("convert", "-f", "raw", "-O", "vpc",
                                                       "-o", "subformat=dynamic,force_size=on",
                                                       "../src.raw", "k.vhd", cwd=d)),
            ("vhdx", "k.vhdx", "k.vhdx", lambda: qemu_img("convert", "-f", "raw", "-O", "vhdx",
                                                          "../src.raw", "k.vhdx", cwd=d)),
            ("vdi", "k.vdi", "k.vdi", lambda: qemu_img("convert", "-f", "raw", "-O", "vdi",
                                                       "../src.raw", "k.vdi", cwd=d)),
            ("ewf", "e.E01", "e.E02", lambda: subprocess.run(
                ["ewfacquire", "-u", "-q", "-t", os.path.join(d, "e"), "-S", "1MiB", "-c",
                 "none", os.path.join(self.tmp, "src.raw")], check=True, capture_output=True)),
        ]
        with self.session() as c:
            for label, name, changed, make in cases:
                with self.subTest(label):
                    make()
                    r = self.open_ro(c, os.path.join(d, name))
                    self.assertEqual(r["errno"], 0, r)
                    first = c.request(CMD_PREAD, [("fd", INT64, r["fd"]), ("len", INT32, PIECE),
                                                  ("offset", INT64, 0)])
                    self.assertEqual(first["data"], self.data[:PIECE])
                    os.chmod(os.path.join(d, changed), 0o600)
                    self.assertTrue(self.read_whole(c, r["fd"]) == self.data, label)
                    c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])

    def test_an_ewf_set_mixed_from_two_acquisitions_is_refused_naming_the_segment(self):
        # Two acquisitions of two disks, each set carrying its identifier in
        # every segment: a set with one segment of the other is refused.
        d = os.path.join(self.tmp, "ewf-mixed")
        os.mkdir(d)
        for n in (1, 2):
            with open(os.path.join(d, "%d.raw" % n), "wb") as f:
                f.write(random.Random(n).randbytes(5 << 19))
            subprocess.run(["ewfacquire", "-u", "-q", "-t", os.path.join(d, "%d" % n), "-S",
                            "1MiB", "-c", "none", os.path.join(d, "%d.raw" % n)],
                           check=True, capture_output=True)
            for ext in ("E01", "E02", "E03"):
                ewf_set_id(os.path.join(d, "%d.%s" % (n, ext)), uuid.UUID(int=n).bytes)
        self.assertFalse(os.path.exists(os.path.join(d, "1.E04")), "three segments")
        with self.session() as c:
            for swapped in ("", "E02", "E01", "E03"):
                with self.subTest(swapped or "one acquisition"):
                    m = tempfile.mkdtemp(prefix="set-", dir=d)
                    for ext in ("E01", "E02", "E03"):
                        shutil.copy(os.path.join(d, "%d.%s" % (2 if ext == swapped else 1, ext)),
                                    os.path.join(m, "i." + ext))
                    first = os.path.join(m, "i.E01")
                    r = self.open_ro(c, first)
                    if not swapped:
                        self.assertEqual(r["errno"], 0, r)
                        c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])
                        continue
                    other = os.path.join(m, "i.E03" if swapped == "E03" else "i.E02")
                    self.assertEqual((r["errno"], r["errno_str"]),
                                     said(r"-37 <segment> is a segment of another", segment=other,
                                          first_segment=first))

    def test_the_readmes_write_refusals_are_what_a_client_gets(self):
        # An image opened to write is refused by its kind, as the README
        # quotes it.
        d = os.path.join(self.tmp, "said")
        os.mkdir(d)
        for fmt, name in (("qcow2", "s.qcow2"), ("vmdk", "s.vmdk"), ("vdi", "s.vdi")):
            qemu_img("convert", "-f", "raw", "-O", fmt, "../src.raw", name, cwd=d)
        subprocess.run(["ewfacquire", "-u", "-q", "-t", os.path.join(d, "s"),
                        os.path.join(self.tmp, "src.raw")], check=True, capture_output=True)
        subprocess.run([sys.executable, KPZ_PY, "write", os.path.join(self.tmp, "src.raw"),
                        os.path.join(d, "s.kpz"), "KPZ1", "1", "65536", "262144", "table"],
                       check=True, stdout=subprocess.DEVNULL)
        cases = [("s.qcow2", r"-1 Only read-only operations"), ("s.vdi", r"-1 oflag=0x8004 "),
                 ("s.E01", r"-1 Only supports creating"), ("s.vmdk", r"-2 Only supports read-only"),
                 ("s.kpz", r"0$")]
        with self.session() as c:
            for name, pattern in cases:
                with self.subTest(name):
                    r = c.request(CMD_OPEN, [("path", STRING, os.path.join(d, name)),
                                             ("mode", INT64, PF_RW | PF_BDEV)])
                    self.assertEqual((r["errno"], r["errno_str"]), said(pattern))
            # A finished kpz reads through that handle, and takes no more data.
            at = 3 * PIECE
            got = c.request(CMD_PREAD, [("fd", INT64, r["fd"]), ("len", INT32, PIECE),
                                        ("offset", INT64, at)])
            self.assertTrue(got["data"] == self.data[at:at + PIECE])
            w = c.request(CMD_PWRITE, [("fd", INT64, r["fd"]), ("flags", INT32, 0),
                                       ("len", INT32, BLOCK), ("offset", INT64, SIZE),
                                       ("data", BINARY, bytes(BLOCK))])
            self.assertEqual((w["errno"], w["errno_str"]), said(r"-113 Write protect"))
            self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])["errno"], 0)
            # An image another program holds open for writing, and one this
            # server holds so: another session's handle reads and writes it.
            path = os.path.join(d, "s.qcow2")
            held = said(r"-114 <file> is open for writing", file=path)
            with open(path, "r+b"):
                r = self.open_ro(c, path)
            self.assertEqual((r["errno"], r["errno_str"]), held)
            with self.session() as other:
                w = other.request(CMD_OPEN, [("path", STRING, path), ("mode", INT64, PF_RW)])
                self.assertEqual(w["errno"], 0, w)
                r = self.open_ro(c, path)
                self.assertEqual((r["errno"], r["errno_str"]), held)
                self.assertEqual(other.request(CMD_CLOSE, [("fd", INT64, w["fd"])])["errno"], 0)
            r = self.open_ro(c, path)
            self.assertEqual(r["errno"], 0, r)
            self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])["errno"], 0)

    def test_a_device_without_reads_answers_that_it_cannot_be_read(self):
        # /proc/<pid>/fd/0 of a process reading /dev/null leads to the null
        # device, which the block layer writes to but cannot read.
        with open(os.devnull, "rb") as null:
            holder = subprocess.Popen(["sleep", "600"], stdin=null)
        try:
            with self.session() as c:
                r = self.open_ro(c, "/proc/%d/fd/0" % holder.pid)
                self.assertEqual(r["errno"], 0, r)
                for cmd, args in [(12, []), (CMD_PREAD, [("offset", INT64, 0)])]:
                    got = c.request(cmd, [("fd", INT64, r["fd"]), ("len", INT32, 100), *args])
                    self.assertEqual((got["errno"], got["errno_str"]), (
                        NOT_SUPPORTED, "/dev/null cannot be read: Operation not supported"))
                self.assertEqual(c.request(CMD_CLOSE, [("fd", INT64, r["fd"])])["errno"], 0)
        finally:
            holder.kill()
            holder.wait()

    def test_without_the_shell_right_images_say_they_need_it(self):
        qemu_img("convert", "-f", "raw", "-O", "qcow2", "src.raw", "right.qcow2", cwd=self.tmp)
        image = (DENIED, "Permission denied (disk images need the shell right: shell_enable=1)")
        remote = (DENIED, "Permission denied (remote names blocked by config)")
        cases = [
            (os.path.join(self.tmp, "right.qcow2"), image),
            ("file://" + os.path.join(self.tmp, "right.qcow2"), image),
            ("http://127.0.0.1:9/right.qcow2", remote),
            ("kpp://127.0.0.1:9/right.qcow2", remote),
        ]
        with self.session(READER, READER_PW) as c:
            for path, want in cases:
                with self.subTest(path):
                    r = self.open_ro(c, path)
                    self.assertEqual((r["errno"], r["errno_str"]), want)


if __name__ == "__main__":
    unittest.main()
