"""open, open2, wopen and close and the handle commands (fsync, seek,
ftruncate, flock, finfo, pwritx) through the independent Python peer against
kp_test_srv loading a real configuration. Results are checked against the
files themselves (os.stat, reads) and against locks taken by this process
with fcntl.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import errno
import fcntl
import os
import shutil
import stat
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
from kpp_requests import close, open2, open_, read, wopen, write  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # the server's own user: shell right
ALICE, ALICE_PW = "alice", "alice-pw.7"  # write_enable=1, no shell
BOB, BOB_PW = "bob", "bob-pw.3"  # write_enable=0
CAROL, CAROL_PW = "carol", "carol-pw.5"  # write_enable=1, only data/pub/

INVALID = "Invalid handle."
READONLY = "kpmo config is in read-only mode"
BLOCKED_CONFIG = "Permission denied (blocked by config)"
XATTR_DENIED = "Permission denied (only user. attributes without the shell right)"

# Portable open flags (open) and numeric flags (open2).
PF_RO, PF_WO, PF_RW, PF_CREAT, PF_ZZ, PF_ARGS = 0x1, 0x2, 0x4, 0x8, 0x80000, 0x100000
PF_BDEV = 0x8000
O_READ, O_WRITE, O_RDWR, O_CREAT = 0, 1, 2, 4
# wopen words.
GENERIC_READ, GENERIC_WRITE = 0x80000000 - (1 << 32), 0x40000000
CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING = 1, 2, 3, 4, 5
LOCK_SH, LOCK_EX, LOCK_UN, LOCK_NB = 1, 2, 3, 0x10
RANDOM = 0x100
BLOCK = 0x100000  # the server's pattern block


def login(c, user, passwd):
    r = c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])
    assert r["errno"] == 0, r


# Attributes that give root's powers, each with a value the kernel takes:
# a file capability (v2, effective, CAP_SETUID), a trusted value, an access
# ACL granting nobody (65534) everything (one the mode bits cannot say, so
# the kernel keeps it as an attribute).
NO_ID = 0xFFFFFFFF
PRIVILEGED = [
    ("security.capability", struct.pack("<IIIII", 0x02000001, 1 << 7, 0, 0, 0)),
    ("trusted.kp_x", b"t"),
    ("system.posix_acl_access", struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in (
            (1, 6, NO_ID), (2, 7, 65534), (4, 4, NO_ID), (0x10, 7, NO_ID), (0x20, 4, NO_ID)))),
]


def xattr(path, name):
    """The attribute's value as the kernel has it, or None."""
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        return None


def attr_name(path, name):
    """The attribute form of open's name: path, kind X, attribute, escaped."""
    return path + "\\0X\\0" + name


def fsync(c, fd):
    return c.request(14, [("fd", INT64, fd)])


def seek(c, fd, offset, mode):
    return c.request(15, [("fd", INT64, fd), ("offset", INT64, offset), ("mode", INT64, mode)])


def ftruncate(c, fd, n):
    return c.request(16, [("fd", INT64, fd), ("len", INT64, n)])


def finfo(c, fd):
    return c.request(19, [("fd", INT64, fd)])


def flock(c, fd, op, offset, n):
    return c.request(23, [("fd", INT64, fd), ("type", INT32, op), ("offset", INT64, offset),
                          ("len", INT64, n)])


def pwritx(c, fd, mode, n, offset):
    return c.request(50, [("fd", INT64, fd), ("mode", INT32, mode), ("len", INT32, n),
                          ("offset", INT64, offset)])


