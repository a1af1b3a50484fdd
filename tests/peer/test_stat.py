"""stat, stat2, lstat2, fstat, fstat2, statfs, futime, futime2 and lsetxattr
through the independent Python peer against kp_test_srv loading a real
configuration. Results are compared with python3 os.stat / os.lstat /
os.statvfs, stat(1), findmnt(8) and getfattr/setfattr.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import errno
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kpp_client  # noqa: E402
import kpp_payload  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402

from test_files_open import ADMIN, ADMIN_PW, BOB, BOB_PW, CAROL, CAROL_PW, FilesCase  # noqa: E402
from test_files_open import PRIVILEGED, XATTR_DENIED, xattr  # noqa: E402

STAT, STAT2, LSTAT2, FSTAT, FSTAT2, STATFS = 6, 7, 28, 21, 26, 5
FUTIME, FUTIME2, LSETXATTR = 22, 27, 9
SHORT = ["errno", "errno_str", "type", "attrib_mode", "uid", "gid", "len", "time_access",
         "time_write", "time_create"]
LONG = SHORT + ["time_access_ns", "time_write_ns", "time_create_ns", "st_nlink", "st_dev",
                "st_rdev", "st_ino", "st_blksize", "st_blocks"]
TYPE_DIR, TYPE_FILE, TYPE_LINK = 1, 2, 0x100
PF_RO, PF_BDEV = 0x1, 0x8000
O_READ, O_WRITE = 0, 1
READONLY = "kpmo config is in read-only mode"
BLOCKED_CONFIG = "Permission denied (blocked by config)"
RULE = "Permission denied (blocked by rule)"
XATTR_CREATE, XATTR_REPLACE = 1, 2
GIB = 1 << 30


def i32(v):
    """A 32-bit wire value as the server sends it (ids at or above 2^31 go negative)."""
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def i64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >> 63 else v


def ordered(c, cmd, fields):
    """The reply's fields in wire order, as (name, value) pairs."""
    c.send_raw(kpp_client.frame(cmd, kpp_payload.encode_payload(list(fields))))
    _, _, root = c.recv_frame()
    return [(f.name, f.value) for f in kpp_payload.decode_payload(root)]


