"""Every effect on a path lands on what was judged, through the independent
Python peer against kp_test_srv: the mode judged is the mode applied on each
route (setuid refused for a user without the shell right), owner changes drop
the set-ID bits, delete-on-close and close-with-attributes never reach
through a folder swapped for a link (a separate swapping process runs while
a fixed number of requests go, and nothing outside may change), a rename
never moves a denied path out of its rule, link targets are judged as text,
and a multi-file attribute removal never removes the file.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import base64
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_OPEN, CMD_CLOSE, CMD_READ, CMD_IOCTL, CMD_OPEN2 = 1, 8, 10, 11, 12, 20, 25
CHDIR = 10011
PF_RO, PF_BDEV = 0x1, 0x8000
O_READ, O_RDWR = 0, 2
RENAME, SYMLINK, CHOWN, LCHOWN = 10016, 10024, 10027, 10028
FSTAT_SET, CREATE, CLOSE_STAT = 10039, 10040, 10043
FCHOWN, FCLOSE_DEL = 10103, 10104
MF_OPEN, MF_RET, MF_MKDIRS, MF_WRITE, MF_REMOVE, MF_SYNC = 10130, 10132, 10134, 10135, 10136, 10140
RS_INIT, RS_PATCH_OPEN, RS_PATCH_CLOSE, RS_PATCH_WRITE = 10150, 10159, 10160, 10161
USERS = {"w": "pw-w.x1", "s": "pw-s.x1"}
OK = (0, "")
CLOSED = (0, "Success.")  # close answers its success in words
DENIED = (-10, "Permission denied (blocked by rule)")
MODE_BITS = (-10, "Permission denied (setuid, setgid and sticky bits need the shell right)")
TREE = (-10, "Permission denied (blocked by rule below the renamed folder or its new name)")
# Requests sent while the swapping process runs.
RACE_ROUNDS = 1500

# Exchanges two names flat out (renameat2 RENAME_EXCHANGE), one of them a
# folder and the other a link, until it is ended; "ready" once it runs.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
first = True
while True:
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        sys.exit("renameat2: %s" % os.strerror(ctypes.get_errno()))
    if first:
        print("ready", flush=True)
        first = False
"""


def esc(data):
    """The tab form of backslash escapes, on bytes."""
    out = bytearray()
    for ch in data:
        out += {0x5C: b"\\\\", 0: b"\\0", 9: b"\\t", 10: b"\\n"}.get(ch, bytes([ch]))
    return bytes(out)


def attr_text(ftype, mode, uid=0xFFFFFFFF, gid=0xFFFFFFFF, mode2=0, mtime=0x5000):
    return "%d\t%x\t%x\t0\t%x\t%x\t%u\t%u" % (ftype, mode, mode2, mtime, mtime, uid, gid)


def mode_of(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


def xattrs_work(folder):
    probe = os.path.join(folder, ".probe")
    open(probe, "wb").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="effects.", dir=os.environ.get("KP_TEST_TMP") or None)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.realpath(self.tmp)
        self.area = os.path.join(self.root, "D")
        self.secret = os.path.join(self.root, "secret")
        os.makedirs(os.path.join(self.area, "a", "prot"))
        os.makedirs(self.secret)
        self.put_secret()
        users = os.path.join(self.tmp, "users.ini")
        rules = "path_allow_rule=%s/\npath_deny_rule=%s/\n" % (self.area, self.at("a/prot"))
        with open(users, "w") as f:
            f.write("[w]\npasswd=%s\nwrite_enable=1\n%s" % (USERS["w"], rules))
            f.write("[s]\npasswd=%s\nwrite_enable=1\nshell_enable=1\n%s" % (USERS["s"], rules))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=admin\npasswd=Adm1n-pw.x\nuser_conf=%s\n" % users)
        self.srv = frames.Server("--conf", conf)
        self.clients = []
        self.c = self.login("w")

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def put_secret(self):
        p = os.path.join(self.secret, "f")
        with open(p, "wb") as f:
            f.write(b"SECRET")
        os.chmod(p, 0o600)
        os.chown(p, 0, 0)

    def assert_secret_intact(self):
        st = os.lstat(os.path.join(self.secret, "f"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o600, 0, 0))
        with open(os.path.join(self.secret, "f"), "rb") as f:
            self.assertEqual(f.read(), b"SECRET")

    def login(self, user):
        c = Client(self.srv.kpp)
        self.clients.append(c)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, USERS[user])])
        self.assertEqual(r["errno"], 0, r)
        return c

    def at(self, rel):
        return os.path.join(self.area, rel)

    def put(self, rel, data=b"x", mode=None):
        with open(self.at(rel), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.at(rel), mode)

    def ioctl(self, cmd, text="", fd=0, c=None):
        data = text if isinstance(text, bytes) else text.encode()
        r = (c or self.c).request(CMD_IOCTL, [("fd", INT64, fd), ("cmd", INT32, cmd),
                                              ("len", INT32, 0), ("data", BINARY, data + b"\0")])
        return r["errno"], r["errno_str"]

    def ioctl2(self, cmd, data=b"", olen=0, c=None, raw=False):
        # A text goes with its NUL; raw bytes (a delta's pieces, and the
        # empty field that ends it) go as they are.
        r = (c or self.c).request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                               ("data", BINARY, data if raw else data + b"\0"),
                                               ("olen", INT32, olen)])
        return r["errno"], r["errno_str"], bytes(r.get("data", b""))

    def open2(self, path, flag=O_RDWR, c=None):
        r = (c or self.c).request(CMD_OPEN2, [("path", STRING, path), ("flag", INT32, flag),
                                              ("mode", INT32, 0o644)])
        return r["errno"], r.get("fd", 0)

    def close(self, fd, c=None):
        r = (c or self.c).request(CMD_CLOSE, [("fd", INT64, fd)])
        return r["errno"], r["errno_str"]

    def mfile(self, cmd, base, items):
        text = (esc(os.fsencode(base)) if base is not None else b"") + b"\t" + items
        return self.ioctl2(cmd, text)[:2]

    def mfile_results(self, want):
        data = b""
        while len(data) < want:
            e, msg, part = self.ioctl2(MF_RET, olen=1 << 16)
            self.assertEqual((e, msg), OK)
            if not part:
                break
            data += part
        return data