class FilesCase(unittest.TestCase):
    server_extra = {}

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="fopen.", dir=base)
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (BOB, BOB_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=1\npath_allow_rule=%s/pub/\n"
                    % (CAROL, CAROL_PW, self.data))
        conf = os.path.join(self.tmp, "kpmo.ini")
        kpmo = dict({"user": ADMIN, "passwd": ADMIN_PW, "user_conf": users}, **self.server_extra)
        with open(conf, "w") as f:
            f.write("[kpmo]\n" + "".join("%s=%s\n" % kv for kv in kpmo.items()))
        self.srv = frames.Server("--conf", conf)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def session(self, user=ALICE, passwd=ALICE_PW):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        login(c, user, passwd)
        return c

    def path(self, name):
        return os.path.join(self.data, name)

    def make(self, name, content):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    def opened(self, c, path, flag=O_READ, mode=0o644):
        r = open2(c, path, flag, mode)
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""), path)
        self.assertNotEqual(r["fd"], 0)
        self.assertEqual(r["fd"] >> 32, 0, "a wire id, not an address")
        return r["fd"]

    def server_log(self):
        return read_whole(self.srv.log).decode(errors="replace")


class OpenClose(FilesCase):
    def test_opens_and_closes(self):
        c = self.session()
        src = self.make("src", b"abc")
        cases = [
            # (what, request, file that must then exist, its content)
            ("open existing", lambda p: open_(c, src, PF_RO), src, b"abc"),
            ("open create", lambda p: open_(c, p, PF_WO | PF_CREAT), None, b""),
            ("open2 read", lambda p: open2(c, src, O_READ), src, b"abc"),
            ("open2 create", lambda p: open2(c, p, O_WRITE | O_CREAT), None, b""),
            ("wopen existing", lambda p: wopen(c, src, GENERIC_READ, OPEN_EXISTING), src, b"abc"),
            ("wopen create new", lambda p: wopen(c, p, GENERIC_WRITE, CREATE_NEW), None, b""),
        ]
        seen = set()
        for i, (what, req, want, content) in enumerate(cases):
            with self.subTest(what):
                p = self.path("new%d" % i)
                r = req(p)
                self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
                self.assertNotEqual(r["fd"], 0)
                self.assertEqual(r["fd"] >> 32, 0)
                self.assertNotIn(r["fd"], seen, "ids are not reused at once")
                seen.add(r["fd"])
                with open(want or p, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(close(c, r["fd"]), {"errno": 0, "errno_str": "Success."})
                self.assertEqual(close(c, r["fd"]), {"errno": -4, "errno_str": INVALID})

    def test_open_failures(self):
        c = self.session()
        missing = self.path("missing")
        cases = [
            ("open missing", lambda: open_(c, missing, PF_RO), -102, os.strerror(errno.ENOENT)),
            ("open2 missing", lambda: open2(c, missing, O_READ), -102, os.strerror(errno.ENOENT)),
            ("wopen missing", lambda: wopen(c, missing, GENERIC_READ, OPEN_EXISTING), -102,
             os.strerror(errno.ENOENT)),
            ("unknown argument type", lambda: open_(c, "?type=other", PF_RO | PF_ARGS), -78,
             "Generic not found error."),
        ]
        for what, req, code, text in cases:
            with self.subTest(what):
                r = req()
                self.assertEqual(r["errno"], code)
                self.assertIn(text, r["errno_str"])
                self.assertEqual(r["fd"], 0)
        self.assertFalse(os.path.exists(missing))
        # A client's wrong name is not the server's error unless traced.
        self.assertNotIn("eno=-102", self.server_log())

    def test_name_list_opens_an_attribute_of_the_canonical_path(self):
        p = self.make("f", b"0123456789")
        try:
            os.setxattr(p, "user.kp", b"hello")
        except OSError as e:
            self.skipTest("no user attributes here: %s" % e)
        c = self.session()
        for name in (p, self.path("sub/../f")):
            with self.subTest(name=name):
                r = open_(c, name + "\\0X\\0user.kp", PF_RO | PF_ZZ)
                self.assertEqual(r["errno"], 0, r)
                self.assertEqual(finfo(c, r["fd"])["len"], 5, "the attribute's size")
                close(c, r["fd"])
        r = open_(c, p + "\\0X\\0user.none", PF_RO | PF_ZZ)
        self.assertLess(r["errno"], 0)
        self.assertEqual(r["fd"], 0)

    def test_attribute_form_reaches_only_user_attributes_without_the_shell_right(self):
        p = self.make("f", b"data")
        try:
            os.setxattr(p, "user.kp", b"u")
            os.setxattr(p, "trusted.kp_r", b"secret")
        except OSError as e:
            self.skipTest("no user or trusted attributes here: %s" % e)
        alice = self.session()  # write right, no shell
        cases = [(name, PF_WO) for name, _ in PRIVILEGED] + [
            ("trusted.kp_r", PF_RO), ("security.capability", PF_RO), ("", PF_WO)]
        for name, mode in cases:
            with self.subTest(name=name, mode=mode):
                r = open_(alice, attr_name(p, name), mode | PF_ZZ)
                self.assertEqual((r["errno"], r["errno_str"], r["fd"]), (-10, XATTR_DENIED, 0))
        for name, _ in PRIVILEGED:
            self.assertIsNone(xattr(p, name), name)
        # user attributes are served, to read and to write.
        r = open_(alice, attr_name(p, "user.kp"), PF_RO | PF_ZZ)
        self.assertEqual(read(alice, r["fd"], 16)["data"], b"u")
        close(alice, r["fd"])
        r = open_(alice, attr_name(p, "user.kp_w"), PF_WO | PF_ZZ)
        self.assertEqual(write(alice, r["fd"], b"w")["errno"], 0)
        close(alice, r["fd"])
        self.assertEqual(xattr(p, "user.kp_w"), b"w")
        # The shell right reaches every namespace.
        admin = self.session(ADMIN, ADMIN_PW)
        r = open_(admin, attr_name(p, "trusted.kp_r"), PF_RO | PF_ZZ)
        self.assertEqual(read(admin, r["fd"], 16)["data"], b"secret")
        close(admin, r["fd"])
        r = open_(admin, attr_name(p, "trusted.kp_x"), PF_WO | PF_ZZ)
        self.assertEqual(r["errno"], 0, r)
        self.assertEqual(write(admin, r["fd"], b"by admin")["errno"], 0)
        close(admin, r["fd"])
        self.assertEqual(xattr(p, "trusted.kp_x"), b"by admin")

    def test_attribute_handle_stays_with_the_checked_file(self):
        pub = self.path("pub")
        os.makedirs(os.path.join(pub, "d"))
        f = self.make("pub/d/f", b"in")
        outside = self.path("outside")
        os.mkdir(outside)
        denied = self.make("outside/f", b"out")
        try:
            os.setxattr(f, "user.kp", b"old")
        except OSError as e:
            self.skipTest("no user attributes here: %s" % e)
        carol = self.session(CAROL, CAROL_PW)  # write right in data/pub only
        w = open_(carol, attr_name(f, "user.kp"), PF_WO | PF_ZZ)
        r = open_(carol, attr_name(f, "user.kp"), PF_RO | PF_ZZ)
        self.assertEqual((w["errno"], r["errno"]), (0, 0))
        # After the check the folder becomes a link to a folder the rules deny.
        os.rename(os.path.join(pub, "d"), os.path.join(pub, "d.old"))
        os.symlink(outside, os.path.join(pub, "d"))
        self.assertEqual(write(carol, w["fd"], b"new")["errno"], 0)
        self.assertEqual(read(carol, r["fd"], 16)["data"], b"old")
        close(carol, w["fd"])
        close(carol, r["fd"])
        self.assertEqual(xattr(os.path.join(pub, "d.old", "f"), "user.kp"), b"new")
        self.assertIsNone(xattr(denied, "user.kp"))
        # A later open is judged on the new path, which the rules deny.
        r = open_(carol, attr_name(f, "user.kp"), PF_RO | PF_ZZ)
        self.assertEqual((r["errno"], r["fd"]), (-10, 0))

    def test_attribute_write_handle_makes_a_missing_file_inside_the_rules(self):
        pub = self.path("pub")
        os.mkdir(pub)
        probe = self.make("pub/probe", b"")
        try:
            os.setxattr(probe, "user.kp", b"1")
        except OSError as e:
            self.skipTest("no user attributes here: %s" % e)
        carol = self.session(CAROL, CAROL_PW)
        new = os.path.join(pub, "new", "sub", "f")
        r = open_(carol, attr_name(new, "user.kp"), PF_WO | PF_ZZ)
        self.assertEqual(r["errno"], 0, r)
        self.assertEqual(write(carol, r["fd"], b"v")["errno"], 0)
        close(carol, r["fd"])
        self.assertTrue(stat.S_ISREG(os.lstat(new).st_mode))
        self.assertEqual(os.path.getsize(new), 0)
        self.assertEqual(xattr(new, "user.kp"), b"v")
        r = open_(carol, attr_name(self.path("made/f"), "user.kp"), PF_WO | PF_ZZ)
        self.assertEqual((r["errno"], r["fd"]), (-10, 0), "outside the rules")
        self.assertFalse(os.path.lexists(self.path("made")))
        r = open_(carol, attr_name(pub, "user.kp"), PF_WO | PF_ZZ)
        self.assertEqual((r["errno_str"], r["fd"]), (os.strerror(errno.EACCES), 0), "a folder")

    def test_upper_mode_bits_change_nothing(self):
        c = self.session()
        p = self.make("f", b"xyz")
        r = open_(c, p, (0x7 << 40) | PF_RO)
        self.assertEqual(r["errno"], 0)
        self.assertEqual(finfo(c, r["fd"])["len"], 3)
        self.assertNotEqual(pwritx(c, r["fd"], 0x41, 1, 0)["errno"], 0, "still read-only")

    def test_create_mode_keeps_special_bits_only_for_shell_users(self):
        cases = [(ALICE, ALICE_PW, 0o755), (ADMIN, ADMIN_PW, 0o4755)]
        for user, pw, want in cases:
            with self.subTest(user):
                c = self.session(user, pw)
                p = self.path("mode-" + user)
                fd = self.opened(c, p, O_WRITE | O_CREAT, 0o4755)
                self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), want)
                close(c, fd)

    def test_write_opens_need_write_enable(self):
        src = self.make("src", b"abc")
        bob = self.session(BOB, BOB_PW)
        cases = [
            ("open2 write", lambda: open2(bob, src, O_WRITE)),
            ("open2 create", lambda: open2(bob, self.path("b1"), O_WRITE | O_CREAT)),
            ("open rw", lambda: open_(bob, src, PF_RW)),
            ("wopen truncate", lambda: wopen(bob, src, GENERIC_READ, TRUNCATE_EXISTING)),
        ]
        for what, req in cases:
            with self.subTest(what):
                self.assertEqual(req(), {"errno": -113, "errno_str": BLOCKED_CONFIG, "fd": 0})
        self.assertFalse(os.path.exists(self.path("b1")))
        with open(src, "rb") as f:
            self.assertEqual(f.read(), b"abc")
        self.assertEqual(open2(bob, src, O_READ)["errno"], 0, "reading stays allowed")

    def test_invalid_and_stale_handles(self):
        c = self.session()
        other = self.session(ADMIN, ADMIN_PW)
        p = self.make("f", b"0123456789")
        stale = self.opened(c, p)
        close(c, stale)
        live = self.opened(c, p, O_RDWR)
        self.assertNotEqual(live, stale)
        foreign = self.opened(other, p)
        bad = [("zero", 0), ("never handed out", 0x7ABCDEF1), ("closed", stale),
               ("another session's", foreign)]
        commands = [
            ("fsync", lambda fd: fsync(c, fd), {}),
            ("seek", lambda fd: seek(c, fd, 0, 2), {"offset": -1}),
            ("ftruncate", lambda fd: ftruncate(c, fd, 0), {}),
            ("flock", lambda fd: flock(c, fd, LOCK_EX, 0, 1), {}),
            ("finfo", lambda fd: finfo(c, fd),
             {"type": 0, "len": 0, "offset": 0, "sector_bytes": 0, "info": ""}),
            ("pwritx", lambda fd: pwritx(c, fd, 0x41, 4, 0), {"len": -1}),
            ("close", lambda fd: close(c, fd), {}),
        ]
        for name, fd in bad:
            for cmd, req, extra in commands:
                with self.subTest(handle=name, command=cmd):
                    self.assertEqual(req(fd), dict({"errno": -4, "errno_str": INVALID}, **extra))
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"0123456789", "no handle was touched")
        # Only the lower 32 bits name a handle.
        self.assertEqual(finfo(c, live | (5 << 32))["len"], 10)
        self.assertEqual(finfo(other, foreign)["errno"], 0, "the owner still has it")