def expected(st, long_form):
    """The stat reply a successful call must give for os.stat_result st."""
    kind = TYPE_DIR if stat.S_ISDIR(st.st_mode) else TYPE_FILE
    if stat.S_ISLNK(st.st_mode):
        kind |= TYPE_LINK
    out = {"errno": 0, "errno_str": "Success.", "type": kind, "uid": i32(st.st_uid),
           "gid": i32(st.st_gid), "len": st.st_size,
           "time_access": st.st_atime_ns // 10**9, "time_write": st.st_mtime_ns // 10**9,
           "time_create": st.st_ctime_ns // 10**9}
    if long_form:
        out.update({"time_access_ns": st.st_atime_ns % 10**9,
                    "time_write_ns": st.st_mtime_ns % 10**9,
                    "time_create_ns": st.st_ctime_ns % 10**9, "st_nlink": st.st_nlink,
                    "st_dev": i64(st.st_dev), "st_rdev": i64(st.st_rdev), "st_ino": i64(st.st_ino),
                    "st_blksize": st.st_blksize, "st_blocks": st.st_blocks})
    return out


def stat_tool(path, deref):
    """stat(1)'s view: size, blocks, inode, links, raw mode, times in seconds."""
    args = ["stat"] + (["-L"] if deref else []) + ["-c", "%s %b %i %h %f %X %Y %Z", path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    size, blocks, ino, nlink = (int(x) for x in out[:4])
    return {"len": size, "st_blocks": blocks, "st_ino": ino, "st_nlink": nlink,
            "mode": int(out[4], 16), "time_access": int(out[5]), "time_write": int(out[6]),
            "time_create": int(out[7])}


class StatCase(FilesCase):
    """The open tests' server and users; carol may use only data/pub."""

    def setUp(self):
        super().setUp()
        self.pub = os.path.join(self.data, "pub")
        os.mkdir(self.pub)

    def make(self, name, content=b"abc"):
        return super().make(name, content)

    def open2(self, c, path, flag=O_READ):
        return self.opened(c, path, flag)

    def assert_stat(self, reply, st, long_form, what):
        want = expected(st, long_form)
        got = dict(reply)
        self.assertEqual([n for n, _ in reply], LONG if long_form else SHORT, what)
        self.assertEqual(got["attrib_mode"] & 0o7777, stat.S_IMODE(st.st_mode), what)
        del got["attrib_mode"]
        self.assertEqual(got, want, what)


class StatPaths(StatCase):
    def objects(self):
        """(name, path) of every kind of object the commands describe."""
        f = self.make("file", b"hello")
        os.chmod(f, 0o640)
        d = self.path("dir")
        os.mkdir(d, 0o751)
        link = self.path("link")
        os.symlink(f, link)
        dangling = self.path("dangling")
        os.symlink(self.path("nowhere"), dangling)
        dlink = self.path("dirlink")
        os.symlink("dir", dlink)  # relative: resolved against its own folder
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        sparse = self.path("sparse")
        with open(sparse, "wb") as s:
            s.truncate(5 * GIB)
            s.seek(3 * GIB)
            s.write(b"x" * 4096)
        hard = self.path("hard")
        os.link(f, hard)
        return [("file", f), ("folder", d), ("link", link), ("dangling link", dangling),
                ("folder link", dlink), ("fifo", fifo), ("sparse 5 GiB", sparse),
                ("hard link", hard), ("data root", self.data)]

    def test_stat_lstat_match_python_and_stat_tool(self):
        c = self.session()
        for what, p in self.objects():
            for cmd, long_form, follow in ((STAT, False, True), (STAT2, True, True),
                                           (LSTAT2, True, False)):
                with self.subTest(what, cmd=cmd):
                    try:
                        st = os.stat(p) if follow else os.lstat(p)
                    except FileNotFoundError:
                        st = None
                    r = ordered(c, cmd, [("path", STRING, p)])
                    if st is None:  # the dangling link followed
                        self.assertEqual(dict(r)["errno"], -102)
                        continue
                    self.assert_stat(r, st, long_form, what)
                    if long_form:
                        tool = stat_tool(p, follow)
                        got = dict(r)
                        for k in ("len", "st_blocks", "st_ino", "st_nlink", "time_access",
                                  "time_write", "time_create"):
                            self.assertEqual(got[k], tool[k], (what, k))
                        self.assertEqual(got["attrib_mode"] & 0o7777, tool["mode"] & 0o7777)

    def test_link_itself_or_its_target(self):
        c = self.session()
        f = self.make("target", b"0123456789")
        link = self.path("ln")
        os.symlink(f, link)
        l2 = dict(ordered(c, LSTAT2, [("path", STRING, link)]))
        s2 = dict(ordered(c, STAT2, [("path", STRING, link)]))
        self.assertEqual(l2["type"], TYPE_FILE | TYPE_LINK)
        self.assertEqual(l2["len"], len(f))  # a link's size is its target text
        self.assertEqual(s2["type"], TYPE_FILE)
        self.assertEqual(s2["len"], 10)
        self.assertEqual(s2["st_ino"], os.stat(f).st_ino)
        self.assertNotEqual(l2["st_ino"], s2["st_ino"])

    def test_failures_reply_their_text_and_zeros(self):
        """A system's failure answers the table's text, a refusal its reason."""
        c = self.session()
        carol = self.session(CAROL, CAROL_PW)
        outside = self.make("secret", b"s")
        escape = os.path.join(self.pub, "escape")
        os.symlink(outside, escape)
        cases = [
            # (what, session, path, errno, errno_str)
            ("missing file", c, self.path("missing"), -102, "File not found."),
            ("missing folder", c, self.path("nodir/x"), -102, "File not found."),
            ("a file as folder", c, self.make("plain") + "/x", -103, "Path not found."),
            ("outside the rules", carol, outside, -10, RULE),
            ("dotdot out of the rules", carol, self.pub + "/../secret", -10, RULE),
            ("link out of the rules", carol, escape, -10, RULE),
            ("relative out of the rules", carol, "secret", -10, RULE),
        ]
        for what, s, p, code, text in cases:
            for cmd, names in ((STAT, SHORT), (STAT2, LONG)):
                with self.subTest(what, cmd=cmd):
                    r = ordered(s, cmd, [("path", STRING, p)])
                    self.assertEqual([n for n, _ in r], names)
                    self.assertEqual(r[:2], [("errno", code), ("errno_str", text)])
                    self.assertEqual([v for _, v in r[2:]], [0] * (len(names) - 2))
        # A client's wrong name is not the server's error unless accesses are traced.
        self.assertNotIn("eno=-102", self.server_log())
        # The link itself lies inside carol's folder: lstat may describe it.
        r = dict(ordered(carol, LSTAT2, [("path", STRING, escape)]))
        self.assertEqual((r["errno"], r["type"]), (0, TYPE_FILE | TYPE_LINK))
        self.assertEqual(r["st_ino"], os.lstat(escape).st_ino)

    def test_malformed_request_gets_no_reply(self):
        c = self.session()
        f = self.make("f")
        # A number where the path belongs: nothing comes back, the session goes on.
        c.send_raw(kpp_client.frame(STAT2, kpp_payload.encode_payload([("path", INT32, 1)])))
        r = dict(ordered(c, STAT, [("path", STRING, f)]))
        self.assertEqual((r["errno"], r["len"]), (0, 3))


class DeniedPaths(StatCase):
    """Every command that describes a path answers a path the rules deny
    as open does, with the rule's own reason."""

    # (what, command, fields of the path p); 20 is ioctl, 8 ioctl2.
    COMMANDS = (
        ("stat", STAT, lambda p: [("path", STRING, p)]),
        ("stat2", STAT2, lambda p: [("path", STRING, p)]),
        ("lstat2", LSTAT2, lambda p: [("path", STRING, p)]),
        ("statfs", STATFS, lambda p: [("path", STRING, p)]),
        ("access", 20, lambda p: ioctl_fields(10019, p + "\t0")),
        ("statvfs", 8, lambda p: ioctl2_fields(10001, p)),
        ("readlink", 8, lambda p: ioctl2_fields(10002, p)),
        ("llsxattr", 8, lambda p: ioctl2_fields(10003, p)),
        ("lgetxattr", 8, lambda p: ioctl2_fields(10004, p + "\tuser.k")),
        ("ldirent", 8, lambda p: ioctl2_fields(10006, p + "\t0")),
        ("cdir", 8, lambda p: ioctl2_fields(10007, "/\t" + p)),
        ("realpath", 8, lambda p: ioctl2_fields(10008, "/\t" + p)),
        ("crc32", 8, lambda p: ioctl2_fields(10010, p)),
    )

    def test_denied_path_answers_the_rule(self):
        carol = self.session(CAROL, CAROL_PW)
        secret = self.make("secret", b"s")
        escape = os.path.join(self.pub, "escape")
        os.symlink(secret, escape)
        for what_path, p in (("outside the rules", secret), ("a folder outside", self.data),
                             ("through a link", escape)):
            # The reason open gives is the one every command must give.
            want = carol.request(25, [("path", STRING, p), ("flag", INT32, O_READ),
                                      ("mode", INT32, 0)])
            self.assertEqual((want["errno"], want["errno_str"]), (-10, RULE), what_path)
            for what, cmd, fields in self.COMMANDS:
                if what_path == "through a link" and what in ("lstat2", "readlink", "llsxattr",
                                                              "lgetxattr", "ldirent"):
                    continue  # the link itself is inside the rules
                with self.subTest(what, path=what_path):
                    r = carol.request(cmd, fields(p))
                    self.assertEqual((r["errno"], r["errno_str"]),
                                     (want["errno"], want["errno_str"]))


def ioctl_fields(code, text):
    return [("fd", INT64, 0), ("cmd", INT32, code), ("len", INT32, 0),
            ("data", BINARY, text.encode() + b"\0")]


def ioctl2_fields(code, text):
    return [("fd", INT64, 0), ("cmd", INT32, code), ("data", BINARY, text.encode() + b"\0"),
            ("olen", INT32, 4096)]


class Statfs(StatCase):
    def statfs(self, c, p):
        return ordered(c, STATFS, [("path", STRING, p)])

    def test_matches_statvfs_and_findmnt(self):
        c = self.session()
        f = self.make("f")
        for what, p in (("folder", self.data), ("file", f), ("root", "/")):
            with self.subTest(what):
                before = os.statvfs(p)
                r = self.statfs(c, p)
                after = os.statvfs(p)
                self.assertEqual([n for n, _ in r],
                                 ["errno", "errno_str", "flags", "name_len", "avail_bytes",
                                  "free_bytes", "total_bytes", "fs_name", "vol_name"])
                got = dict(r)
                self.assertEqual((got["errno"], got["errno_str"], got["flags"]), (0, "", 0))
                self.assertEqual(got["name_len"], before.f_namemax or 255)
                self.assertEqual(got["total_bytes"], before.f_blocks * before.f_bsize)
                # Other writers share the file system: free space within the two readings,
                # give or take what moves meanwhile.
                slack = 256 << 20
                for key, field in (("free_bytes", "f_bfree"), ("avail_bytes", "f_bavail")):
                    lo = min(getattr(before, field), getattr(after, field)) * before.f_bsize
                    hi = max(getattr(before, field), getattr(after, field)) * before.f_bsize
                    self.assertGreaterEqual(got[key], lo - slack, key)
                    self.assertLessEqual(got[key], hi + slack, key)
                self.assertLessEqual(got["avail_bytes"], got["free_bytes"])
                fstype = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", p],
                                        capture_output=True, text=True).stdout.strip()
                self.assertEqual(got["fs_name"], fstype[:15])
                label = subprocess.run(["findmnt", "-n", "-o", "LABEL", "--target", p],
                                       capture_output=True, text=True).stdout.strip()
                self.assertEqual(got["vol_name"], label)

    def test_failures(self):
        c = self.session()
        carol = self.session(CAROL, CAROL_PW)
        cases = [
            ("missing", c, self.path("nodir/x"), -102, os.strerror(errno.ENOENT)),
            ("a file as folder", c, self.make("plain") + "/x", -103, os.strerror(errno.ENOTDIR)),
            ("outside the rules", carol, self.data, -10, RULE),
        ]
        for what, s, p, code, text in cases:
            with self.subTest(what):
                r = dict(self.statfs(s, p))
                self.assertEqual(r["errno"], code)
                self.assertNotEqual(r["errno_str"], "")
                self.assertIn(text, r["errno_str"])
                self.assertEqual((r["total_bytes"], r["fs_name"]), (0, ""))


class HandleStat(StatCase):
    def futime(self, c, fd, atime, mtime, ns=None):
        fields = [("fd", INT64, fd), ("time_access", INT64, atime), ("time_write", INT64, mtime),
                  ("time_create", INT64, 0)]
        if ns is None:
            return c.request(FUTIME, fields)
        return c.request(FUTIME2, fields + [("time_access_ns", INT32, ns[0]),
                                            ("time_write_ns", INT32, ns[1]),
                                            ("time_create_ns", INT32, 0)])

    def test_fstat_matches_stat(self):
        c = self.session()
        f = self.make("f", b"x" * 12345)
        fd = self.open2(c, f)
        for cmd, long_form in ((FSTAT, False), (FSTAT2, True)):
            with self.subTest(cmd=cmd):
                self.assert_stat(ordered(c, cmd, [("fd", INT64, fd)]), os.stat(f), long_form,
                                 "fstat")

    def test_fstat_of_a_file_opened_as_block_device(self):
        c = self.session()
        f = self.make("f", b"y" * 4321)
        r = c.request(10, [("path", STRING, f), ("mode", INT64, PF_RO | PF_BDEV)])
        self.assertEqual(r["errno"], 0, r)
        for cmd, long_form in ((FSTAT, False), (FSTAT2, True)):
            with self.subTest(cmd=cmd):
                self.assert_stat(ordered(c, cmd, [("fd", INT64, r["fd"])]), os.stat(f),
                                 long_form, "fstat")

    def test_fstat_failures(self):
        c = self.session()
        f = self.make("f")
        fd = self.open2(c, f)
        self.assertEqual(c.request(11, [("fd", INT64, fd)])["errno"], 0)
        # Device names need the shell right.
        admin = self.session(ADMIN, ADMIN_PW)
        r = admin.request(10, [("path", STRING, "dev://umem_disk?size=1M"),
                               ("mode", INT64, PF_RO | PF_BDEV)])
        self.assertEqual(r["errno"], 0, r)
        memdisk = r["fd"]
        cases = [("closed handle", fd, -4, "Invalid handle."),
                 ("never a handle", 0x7FFFFFF0, -4, "Invalid handle."),
                 ("device without a file", memdisk, -37, "Not supported.")]
        for what, h, code, text in cases:
            for cmd, names in ((FSTAT, SHORT), (FSTAT2, LONG)):
                with self.subTest(what, cmd=cmd):
                    r = ordered(admin if h == memdisk else c, cmd, [("fd", INT64, h)])
                    self.assertEqual(r[:2], [("errno", code), ("errno_str", text)])
                    self.assertEqual([n for n, _ in r], names)
                    self.assertEqual([v for _, v in r[2:]], [0] * (len(names) - 2))

    def test_times_set_and_read_back(self):
        c = self.session()
        f = self.make("f")
        fd = self.open2(c, f, O_WRITE)
        cases = [
            # (what, atime, mtime, ns, atime_ns wanted, mtime_ns wanted); None keeps the old
            ("both, whole seconds", 1000000000, 1200000000, None, 1000000000 * 10**9,
             1200000000 * 10**9),
            ("both with nanoseconds", 1300000000, 1400000000, (123456789, 987654321),
             1300000000 * 10**9 + 123456789, 1400000000 * 10**9 + 987654321),
            ("access 0 keeps it", 0, 1500000000, None, None, 1500000000 * 10**9),
            ("modification 0 keeps it", 1600000000, 0, (5, 0), 1600000000 * 10**9 + 5, None),
            ("before 1970", 1000, -86400, None, 1000 * 10**9, -86400 * 10**9),
            ("after 2038", 1, 4102444800, None, 10**9, 4102444800 * 10**9),
        ]
        for what, at, mt, ns, want_a, want_m in cases:
            with self.subTest(what):
                old = os.stat(f)
                r = self.futime(c, fd, at, mt, ns)
                self.assertEqual(r, {"errno": 0, "errno_str": ""})
                st = os.stat(f)
                self.assertEqual(st.st_atime_ns, old.st_atime_ns if want_a is None else want_a)
                self.assertEqual(st.st_mtime_ns, old.st_mtime_ns if want_m is None else want_m)
                got = dict(ordered(c, FSTAT2, [("fd", INT64, fd)]))
                self.assertEqual(got["time_write"] * 10**9 + got["time_write_ns"], st.st_mtime_ns)
                self.assertEqual(got["time_access"] * 10**9 + got["time_access_ns"],
                                 st.st_atime_ns)

    def test_futime_refused(self):
        f = self.make("f")
        before = os.stat(f).st_mtime_ns
        bob = self.session(BOB, BOB_PW)
        fd = self.open2(bob, f)
        alice = self.session()
        cases = [("user without write right", bob, fd, -113, BLOCKED_CONFIG),
                 ("another session's handle", alice, fd, -4, "Invalid handle.")]
        for what, s, h, code, text in cases:
            for ns in (None, (1, 1)):
                with self.subTest(what, ns=ns):
                    self.assertEqual(self.futime(s, h, 1000, 1000, ns),
                                     {"errno": code, "errno_str": text})
        self.assertEqual(os.stat(f).st_mtime_ns, before)


class TracedAccesses(StatCase):
    server_extra = {"trace_file_access_enable": "1"}

    def test_a_missing_name_is_logged_only_when_traced(self):
        c = self.session()
        missing = self.path("missing-traced")
        self.assertEqual(dict(ordered(c, STAT2, [("path", STRING, missing)]))["errno"], -102)
        lines = [ln for ln in self.server_log().splitlines() if missing in ln]
        self.assertTrue(any("eno=-102" in ln for ln in lines), lines)


class ReadOnlyServer(StatCase):
    server_extra = {"readonly": "1"}

    def test_changes_refused_reads_served(self):
        c = self.session()
        f = self.make("f")
        before = os.stat(f)
        fd = self.open2(c, f)
        for cmd, ns in ((FUTIME, None), (FUTIME2, (1, 1))):
            with self.subTest(cmd=cmd):
                fields = [("fd", INT64, fd), ("time_access", INT64, 1000),
                          ("time_write", INT64, 1000), ("time_create", INT64, 0)]
                if ns:
                    fields += [("time_access_ns", INT32, 1), ("time_write_ns", INT32, 1),
                               ("time_create_ns", INT32, 0)]
                self.assertEqual(c.request(cmd, fields), {"errno": -113, "errno_str": READONLY})
        r = c.request(LSETXATTR, [("path", STRING, f), ("name", STRING, "user.kp_ro"),
                                  ("flags", INT32, 0), ("len", INT32, 1), ("data", BINARY, b"v")])
        self.assertEqual(r, {"errno": -113, "errno_str": READONLY, "len": 0})
        after = os.stat(f)
        self.assertEqual((after.st_mtime_ns, after.st_atime_ns),
                         (before.st_mtime_ns, before.st_atime_ns))
        self.assert_stat(ordered(c, STAT2, [("path", STRING, f)]), after, True, "stat2")
        self.assertEqual(dict(ordered(c, STATFS, [("path", STRING, f)]))["errno"], 0)


def xattr_supported(path):
    probe = subprocess.run(["setfattr", "-n", "user.kp_probe", "-v", "1", path],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return False
    subprocess.run(["setfattr", "-x", "user.kp_probe", path], check=True)
    return True


def getfattr(path, name):
    """The value as getfattr reads it, or None when the attribute is missing."""
    r = subprocess.run(["getfattr", "-h", "--only-values", "-n", name, path],
                       capture_output=True)
    return r.stdout if r.returncode == 0 else None


class Xattr(StatCase):
    def lsetxattr(self, c, path, name, value, flags=0, length=None):
        return c.request(LSETXATTR, [("path", STRING, path), ("name", STRING, name),
                                     ("flags", INT32, flags),
                                     ("len", INT32, len(value) if length is None else length),
                                     ("data", BINARY, value)])

    def setUp(self):
        super().setUp()
        if not xattr_supported(self.data):
            self.skipTest("the file system refuses user extended attributes")

    def test_set_and_read_with_getfattr(self):
        c = self.session()
        f = self.make("f")
        cases = [("text", "user.kp_a", b"hello"),
                 ("binary with NULs", "user.kp_b", bytes(range(256)) * 4),
                 ("empty", "user.kp_c", b""),
                 ("replaced", "user.kp_a", b"second")]
        for what, name, value in cases:
            with self.subTest(what):
                self.assertEqual(self.lsetxattr(c, f, name, value),
                                 {"errno": 0, "errno_str": "", "len": 0})
                self.assertEqual(getfattr(f, name), value)

    def test_flags_against_setfattr(self):
        c = self.session()
        f = self.make("f")
        subprocess.run(["setfattr", "-n", "user.kp_have", "-v", "old", f], check=True)
        cases = [
            ("create over an existing one", "user.kp_have", XATTR_CREATE, errno.EEXIST, b"old"),
            ("replace a missing one", "user.kp_none", XATTR_REPLACE, errno.ENODATA, None),
            ("replace an existing one", "user.kp_have", XATTR_REPLACE, 0, b"new"),
            ("create a missing one", "user.kp_new", XATTR_CREATE, 0, b"new"),
        ]
        for what, name, flags, err, after in cases:
            with self.subTest(what):
                r = self.lsetxattr(c, f, name, b"new", flags)
                if err:
                    self.assertLess(r["errno"], 0)
                    self.assertIn(os.strerror(err), r["errno_str"])
                    self.assertEqual(r["len"], -1)
                else:
                    self.assertEqual(r, {"errno": 0, "errno_str": "", "len": 0})
                self.assertEqual(getfattr(f, name), after)

    def test_a_link_is_not_followed(self):
        c = self.session()
        f = self.make("f")
        link = self.path("ln")
        os.symlink(f, link)
        r = self.lsetxattr(c, link, "user.kp_l", b"v")
        # Linux keeps user attributes off links: the call fails and the target stays bare.
        self.assertLess(r["errno"], 0)
        self.assertEqual(r["len"], -1)
        self.assertIsNone(getfattr(f, "user.kp_l"))

    def test_refusals_and_bounds(self):
        f = self.make("f")
        alice = self.session()
        bob = self.session(BOB, BOB_PW)
        carol = self.session(CAROL, CAROL_PW)
        cases = [
            # (what, session, length sent, errno, errno_str, len)
            ("user without write right", bob, None, -113, BLOCKED_CONFIG, 0),
            ("outside the rules", carol, None, -10, "Permission denied (blocked by rule)", 0),
            ("negative length", alice, -1, -2, "Invalid parameter.", -1),
            ("length above any value", alice, 0x10001, -2, "Invalid parameter.", -1),
            ("huge length", alice, 0x7FFFFFFF, -2, "Invalid parameter.", -1),
        ]
        for what, s, length, code, text, n in cases:
            with self.subTest(what):
                r = self.lsetxattr(s, f, "user.kp_x", b"v", length=length)
                self.assertEqual(r, {"errno": code, "errno_str": text, "len": n})
        self.assertIsNone(getfattr(f, "user.kp_x"))

    def test_namespaces_beyond_user_need_the_shell_right(self):
        # A user limited to one folder with the write right, and one without limits.
        carol = self.session(CAROL, CAROL_PW)
        alice = self.session()
        admin = self.session(ADMIN, ADMIN_PW)
        for who, s in (("carol", carol), ("alice", alice)):
            f = self.make("pub/%s" % who)
            for name, value in PRIVILEGED:
                with self.subTest(who=who, name=name):
                    self.assertEqual(self.lsetxattr(s, f, name, value),
                                     {"errno": -10, "errno_str": XATTR_DENIED, "len": 0})
                    self.assertIsNone(xattr(f, name))
            self.assertEqual(self.lsetxattr(s, f, "user.kp_ok", b"v"),
                             {"errno": 0, "errno_str": "", "len": 0})
            self.assertEqual(xattr(f, "user.kp_ok"), b"v")
        if os.geteuid() != 0:
            self.skipTest("the other namespaces need a server running as root")
        f = self.make("pub/admin")
        for name, value in PRIVILEGED:
            with self.subTest(who="admin", name=name):
                self.assertEqual(self.lsetxattr(admin, f, name, value),
                                 {"errno": 0, "errno_str": "", "len": 0})
                self.assertIsNotNone(xattr(f, name))
        self.assertEqual(xattr(f, "trusted.kp_x"), b"t")

    def test_data_shorter_than_len_gets_no_reply(self):
        c = self.session()
        f = self.make("f")
        c.send_raw(kpp_client.frame(LSETXATTR, kpp_payload.encode_payload([
            ("path", STRING, f), ("name", STRING, "user.kp_s"), ("flags", INT32, 0),
            ("len", INT32, 10), ("data", BINARY, b"abc")])))
        # The next reply is the stat's: the short request was dropped, the session lives.
        r = dict(ordered(c, STAT, [("path", STRING, f)]))
        self.assertEqual((r["errno"], r["len"]), (0, 3))
        self.assertIsNone(getfattr(f, "user.kp_s"))


if __name__ == "__main__":
    unittest.main()