class ModesAsApplied(Base):
    """The mode a request applies is the one judged: a second mode word,
    taken by type 0x800, asking for set-ID bits is refused like a first."""

    def test_close_with_attributes_judges_the_second_mode(self):
        self.put("f", mode=0o644)
        e, fd = self.open2(self.at("f"))
        self.assertEqual(e, 0)
        self.assertEqual(self.ioctl(CLOSE_STAT, attr_text(0x802, 0o755, mode2=0o4755), fd=fd),
                         MODE_BITS)
        self.assertEqual(self.close(fd)[0], -4, "10043 closed the handle all the same")
        self.assertEqual(mode_of(self.at("f")), 0o644)

    def test_set_on_a_handle_judges_the_second_mode(self):
        self.put("f", mode=0o644)
        e, fd = self.open2(self.at("f"))
        self.assertEqual(e, 0)
        self.assertEqual(self.ioctl(FSTAT_SET, attr_text(0x802, 0o644, mode2=0o6755), fd=fd),
                         MODE_BITS)
        self.assertEqual(mode_of(self.at("f")), 0o644)
        self.assertEqual(self.close(fd), CLOSED)

    def test_create_with_attributes_of_a_folder(self):
        # Type 0x801 (decimal in this text): a folder whose mode is mode2.
        text = esc(os.fsencode(self.at("d"))) + b"\t\t2049\t1ed\tfff\t0\t0\t0\t4294967295\t4294967295"
        self.assertEqual(self.ioctl(CREATE, text), MODE_BITS)
        self.assertFalse(os.path.exists(self.at("d")))

    def test_multi_file_create_judges_the_second_mode(self):
        self.assertEqual(self.ioctl2(MF_OPEN, b"1048576\t300")[:2], OK)
        # Items: name, type, mode, mode2 (hex), times, uid, gid.
        items = b"d\t801\t1ed\tfff\t0\t0\t0\t4294967295\t4294967295\nok\t1\t1ed\t0\t0\t0\t0\t0\t0"
        self.assertEqual(self.mfile(MF_MKDIRS, self.area, esc(items)), OK)
        self.assertEqual(self.mfile_results(7), b"-10\t0\t")
        self.assertFalse(os.path.exists(self.at("d")))
        self.assertEqual(mode_of(self.at("ok")), 0o755)
        body = base64.b64encode(b"hello")
        items = b"suid\t%s\t2\t9ed\t0\t0\t0\t0\t0\t0\t" % body
        self.assertEqual(self.mfile(MF_WRITE, self.area, esc(items)), OK)
        self.assertEqual(self.mfile_results(6), b"1\t-10\n")
        self.assertFalse(os.path.exists(self.at("suid")))

    def test_rsync_patch_close_refuses_setuid(self):
        old, new = os.urandom(20000), os.urandom(30000)
        self.put("f", old, mode=0o644)
        with open(os.path.join(self.root, "new"), "wb") as f:
            f.write(new)
        subprocess.run(("rdiff", "-f", "signature", self.at("f"), os.path.join(self.root, "sig")),
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(("rdiff", "-f", "delta", os.path.join(self.root, "sig"),
                        os.path.join(self.root, "new"), os.path.join(self.root, "delta")),
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "delta"), "rb") as f:
            delta = f.read()
        self.assertEqual(self.ioctl2(RS_INIT, b"32\t4096")[:2], OK)
        self.assertEqual(self.ioctl2(RS_PATCH_OPEN, os.fsencode(self.at("f")))[:2], OK)
        for off in range(0, len(delta), 60000):
            self.assertEqual(self.ioctl2(RS_PATCH_WRITE, delta[off:off + 60000], raw=True)[0], 0)
        # The empty field ends the delta: the close lets the job finish it.
        self.assertEqual(self.ioctl2(RS_PATCH_WRITE, b"", raw=True)[0], 0)
        self.assertEqual(self.ioctl2(RS_PATCH_CLOSE, b"2\t9ed\t0\t0\t0\t0\t0\t0")[:2], MODE_BITS)
        self.assertEqual(mode_of(self.at("f")), 0o644)
        # Refused, the patch stays open: closed without attributes it lands.
        self.assertEqual(self.ioctl2(RS_PATCH_CLOSE, b"")[:2], OK)
        with open(self.at("f"), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(mode_of(self.at("f")) & 0o7000, 0)
        self.assertEqual(sorted(os.listdir(self.area)), ["a", "f"], "no temporary file left")

    def test_the_shell_right_keeps_the_bits(self):
        s = self.login("s")
        self.put("f", mode=0o644)
        e, fd = self.open2(self.at("f"), c=s)
        self.assertEqual(e, 0)
        self.assertEqual(self.ioctl(CLOSE_STAT, attr_text(0x802, 0o755, 0, 0, mode2=0o4755),
                                    fd=fd, c=s), OK)
        self.assertEqual(mode_of(self.at("f")), 0o4755)


class OwnerChanges(Base):
    """Owner changes stay allowed and always drop the set-ID bits, on every
    route, as chown(2) does for an unprivileged caller."""

    def test_each_route_drops_the_bits(self):
        rows = (
            ("chown of a folder", lambda: os.mkdir(self.at("d"), 0o2775), "d",
             lambda: self.ioctl(CHOWN, "%s\t1234\t1234" % self.at("d"))),
            ("lchown", lambda: os.mkdir(self.at("d"), 0o2775), "d",
             lambda: self.ioctl(LCHOWN, "%s\t1234\t1234" % self.at("d"))),
            ("fchown", lambda: self.put("d", mode=0o2644), "d", self.fchown),
            ("close with attributes", lambda: self.put("d", mode=0o2644), "d", self.close_stat),
        )
        for what, prep, name, act in rows:
            with self.subTest(what):
                shutil.rmtree(self.at(name), ignore_errors=True)
                if os.path.exists(self.at(name)):
                    os.unlink(self.at(name))
                prep()
                os.chmod(self.at(name), os.stat(self.at(name)).st_mode | 0o2000)
                self.assertEqual(act(), OK)
                st = os.lstat(self.at(name))
                self.assertEqual((st.st_uid, st.st_gid), (1234, 1234))
                self.assertEqual(stat.S_IMODE(st.st_mode) & 0o6000, 0, oct(st.st_mode))

    def fchown(self):
        e, fd = self.open2(self.at("d"))
        self.assertEqual(e, 0)
        r = self.ioctl(FCHOWN, "1234\t1234", fd=fd)
        self.assertEqual(self.close(fd), CLOSED)
        return r

    def close_stat(self):
        e, fd = self.open2(self.at("d"))
        self.assertEqual(e, 0)
        # The record's own mode keeps the bit the file had; the owner change
        # drops it.
        return self.ioctl(CLOSE_STAT, attr_text(2, 0o644, 1234, 1234), fd=fd)

    def test_multi_file_writes_apply_owners(self):
        self.assertEqual(self.ioctl2(MF_OPEN, b"1048576\t300")[:2], OK)
        items = b"o\t%s\t2\t1a4\t0\t0\t0\t0\t1234\t1234\t" % base64.b64encode(b"data")
        self.assertEqual(self.mfile(MF_WRITE, self.area, esc(items)), OK)
        self.assertEqual(self.mfile_results(5), b"0\t4\n")
        st = os.stat(self.at("o"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (1234, 1234, 0o644))


class Swapping(Base):
    """A folder that the swapping process exchanges with a link to the
    denied folder, again and again, while the requests go."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.at("real"))
        os.symlink("../secret", self.at("alt"))
        self.real_fd = os.open(self.at("real"), os.O_RDONLY | os.O_DIRECTORY)
        self.swapper = subprocess.Popen(
            [sys.executable, "-c", SWAPPER, self.at("real"), self.at("alt")],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.swapper.stdout.readline(), "ready\n")

    def tearDown(self):
        self.swapper.kill()
        self.swapper.wait()
        self.swapper.stdout.close()
        os.close(self.real_fd)
        super().tearDown()

    def put_allowed(self):
        """The allowed file inside the real folder, wherever it is now."""
        fd = os.open("f", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644,
                     dir_fd=self.real_fd)
        os.write(fd, b"mine")
        os.close(fd)

    def test_delete_on_close(self):
        name = self.at("real/f")
        marked = 0
        for _ in range(RACE_ROUNDS):
            self.put_allowed()
            e, fd = self.open2(name)
            if e != 0:
                continue
            if self.ioctl(FCLOSE_DEL, "1", fd=fd) == OK:
                marked += 1
            self.close(fd)
        self.assertGreater(marked, 0, "some rounds marked the file")
        self.assert_secret_intact()

    def test_close_with_attributes(self):
        name = self.at("real/f")
        self.put_allowed()
        applied = 0
        for _ in range(RACE_ROUNDS):
            e, fd = self.open2(name)
            if e != 0:
                continue
            if self.ioctl(CLOSE_STAT, attr_text(2, 0o666, 1234, 1234), fd=fd) == OK:
                applied += 1
        self.assertGreater(applied, 0, "some rounds applied the record")
        self.assert_secret_intact()


class DeleteOnClose(Base):
    def test_a_swapped_folder_keeps_the_denied_file(self):
        os.mkdir(self.at("real"))
        with open(self.at("real/f"), "wb") as f:
            f.write(b"mine")
        e, fd = self.open2(self.at("real/f"))
        self.assertEqual(e, 0)
        self.assertEqual(self.ioctl(FCLOSE_DEL, "1", fd=fd), OK)
        os.rename(self.at("real"), self.at("gone"))
        os.symlink("../secret", self.at("real"))
        e, msg = self.close(fd)
        self.assertNotEqual(e, 0, "the removal fails and says so")
        self.assertTrue(msg)
        self.assert_secret_intact()
        self.assertTrue(os.path.exists(self.at("gone/f")), "nothing removed at all")

    def test_marking_through_a_swapped_folder_is_refused(self):
        os.mkdir(self.at("real"))
        self.put("real/f")
        e, fd = self.open2(self.at("real/f"))
        self.assertEqual(e, 0)
        os.rename(self.at("real"), self.at("gone"))
        os.symlink("../secret", self.at("real"))
        self.assertNotEqual(self.ioctl(FCLOSE_DEL, "1", fd=fd), OK)
        self.assertEqual(self.close(fd), CLOSED, "not marked: a plain close")
        self.assert_secret_intact()
        self.assertTrue(os.path.exists(self.at("gone/f")))

    def test_the_file_goes_when_nothing_moved(self):
        self.put("f")
        e, fd = self.open2(self.at("f"))
        self.assertEqual(e, 0)
        self.assertEqual(self.ioctl(FCLOSE_DEL, "1", fd=fd), OK)
        self.assertEqual(self.close(fd), CLOSED)
        self.assertFalse(os.path.exists(self.at("f")))


class RenameTrees(Base):
    def test_a_folder_above_a_denied_one_stays(self):
        self.put("a/prot/keep.txt", b"kept")
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("a"), self.at("b"))), TREE)
        self.assertTrue(os.path.exists(self.at("a/prot/keep.txt")))
        self.assertFalse(os.path.exists(self.at("b")))
        e, _ = self.open2(self.at("b/prot/keep.txt"), flag=O_READ)
        self.assertNotEqual(e, 0)

    def test_allowed_files_never_go_under_a_denied_name(self):
        shutil.rmtree(self.at("a"))
        os.makedirs(self.at("x/prot"))
        self.put("x/prot/mine", b"mine")
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("x"), self.at("a"))), TREE)
        self.assertTrue(os.path.exists(self.at("x/prot/mine")))
        # Elsewhere the same tree moves.
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("x"), self.at("y"))), OK)
        self.assertTrue(os.path.exists(self.at("y/prot/mine")))
        self.put("y/file")
        self.assertEqual(self.ioctl(RENAME, "%s\t%s\t0" % (self.at("y/file"), self.at("z"))), OK)


class LinkTargets(Base):
    def test_targets_are_judged_as_text(self):
        os.makedirs(self.at("lo/a/b/c/d"))
        self.assertEqual(self.ioctl(SYMLINK, "%s\ta/b/c/d" % self.at("lo/x")), OK)
        self.assertEqual(self.ioctl(SYMLINK, "%s\tx/../../secret" % self.at("lo/out")), DENIED)
        self.assertFalse(os.path.lexists(self.at("lo/out")))
        rows = (("../../secret/f", DENIED), (self.secret, DENIED), ("../a/prot", DENIED),
                ("a/b", OK), ("../lo2", OK), (self.at("lo/a"), OK), ("./a/./b//c", OK))
        for n, (target, want) in enumerate(rows):
            with self.subTest(target):
                link = self.at("lo/l%d" % n)
                self.assertEqual(self.ioctl(SYMLINK, "%s\t%s" % (link, target)), want)
                self.assertEqual(os.path.lexists(link), want == OK)
        # The creation with attributes judges its link the same way.
        text = esc(os.fsencode(self.at("lo/c"))) + b"\t" + esc(b"x/../../secret") + \
            b"\t256\t1ff\t0\t0\t0\t0\t4294967295\t4294967295"
        self.assertEqual(self.ioctl(CREATE, text), DENIED)
        self.assertFalse(os.path.lexists(self.at("lo/c")))


class Volumes(Base):
    """The partition table of a name with vol_idx is read from the file the
    open's own rules find: a name relative to the session's folder reads
    that folder's image, never one found by the name alone."""

    def test_a_relative_name_reads_the_sessions_image(self):
        # An MBR with one Linux partition at sector 8, 16 sectors long.
        img = bytearray(64 * 512)
        img[446:462] = bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + (8).to_bytes(4, "little") + \
            (16).to_bytes(4, "little")
        img[510:512] = b"\x55\xaa"
        img[8 * 512:8 * 512 + 4] = b"VOL1"
        os.makedirs(self.at("imgs"))
        self.put("imgs/disk.img", bytes(img))
        self.assertEqual(self.ioctl(CHDIR, self.at("imgs")), OK)
        r = self.c.request(CMD_OPEN, [("path", STRING, "disk.img?vol_idx=1"),
                                      ("mode", INT64, PF_RO | PF_BDEV)])
        self.assertEqual((r["errno"], r["errno_str"]), OK, r)
        data = self.c.request(CMD_READ, [("fd", INT64, r["fd"]), ("len", INT32, 4)])
        self.assertEqual(bytes(data["data"]), b"VOL1")
        self.assertEqual(self.close(r["fd"]), CLOSED)


class MultiFileAttributes(Base):
    """A removal item that names an attribute keeps all its parts: the
    attribute goes, never the file."""

    def test_removal_of_an_attribute_keeps_the_file(self):
        with_xattrs = xattrs_work(self.area)
        forms = (
            ("escaped once", b"xa\\0X\\0user.k"),
            ("escaped twice", b"xa\\\\0X\\\\0user.k"),
        )
        self.assertEqual(self.ioctl2(MF_OPEN, b"1048576\t300")[:2], OK)
        for what, item in forms:
            with self.subTest(what):
                self.put("xa", b"keep me")
                if with_xattrs:
                    os.setxattr(self.at("xa"), "user.k", b"v")
                # The list text as sent: folder, tab, list.
                e = self.ioctl2(MF_REMOVE, esc(os.fsencode(self.area)) + b"\t" + item)[:2]
                self.assertEqual(e, OK)
                res = self.mfile_results(2)
                self.assertTrue(os.path.exists(self.at("xa")), "the file stays")
                with open(self.at("xa"), "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
                if with_xattrs:
                    self.assertEqual(res, b"0\t")
                    self.assertNotIn("user.k", os.listxattr(self.at("xa")))
                else:
                    self.assertNotEqual(res, b"0\t")
        # A tree removal of a name list removes nothing.
        self.assertEqual(self.mfile(MF_SYNC, self.area, b"D xa\\0X\\0user.k"), OK)
        self.assertEqual(self.mfile_results(3), b"-2\t")
        self.assertTrue(os.path.exists(self.at("xa")))
        # Other namespaces than user. need the shell right.
        self.assertEqual(self.mfile(MF_REMOVE, self.area, b"xa\\0X\\0trusted.k"), OK)
        self.assertEqual(self.mfile_results(4), b"-10\t")
        self.assertTrue(os.path.exists(self.at("xa")))


if __name__ == "__main__":
    unittest.main()