class Rules(FilesCase):
    def test_opens_go_where_the_rules_judged(self):
        pub = self.path("pub")
        os.mkdir(pub)
        self.make("secret", b"secret")
        self.make("pub/a", b"public")
        os.symlink(self.path("secret"), os.path.join(pub, "out"))
        os.symlink(os.path.join(pub, "a"), os.path.join(pub, "in"))
        os.symlink(self.path("created"), os.path.join(pub, "dangling"))
        c = self.session(CAROL, CAROL_PW)
        opens = [
            ("open", lambda p, w: open_(c, p, (PF_RW | PF_CREAT) if w else PF_RO)),
            ("open2", lambda p, w: open2(c, p, (O_RDWR | O_CREAT) if w else O_READ)),
            ("wopen", lambda p, w: wopen(c, p, GENERIC_READ | GENERIC_WRITE if w else GENERIC_READ,
                                         OPEN_ALWAYS if w else OPEN_EXISTING)),
        ]
        cases = [
            # (name, write, size of what must be opened, or None: refused)
            ("pub/a", False, 6),
            ("pub/in", False, 6),
            ("pub/../secret", False, None),
            ("pub/out", False, None),
            ("pubx", True, None),
            ("pub/dangling", True, None),
            ("pub/new", True, 0),
            # The canonical path is what is opened: the kernel alone would
            # refuse the missing folder sub.
            ("pub/sub/../new", True, 0),
        ]
        for how, req in opens:
            for name, writes, size in cases:
                with self.subTest(how=how, name=name):
                    r = req(os.path.join(self.data, name), writes)
                    if size is None:
                        self.assertEqual(r["fd"], 0)
                        self.assertLess(r["errno"], 0)
                    else:
                        self.assertEqual(r["errno"], 0, r)
                        self.assertEqual(finfo(c, r["fd"])["len"], size)
                        close(c, r["fd"])
                        if writes:
                            os.unlink(self.path("pub/new"))  # the file that was made
        r = open2(c, self.path("secret"), O_READ)
        self.assertEqual((r["errno"], r["errno_str"]),
                         (-10, "Permission denied (blocked by rule)"))
        r = open_(c, self.path("secret") + "\\0X\\0user.kp", PF_RO | PF_ZZ)
        self.assertEqual((r["errno"], r["fd"]), (-10, 0), "a name list is judged by its path")
        for name in ("pubx", "created", "pub/sub"):
            self.assertFalse(os.path.lexists(self.path(name)), name)


class HandleCommands(FilesCase):
    def test_seek_ftruncate_finfo_match_the_file(self):
        c = self.session()
        p = self.make("f", b"x" * 1000)
        fd = self.opened(c, p, O_RDWR)
        steps = [
            # (request, reply offset or None, size the file must then have)
            (lambda: seek(c, fd, 0, 2), 1000, 1000),
            (lambda: seek(c, fd, 10, 0), 10, 1000),
            (lambda: seek(c, fd, 5, 1), 15, 1000),
            (lambda: ftruncate(c, fd, 12345), None, 12345),
            (lambda: seek(c, fd, 0, 2), 12345, 12345),
            (lambda: ftruncate(c, fd, 0), None, 0),
            (lambda: fsync(c, fd), None, 0),
            (lambda: seek(c, fd, 77, 0), 77, 0),
        ]
        for i, (req, offset, size) in enumerate(steps):
            with self.subTest(step=i):
                r = req()
                self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
                if offset is not None:
                    self.assertEqual(r["offset"], offset)
                st = os.stat(p)
                self.assertEqual(st.st_size, size)
                info = finfo(c, fd)
                self.assertEqual((info["errno"], info["type"], info["len"], info["sector_bytes"]),
                                 (0, 2, st.st_size, 512))
                if offset is not None:
                    self.assertEqual(info["offset"], offset)
        r = seek(c, fd, 0, 7)
        self.assertNotEqual(r["errno"], 0, "unknown whence")
        self.assertEqual(r["offset"], -1)

    def test_pattern_writes(self):
        c = self.session()
        size = 3 * BLOCK
        want = bytearray(b"\x11" * size)
        p = self.make("pat", bytes(want))
        fd = self.opened(c, p, O_RDWR)
        cases = [
            (0xAA, 4096, 100),
            (0xAA, 8192, 5000),
            (0x00, 2 * BLOCK + 7, 300000),  # loops over blocks
            (0x55, 1, size + 10),  # past the end: the gap reads as zeros
            (0xFF, BLOCK, BLOCK - 1),
        ]
        for mode, n, offset in cases:
            with self.subTest(mode=mode, len=n, offset=offset):
                self.assertEqual(pwritx(c, fd, mode, n, offset),
                                 {"errno": 0, "errno_str": "", "len": n})
                if offset > len(want):
                    want += bytes(offset - len(want))
                want[offset:offset + n] = bytes([mode]) * n
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), bytes(want))
        self.assertEqual(pwritx(c, fd, 0x33, 0, 0)["len"], 0)
        # Random bytes: every call (and every block) gets new ones.
        a, b = 0, 2 * BLOCK
        for off in (a, b):
            self.assertEqual(pwritx(c, fd, RANDOM, BLOCK + 100, off)["len"], BLOCK + 100)
        with open(p, "rb") as f:
            data = f.read()
        first, second = data[a:a + BLOCK + 100], data[b:b + BLOCK + 100]
        self.assertNotEqual(first, second)
        self.assertNotEqual(first[:BLOCK], first[100:BLOCK + 100])
        self.assertGreater(len(set(first)), 200)
        size = os.stat(p).st_size
        self.assertEqual(size, b + BLOCK + 100)
        for mode, n in [(0x41, -1), (-1, 4), (0x101, 4), (0x41, -0x80000000)]:
            with self.subTest(refused_mode=mode, len=n):
                r = pwritx(c, fd, mode, n, 0)
                self.assertEqual((r["errno"], r["len"]), (-2, -1))
        self.assertEqual(os.stat(p).st_size, size)

    def test_read_only_switch_stops_writes_through_open_handles(self):
        c = self.session()
        p = self.make("f", b"abc")
        fd = self.opened(c, p, O_RDWR)
        self.assertEqual(pwritx(c, fd, 0x41, 1, 0)["len"], 1)
        # The switch is the admin's; alice's open handle feels it.
        admin = self.session(ADMIN, ADMIN_PW)
        r = admin.request(8, [("fd", INT64, 0), ("cmd", INT32, 11),
                              ("data", BINARY, b"readonly=1\0"), ("olen", INT32, 256)])
        self.assertEqual(r["errno"], 0, r)
        cases = [
            ("pwritx", lambda: pwritx(c, fd, 0x42, 3, 0), {"len": -1}),
            ("ftruncate", lambda: ftruncate(c, fd, 0), {}),
            ("fsync", lambda: fsync(c, fd), {}),
        ]
        for what, req, extra in cases:
            with self.subTest(what):
                self.assertEqual(req(), dict({"errno": -113, "errno_str": READONLY}, **extra))
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"Abc")

    def test_pattern_write_through_a_read_handle_fails(self):
        c = self.session()
        p = self.make("f", b"abc")
        fd = self.opened(c, p, O_READ)
        r = pwritx(c, fd, 0x41, 3, 0)
        self.assertLess(r["errno"], 0)
        self.assertNotEqual(r["errno_str"], "")
        self.assertEqual(r["len"], -1)
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"abc")

    def test_locks_are_seen_by_another_process(self):
        c = self.session()
        p = self.make("lk", b"\0" * 4096)
        as_device = open_(c, p, PF_RW | PF_BDEV)
        self.assertEqual(as_device["errno"], 0, as_device)
        # A file opened as a block device locks like a file.
        for what, fd in (("open2", self.opened(c, p, O_RDWR)), ("block device", as_device["fd"])):
            with self.subTest(what):
                self.check_locks_seen(c, p, fd)

    def check_locks_seen(self, c, p, fd):
        def free_here(offset, n):
            """True when this process can take (and then drops) the range."""
            with open(p, "r+b") as f:
                try:
                    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, n, offset)
                except OSError:
                    return False
                fcntl.lockf(f, fcntl.LOCK_UN, n, offset)
                return True

        self.assertEqual(flock(c, fd, LOCK_EX | LOCK_NB, 100, 50)["errno"], 0)
        self.assertFalse(free_here(120, 10))
        self.assertTrue(free_here(0, 100), "outside the range")
        self.assertEqual(flock(c, fd, LOCK_UN, 100, 50)["errno"], 0)
        self.assertTrue(free_here(100, 50))
        with open(p, "r+b") as f:
            fcntl.lockf(f, fcntl.LOCK_SH, 10, 0)
            r = flock(c, fd, LOCK_EX | LOCK_NB, 0, 10)
            self.assertLess(r["errno"], 0, "held by this process")
            self.assertEqual(flock(c, fd, LOCK_SH | LOCK_NB, 0, 10)["errno"], 0, "shared")
            self.assertEqual(flock(c, fd, LOCK_UN, 0, 10)["errno"], 0)
            fcntl.lockf(f, fcntl.LOCK_UN, 10, 0)
        self.assertEqual(flock(c, fd, LOCK_EX | LOCK_NB, 0, 10)["errno"], 0)
        self.assertEqual(flock(c, fd, LOCK_UN, 0, 10)["errno"], 0)


class ReadOnlyServer(FilesCase):
    server_extra = {"readonly": "1"}

    def test_read_only_server_refuses_every_write(self):
        p = self.make("f", b"abc")
        for user, pw in [(ADMIN, ADMIN_PW), (ALICE, ALICE_PW)]:
            c = self.session(user, pw)
            fd = self.opened(c, p, O_READ)
            cases = [
                ("open2 write", lambda: open2(c, p, O_WRITE), {"fd": 0}),
                ("open2 create", lambda: open2(c, self.path("n"), O_WRITE | O_CREAT), {"fd": 0}),
                ("open wo", lambda: open_(c, p, PF_WO), {"fd": 0}),
                ("wopen create always", lambda: wopen(c, p, GENERIC_READ, CREATE_ALWAYS),
                 {"fd": 0}),
                ("fsync of a read handle", lambda: fsync(c, fd), {}),
                ("ftruncate", lambda: ftruncate(c, fd, 0), {}),
                ("pwritx", lambda: pwritx(c, fd, 0x41, 3, 0), {"len": -1}),
            ]
            for what, req, extra in cases:
                with self.subTest(user=user, what=what):
                    self.assertEqual(req(), dict({"errno": -113, "errno_str": READONLY}, **extra))
            self.assertEqual(seek(c, fd, 0, 2)["offset"], 3, "reading goes on")
        self.assertFalse(os.path.exists(self.path("n")))
        with open(p, "rb") as f:
            self.assertEqual(f.read(), b"abc")


class Traced(FilesCase):
    server_extra = {"trace_file_access_enable": "1"}

    def test_trace_line_hides_secrets(self):
        c = self.session()
        r = open2(c, self.path("nofile?key=S3cr3tValue"), O_READ)
        self.assertEqual(r["errno"], -102)
        p = self.make("traced", b"abc")
        close(c, self.opened(c, p))
        # Failed opens of a missing name log at err when traced; the server
        # writes its line before the reply, so it is there now.
        log = self.server_log()
        lines = [ln for ln in log.splitlines() if "nofile" in ln and "eno=-102" in ln]
        self.assertEqual(len(lines), 1, log)
        self.assertNotIn("S3cr3tValue", log)


if __name__ == "__main__":
    unittest.main()
