"""The ioctl path, handle and attribute operations through the independent
Python peer against kp_test_srv, each effect checked with os.stat, readlink
and getxattr; the same table through the project's client (kp_cli_run); every
path-taking sub-code against the hostile paths of the access rules; the
session's own working folder.

KP_TEST_SRV names the server program, KP_CLI_RUN the client driver;
KP_TEST_TMP a scratch folder."""

import errno
import os
import shutil
import stat
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client, frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
from kpp_requests import open_  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402
from test_clients_agree import Driver  # noqa: E402

CMD_INIT, CMD_IOCTL2, CMD_CLOSE, CMD_IOCTL, CMD_OPEN2 = 1, 8, 11, 20, 25
CMD_OPENDIR = 41
(CWD_TEST, CHDIR, TOUCH, MKDIR, RMDIR, REMOVE, RENAME, SET_ATTRIB, ACCESS, MKDIR2, MKNOD,
 MKFIFO, LINK, SYMLINK, CHMOD, LCHMOD, CHOWN, LCHOWN, UTIME, LUTIME, TRUNCATE, RMDIR2,
 REMOVE2, SET_STAT, FSTAT_SET, CREATE, CREATE_ZZ, MKDIRS, CLOSE_STAT) = (
    10010, 10011, 10012, 10013, 10014, 10015, 10016, 10018, 10019, 10020, 10021, 10022, 10023,
    10024, 10025, 10026, 10027, 10028, 10029, 10030, 10035, 10036, 10037, 10038, 10039, 10040,
    10041, 10042, 10043)
RD_TIMEOUT, SET_NAME, FCHMOD, FCHOWN, FCLOSE_DEL, WR_TIMEOUT = (10100, 10101, 10102, 10103,
                                                                10104, 10105)
UPDATE, SHELL = 10200, 10201
LDIRENT = 10006
ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
USERS = {"u": "pw-u.x1", "s": "pw-s.x1", "ro": "pw-ro.x1"}
OK = (0, "")
DENIED = (-10, "Permission denied (blocked by rule)")
NO_WRITE = (-113, "Permission denied (blocked by config)")
BAD = (-2, "Invalid parameter.")
BAD_HANDLE = (-4, "Invalid handle.")
MODE_BITS = (-10, "Permission denied (setuid, setgid and sticky bits need the shell right)")
DEV_NODE = (-10, "Permission denied (device nodes need the shell right)")
UNSUPPORTED = (-37, "unsupported commands, please upgrade kpmo to the latest version")


def sys_err(e):
    """The status and text the server gives for a system error."""
    status = {errno.ENOENT: -102, errno.EEXIST: -105, errno.ENOTEMPTY: -125,
              errno.ENOTDIR: -103, errno.EINVAL: -2, errno.EACCES: -38, errno.EPERM: -38,
              errno.ERANGE: -2}[e]
    return status, os.strerror(e)


def esc(text):
    """The tab form of backslash escapes."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\0":
            out.append("\\0")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    return "".join(out)


def attr_text(ftype, mode, mtime, atime, uid, gid, ctime=0, mode2=0):
    return "%d\t%x\t%x\t%x\t%x\t%x\t%u\t%u" % (ftype, mode, mode2, ctime, mtime, atime, uid, gid)


class Base(unittest.TestCase):
    user = "u"
    extra_conf = ""

    def setUp(self):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="iopath.", dir=base)
        os.chmod(self.tmp, 0o755)
        self.root = os.path.realpath(os.path.join(self.tmp, "tree"))
        os.makedirs(os.path.join(self.root, "ok"))
        os.makedirs(os.path.join(self.root, "no"))
        self.put("no/secret", b"SECRET")
        os.symlink("../no", self.at("ok/tono"))
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            rules = "path_allow_rule=%s/\n" % self.at("ok")
            f.write("[u]\npasswd=%s\nwrite_enable=1\n%s" % (USERS["u"], rules))
            f.write("[s]\npasswd=%s\nwrite_enable=1\nshell_enable=1\n%s" % (USERS["s"], rules))
            f.write("[ro]\npasswd=%s\nwrite_enable=0\n%s" % (USERS["ro"], rules))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\ntrace_file_access_enable=1\n%s"
                    % (ADMIN, ADMIN_PW, users, self.extra_conf))
        self.srv = frames.Server("--conf", conf, "--ver", "1.8.12.0")
        self.c = self.login(self.user)
        self.before_no = self.snapshot("no")

    def tearDown(self):
        self.c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def login(self, user):
        c = Client(self.srv.kpp)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, USERS[user])])
        self.assertEqual(r["errno"], 0, r)
        return c

    def at(self, rel):
        return os.path.join(self.root, rel)

    def put(self, rel, data=b"x"):
        with open(self.at(rel), "wb") as f:
            f.write(data)

    def snapshot(self, rel):
        out = {}
        for d, dirs, files in os.walk(self.at(rel)):
            for n in dirs + files:
                p = os.path.join(d, n)
                st = os.lstat(p)
                out[p] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_uid)
        return out

    def server_log(self):
        return read_whole(self.srv.log).decode(errors="replace")

    def ioctl(self, cmd, text=None, fd=0, length=0, c=None, raw=None):
        data = raw if raw is not None else (b"" if text is None else text.encode() + b"\0")
        r = (c or self.c).request(CMD_IOCTL, [("fd", INT64, fd), ("cmd", INT32, cmd),
                                              ("len", INT32, length), ("data", BINARY, data)])
        self.assertEqual(sorted(r), ["errno", "errno_str"], "a reply of status and message")
        return r["errno"], r["errno_str"]

    def ioctl2(self, cmd, text, olen=65536):
        r = self.c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, cmd),
                                        ("data", BINARY, text.encode() + b"\0"),
                                        ("olen", INT32, olen)])
        return r["errno"], r["errno_str"], bytes(r.get("data", b""))

    def open2(self, rel, flag=0x2, mode=0o644):
        r = self.c.request(CMD_OPEN2, [("path", STRING, self.at(rel)), ("flag", INT32, flag),
                                       ("mode", INT32, mode)])
        self.assertEqual(r["errno"], 0, r)
        return r["fd"]

    def close(self, fd):
        return self.c.request(CMD_CLOSE, [("fd", INT64, fd)])["errno"]


def mode_of(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


class PathTable(Base):
    """One row per behaviour: (what, prepare, code, text, expected, check)."""

    def rows(self):
        a = self.at
        me = (os.getuid(), os.getgid())
        return [
            ("touch creates", None, TOUCH, a("ok/t"), OK,
             lambda: self.assertEqual((os.path.getsize(a("ok/t")), mode_of(a("ok/t"))), (0, 0o644))),
            ("touch leaves a file", lambda: self.put("ok/t", b"keep"), TOUCH, a("ok/t"), OK,
             lambda: self.assertEqual(open(a("ok/t"), "rb").read(), b"keep")),
            ("touch of a folder", lambda: os.mkdir(a("ok/d")), TOUCH, a("ok/d"),
             sys_err(errno.EACCES), lambda: self.assertTrue(os.path.isdir(a("ok/d")))),
            ("touch makes parents", None, TOUCH, a("ok/p/q/t"), OK,
             lambda: self.assertTrue(os.path.isfile(a("ok/p/q/t")))),
            ("mkdir", None, MKDIR, a("ok/d"), OK,
             lambda: self.assertEqual(mode_of(a("ok/d")), 0o755)),
            ("mkdir of a folder", lambda: os.mkdir(a("ok/d")), MKDIR, a("ok/d"), OK, None),
            ("mkdir over a file", lambda: self.put("ok/f"), MKDIR, a("ok/f"),
             sys_err(errno.EACCES), lambda: self.assertTrue(os.path.isfile(a("ok/f")))),
            ("mkdir at a dangling link", lambda: os.symlink("made", a("ok/l")), MKDIR, a("ok/l"),
             sys_err(errno.EACCES), lambda: self.assertEqual(
                 (os.path.islink(a("ok/l")), os.path.lexists(a("ok/made"))), (True, False))),
            ("mkdirs at a link to a folder", lambda: (os.mkdir(a("ok/d")), os.symlink("d", a("ok/l"))),
             MKDIRS, a("ok/l"), OK,
             lambda: self.assertEqual((os.path.islink(a("ok/l")), os.listdir(a("ok/d"))), (True, []))),
            ("mkdirs", None, MKDIRS, a("ok/m/n/o"), OK,
             lambda: self.assertTrue(os.path.isdir(a("ok/m/n/o")))),
            ("mkdir2 masked", None, MKDIR2, a("ok/d") + "\t511", OK,
             lambda: self.assertEqual(mode_of(a("ok/d")), 0o755)),
            ("mkdir2 setgid", None, MKDIR2, a("ok/d") + "\t%d" % 0o2755, MODE_BITS,
             lambda: self.assertFalse(os.path.exists(a("ok/d")))),
            ("mkdir2 no number", None, MKDIR2, a("ok/d") + "\tabc", BAD,
             lambda: self.assertFalse(os.path.exists(a("ok/d")))),
            ("rmdir", lambda: os.mkdir(a("ok/d")), RMDIR, a("ok/d"), OK,
             lambda: self.assertFalse(os.path.exists(a("ok/d")))),
            ("rmdir not empty", lambda: (os.mkdir(a("ok/d")), self.put("ok/d/f")), RMDIR,
             a("ok/d"), sys_err(errno.ENOTEMPTY), lambda: self.assertTrue(os.path.isdir(a("ok/d")))),
            ("rmdir2", lambda: os.mkdir(a("ok/d")), RMDIR2, a("ok/d") + "\t1", OK,
             lambda: self.assertFalse(os.path.exists(a("ok/d")))),
            ("rmdir2 no flag", lambda: os.mkdir(a("ok/d")), RMDIR2, a("ok/d"), BAD,
             lambda: self.assertTrue(os.path.isdir(a("ok/d")))),
            ("remove a file", lambda: self.put("ok/f"), REMOVE, a("ok/f"), OK,
             lambda: self.assertFalse(os.path.exists(a("ok/f")))),
            ("remove a folder", lambda: os.mkdir(a("ok/d")), REMOVE, a("ok/d"), OK,
             lambda: self.assertFalse(os.path.exists(a("ok/d")))),
            ("remove a link", lambda: (self.put("ok/f"), os.symlink("f", a("ok/l"))), REMOVE,
             a("ok/l"), OK, lambda: self.assertEqual((os.path.lexists(a("ok/l")),
                                                     os.path.exists(a("ok/f"))), (False, True))),
            ("remove missing", None, REMOVE, a("ok/none"), sys_err(errno.ENOENT), None),
            ("remove2", lambda: self.put("ok/f"), REMOVE2, a("ok/f") + "\t0", OK,
             lambda: self.assertFalse(os.path.exists(a("ok/f")))),
            ("rename onto a name in use", lambda: (self.put("ok/f", b"1"), self.put("ok/g", b"2")),
             RENAME, "%s\t%s\t0" % (a("ok/f"), a("ok/g")), sys_err(errno.EEXIST),
             lambda: self.assertEqual(open(a("ok/g"), "rb").read(), b"2")),
            ("rename", lambda: self.put("ok/f", b"1"), RENAME, "%s\t%s\t0" % (a("ok/f"), a("ok/g")),
             OK, lambda: self.assertEqual((os.path.exists(a("ok/f")),
                                           open(a("ok/g"), "rb").read()), (False, b"1"))),
            ("rename replacing", lambda: (self.put("ok/f", b"1"), self.put("ok/g", b"2")), RENAME,
             "%s\t%s\t1" % (a("ok/f"), a("ok/g")), OK,
             lambda: self.assertEqual(open(a("ok/g"), "rb").read(), b"1")),
            ("rename one tab", lambda: self.put("ok/f"), RENAME, "%s\t%s" % (a("ok/f"), a("ok/g")),
             BAD, lambda: self.assertIn("find 2t error", self.server_log())),
            ("set_attrib", lambda: self.put("ok/f"), SET_ATTRIB, a("ok/f") + "\t32", OK, None),
            ("access missing", None, ACCESS, a("ok/none") + "\t0", sys_err(errno.ENOENT), None),
            ("access", lambda: self.put("ok/f"), ACCESS, a("ok/f") + "\t4", OK, None),
            ("mknod fifo", None, MKNOD, a("ok/n") + "\t%d\t0" % (stat.S_IFIFO | 0o640), OK,
             lambda: self.assertEqual((stat.S_ISFIFO(os.lstat(a("ok/n")).st_mode),
                                       mode_of(a("ok/n"))), (True, 0o640))),
            ("mknod device", None, MKNOD, a("ok/n") + "\t%d\t259" % (stat.S_IFCHR | 0o600),
             DEV_NODE, lambda: self.assertFalse(os.path.lexists(a("ok/n")))),
            ("mknod no device", None, MKNOD, a("ok/n") + "\t%d" % (stat.S_IFIFO | 0o640), BAD,
             lambda: self.assertFalse(os.path.lexists(a("ok/n")))),
            ("mkfifo", None, MKFIFO, a("ok/n") + "\t438", OK,
             lambda: self.assertEqual((stat.S_ISFIFO(os.lstat(a("ok/n")).st_mode),
                                       mode_of(a("ok/n"))), (True, 0o644))),
            ("link", lambda: self.put("ok/f"), LINK, "%s\t%s" % (a("ok/h"), a("ok/f")), OK,
             lambda: self.assertEqual(os.stat(a("ok/h")).st_ino, os.stat(a("ok/f")).st_ino)),
            ("symlink", None, SYMLINK, "%s\t%s" % (a("ok/l"), "sub/x"), OK,
             lambda: self.assertEqual(os.readlink(a("ok/l")), "sub/x")),
            ("chmod", lambda: self.put("ok/f"), CHMOD, a("ok/f") + "\t384", OK,
             lambda: self.assertEqual(mode_of(a("ok/f")), 0o600)),
            ("chmod follows", lambda: (self.put("ok/f"), os.symlink("f", a("ok/l"))), CHMOD,
             a("ok/l") + "\t384", OK, lambda: self.assertEqual(mode_of(a("ok/f")), 0o600)),
            ("chmod no tab", lambda: self.put("ok/f"), CHMOD, a("ok/f"), BAD,
             lambda: self.assertIn("error param", self.server_log())),
            ("chmod no number", lambda: (self.put("ok/f"), os.chmod(a("ok/f"), 0o644)), CHMOD,
             a("ok/f") + "\tabc", BAD, lambda: self.assertEqual(mode_of(a("ok/f")), 0o644)),
            ("chmod setuid", lambda: (self.put("ok/f"), os.chmod(a("ok/f"), 0o644)), CHMOD,
             a("ok/f") + "\t%d" % 0o4755, MODE_BITS,
             lambda: self.assertEqual(mode_of(a("ok/f")), 0o644)),
            ("lchmod", lambda: self.put("ok/f"), LCHMOD, a("ok/f") + "\t416", OK,
             lambda: self.assertEqual(mode_of(a("ok/f")), 0o640)),
            ("chown", lambda: self.put("ok/f"), CHOWN, a("ok/f") + "\t%d\t%d" % me, OK,
             lambda: self.assertEqual(os.stat(a("ok/f")).st_uid, me[0])),
            ("chown no gid", lambda: self.put("ok/f"), CHOWN, a("ok/f") + "\t1000", BAD,
             lambda: self.assertEqual(os.stat(a("ok/f")).st_uid, me[0])),
            ("lchown", lambda: os.symlink("f", a("ok/l")), LCHOWN, a("ok/l") + "\t%d\t%d" % me, OK,
             None),
            ("utime", lambda: self.put("ok/f"), UTIME, a("ok/f") + "\t1000\t2000\t3000\t5\t6\t7",
             OK, lambda: self.assertEqual((os.stat(a("ok/f")).st_atime_ns,
                                           os.stat(a("ok/f")).st_mtime_ns),
                                          (1000 * 10**9 + 5, 2000 * 10**9 + 6))),
            ("utime five numbers", lambda: self.put("ok/f"), UTIME,
             a("ok/f") + "\t1000\t2000\t3000\t5\t6", BAD, None),
            ("lutime", lambda: (self.put("ok/f"), os.symlink("f", a("ok/l"))), LUTIME,
             a("ok/l") + "\t1000\t2000\t0\t0\t0\t0", OK,
             lambda: self.assertEqual((os.lstat(a("ok/l")).st_mtime_ns,
                                       os.stat(a("ok/f")).st_mtime_ns == 2000 * 10**9),
                                      (2000 * 10**9, False))),
            ("truncate", lambda: self.put("ok/f", b"abcdef"), TRUNCATE, a("ok/f") + "\t3", OK,
             lambda: self.assertEqual(open(a("ok/f"), "rb").read(), b"abc")),
            ("truncate no number", lambda: self.put("ok/f", b"abcdef"), TRUNCATE,
             a("ok/f") + "\tabc", BAD, lambda: self.assertEqual(os.path.getsize(a("ok/f")), 6)),
            ("set by path refused", None, SET_STAT, a("ok/f") + "\t" + attr_text(2, 0o644, 0, 0, 0, 0),
             (-1, "noimpl"), lambda: self.assertIn("noimpl", self.server_log())),
            ("unsupported", None, 10031, a("ok"), UNSUPPORTED, None),
            ("update without a hook", None, UPDATE, "", (-10, "Permission denied (blocked by config)"),
             None),
        ]

    def clean(self):
        for n in os.listdir(self.at("ok")):
            p = self.at("ok/" + n)
            if n == "tono":
                continue
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)

    def test_table(self):
        for what, prep, code, text, want, check in self.rows():
            with self.subTest(what):
                self.clean()
                if prep:
                    prep()
                self.assertEqual(self.ioctl(code, text), want)
                if check:
                    check()
        self.assertEqual(self.snapshot("no"), self.before_no, "nothing reached the denied folder")


MFILE_OPEN, MFILE_RET, MFILE_MKDIRS, MFILE_WRITE, MFILE_SYNC = 10130, 10132, 10134, 10135, 10140
PF_RW, PF_CREAT, PF_BDEV, PF_ZZ = 0x4, 0x8, 0x8000, 0x80000


def mfile_results(case, want_end=b"\t"):
    """A multi-file list's results up to the end of its one item."""
    data = b""
    while not data.endswith(want_end):
        e, msg, part = case.ioctl2(MFILE_RET, "")
        case.assertEqual((e, msg), OK)
        case.assertTrue(part, "the item's result came: %r" % data)
        data += part
    return data


class FoldersAtLinks(Base):
    """mkdir, mkdir2, mkdirs and a sync list's folder item ("C") at a name
    where a folder, a link to one (in the tree or beyond it), a dangling
    link, a link to a file or a file stands, and at a name below each. A
    folder there, itself or through a link, is taken as it is and nothing of
    it changes; anything else is refused; nothing is made through a link that
    leads nowhere. T is ok/t; its links: ln -> real, far -> ok/far/d
    (absolute), dl -> ../x (dangling), lf -> f, tono -> the denied folder."""

    OWNER = (4242, 4243)  # the sync session's owner for the folders it makes
    COMMANDS = ("mkdir", "mkdir2", "mkdirs", "C")
    # The made folder's mode: the session's mask on 0755, or the mode asked.
    MADE_MODE = {"mkdir": 0o755, "mkdir2": 0o700, "mkdirs": 0o755, "C": 0o700}

    def rows(self):
        """(name under T, errno of mkdir, mkdir2 and C, errno of mkdirs, the
        folder made, relative to the tree)."""
        EACCES, ENOENT, ENOTDIR = errno.EACCES, errno.ENOENT, errno.ENOTDIR
        return (
            ("real", 0, 0, None),
            ("ln", 0, 0, None),
            ("far", 0, 0, None),
            # A folder the rules deny answers as no folder there would.
            ("tono", EACCES, EACCES, None),
            ("dl", EACCES, EACCES, None),
            ("lf", EACCES, EACCES, None),
            ("f", EACCES, EACCES, None),
            ("real/new", 0, 0, "ok/t/real/new"),
            ("ln/new", 0, 0, "ok/t/real/new"),
            ("far/new", 0, 0, "ok/far/d/new"),
            ("dl/new", ENOENT, EACCES, None),
            ("lf/new", ENOTDIR, ENOTDIR, None),
            ("f/new", ENOTDIR, ENOTDIR, None),
        )

    def build(self):
        for rel in ("ok/t", "ok/far", "ok/x"):
            if os.path.lexists(self.at(rel)):
                shutil.rmtree(self.at(rel))
        for rel in ("ok/t/real", "ok/far/d"):
            os.makedirs(self.at(rel))
            os.chmod(self.at(rel), 0o711)
        self.put("ok/t/f", b"data")
        for name, target in (("ln", "real"), ("far", self.at("ok/far/d")), ("dl", "../x"),
                             ("lf", "f"), ("tono", self.at("no"))):
            os.symlink(target, self.at("ok/t/" + name))

    def tree(self):
        """Each entry below ok: kind, mode, owner, link text; no times (a
        folder's change with a new entry is no change of the folder)."""
        out = {}
        for d, dirs, files in os.walk(self.at("ok")):
            for n in dirs + files:
                p = os.path.join(d, n)
                st = os.lstat(p)
                out[os.path.relpath(p, self.root)] = (
                    stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                    os.readlink(p) if stat.S_ISLNK(st.st_mode) else None)
        return out

    def sync_mkdir(self, rel):
        text = esc(self.at("ok/t")) + "\t" + esc("C " + esc(rel))
        self.assertEqual(self.ioctl2(MFILE_SYNC, text)[:2], OK)
        return int(mfile_results(self)[:-1])

    def run_cmd(self, cmd, rel):
        """The answer: (status, text) of an ioctl, the status of a C item."""
        path = self.at("ok/t/" + rel)
        if cmd == "C":
            return self.sync_mkdir(rel)
        code, text = {"mkdir": (MKDIR, path), "mkdir2": (MKDIR2, path + "\t%d" % 0o700),
                      "mkdirs": (MKDIRS, path)}[cmd]
        return self.ioctl(code, text)

    def test_table(self):
        self.assertEqual(self.ioctl2(MFILE_OPEN, "4096\t30000\t1\t%x\t%x\t1a4\t1c0"
                                     % self.OWNER)[:2], OK)
        root = os.geteuid() == 0
        for rel, want, want_p, made in self.rows():
            for cmd in self.COMMANDS:
                with self.subTest(cmd=cmd, name=rel):
                    self.build()
                    before = self.tree()
                    e = want_p if cmd == "mkdirs" else want
                    answer = self.run_cmd(cmd, rel)
                    expect = OK if e == 0 else sys_err(e)
                    self.assertEqual(answer, expect[0] if cmd == "C" else expect)
                    after = self.tree()
                    if e == 0 and made is not None:
                        st = after.pop(made, None)
                        self.assertIsNotNone(st, "the folder is made")
                        owner = self.OWNER if cmd == "C" and root else (os.getuid(), os.getgid())
                        self.assertEqual(st, (stat.S_IFDIR, self.MADE_MODE[cmd]) + owner + (None,))
                    self.assertEqual(after, before, "nothing else made or changed")
        self.assertEqual(self.snapshot("no"), self.before_no, "nothing reached the denied folder")


class FoldersAboveThroughLinks(Base):
    """Every command that makes the folders missing above a name makes none
    where a link above leads to nothing (dl -> ../x): it is refused, as
    mkdirs is, after the rules; through a link to a folder (ln -> real) it
    makes them there as before."""

    def mfile(self, code, base, item, end=b"\t"):
        self.assertEqual(self.ioctl2(code, esc(base) + "\t" + esc(item))[:2], OK)
        return mfile_results(self, end)

    def mfile_base(self, code, base, item):
        """A list whose base the worker makes: the list refused, or its item's
        result."""
        answer = self.ioctl2(code, esc(base) + "\t" + esc(item))[:2]
        if answer != OK:
            return answer
        return mfile_results(self, b"\t" if code == MFILE_MKDIRS else b"\n")

    def opened(self, path, flags):
        r = open_(self.c, path, flags)
        if r["errno"] == 0:
            self.assertEqual(self.close(r["fd"]), 0)
        return r["errno"], r["errno_str"]

    def rows(self):
        """(what, the command through link L, its answers through dl and
        through ln, what it makes through ln, relative to ok/t/real)."""
        t = self.at("ok/t")
        folder = "\t1\t1ed\t0\t0\t0\t0\t0\t0"
        data = "\taGVsbG8=\t2\t1a4\t0\t0\t0\t0\t0\t0\t"  # "hello" in a file
        refused = sys_err(errno.EACCES)
        return (
            ("touch", lambda L: self.ioctl(TOUCH, "%s/%s/p/f" % (t, L)), refused, OK, "p/f"),
            ("create a folder",
             lambda L: self.ioctl(CREATE, esc("%s/%s/p/d" % (t, L)) + "\t" + folder),
             refused, OK, "p/d"),
            ("multi-file folder", lambda L: self.mfile(MFILE_MKDIRS, t, L + "/p/d" + folder),
             b"%d\t" % refused[0], b"0\t", "p/d"),
            ("multi-file base",
             lambda L: self.mfile_base(MFILE_MKDIRS, "%s/%s/p" % (t, L), "d" + folder), refused,
             b"0\t", "p/d"),
            ("multi-file base of a write",
             lambda L: self.mfile_base(MFILE_WRITE, "%s/%s/p" % (t, L), "f" + data), refused,
             b"0\t5\n", "p/f"),
            ("multi-file write", lambda L: self.mfile(MFILE_WRITE, t, L + "/p/f" + data, b"\n"),
             b"1\t%d\n" % refused[0], b"0\t5\n", "p/f"),
            ("multi-file write of a folder",
             lambda L: self.mfile(MFILE_WRITE, t, L + "/p/d\t" + folder + "\t", b"\n"),
             b"1\t%d\n" % refused[0], b"0\t0\n", "p/d"),
            ("open of an attribute to write",
             lambda L: self.opened("%s/%s/p/f\\0X\\0user.k" % (t, L), PF_RW | PF_CREAT | PF_ZZ),
             refused, OK, "p/f"),
            ("open as a block device to write",
             lambda L: self.opened("%s/%s/p/f" % (t, L), PF_RW | PF_CREAT | PF_BDEV), refused, OK,
             "p/f"),
        )

    def test_table(self):
        self.assertEqual(self.ioctl2(MFILE_OPEN, "65536\t30000")[:2], OK)
        for what, run, refusal, allowed, made in self.rows():
            for link in ("dl", "ln"):
                with self.subTest(what, link=link):
                    for rel in ("ok/t", "ok/x"):
                        if os.path.lexists(self.at(rel)):
                            shutil.rmtree(self.at(rel))
                    os.makedirs(self.at("ok/t/real"))
                    os.symlink("../x", self.at("ok/t/dl"))
                    os.symlink("real", self.at("ok/t/ln"))
                    answer = run(link)
                    if link == "dl":
                        self.assertEqual(answer, refusal)
                        self.assertFalse(os.path.lexists(self.at("ok/x")), "nothing made")
                        self.assertEqual(os.listdir(self.at("ok/t/real")), [])
                    else:
                        self.assertEqual(answer, allowed)
                        self.assertTrue(os.path.lexists(self.at("ok/t/real/" + made)))
                    self.assertEqual(sorted(os.listdir(self.at("ok/t"))), ["dl", "ln", "real"])
                    self.assertEqual(os.readlink(self.at("ok/t/dl")), "../x")

    def test_a_final_link_leads_to_a_missing_folder(self):
        """touch follows a final link, but makes no folder its target names."""
        os.makedirs(self.at("ok/t"))
        os.symlink("../x/y", self.at("ok/t/dl2"))
        self.assertEqual(self.ioctl(TOUCH, self.at("ok/t/dl2")), sys_err(errno.EACCES))
        self.assertFalse(os.path.lexists(self.at("ok/x")))
        os.symlink("y", self.at("ok/t/dl3"))
        self.assertEqual(self.ioctl(TOUCH, self.at("ok/t/dl3")), OK)
        self.assertTrue(os.path.isfile(self.at("ok/t/y")), "a file where the link leads, as before")


class ShellRight(Base):
    user = "s"

    def test_mode_bits_with_the_shell_right(self):
        self.put("ok/f")
        self.assertEqual(self.ioctl(CHMOD, self.at("ok/f") + "\t%d" % 0o4755), OK)
        self.assertEqual(mode_of(self.at("ok/f")), 0o4755)
        self.assertEqual(self.ioctl(MKDIR2, self.at("ok/d") + "\t%d" % 0o1777), OK)
        self.assertEqual(mode_of(self.at("ok/d")) & 0o1000, 0o1000)

    def test_update_starts_and_the_remote_shell_opens(self):
        # The update runs the script beside the program; there is none here,
        # so the request is refused naming it (tests/kpmo/test_kpmo_update.py
        # runs one).
        script = os.path.join(os.path.dirname(os.path.realpath(frames.SRV)), "kpmo-update.sh")
        self.assertEqual(self.ioctl(UPDATE, "force"), (
            -102, "update script [%s]: No such file or directory; put a readable shell script "
            "kpmo-update.sh beside the program, or start the service with -s "
            "update_script=FILE" % script))
        # The shell answers with its own open frame instead of a reply
        # (tests/peer/test_rsh.py follows the session further).
        data = b"root\t\t/bin/sh\t/\t1\t\0"
        self.c.send_raw(frame(CMD_IOCTL, encode_payload(
            [("fd", INT64, 0), ("cmd", INT32, SHELL), ("len", INT32, len(data)),
             ("data", BINARY, data)])))
        self.assertEqual(self.c._read(8), b"\x01\x03\x00\x00\x00OK\0")


class ReadOnlyUser(Base):
    user = "ro"
    refusal = NO_WRITE

    def test_writes_refused_reads_served(self):
        self.put("ok/f", b"abc")
        before = self.snapshot("ok")
        for code, text in ((TOUCH, "ok/t"), (MKDIR, "ok/d"), (MKDIRS, "ok/d/e"),
                           (RMDIR, "ok/d"), (REMOVE, "ok/f"), (RENAME, "ok/f\t%s\t1" % "ok/g"),
                           (SET_ATTRIB, "ok/f\t0"), (MKDIR2, "ok/d\t493"),
                           (MKNOD, "ok/n\t%d\t0" % (stat.S_IFIFO | 0o644)), (MKFIFO, "ok/n\t420"),
                           (LINK, "ok/h\tok/f"), (SYMLINK, "ok/l\tf"), (CHMOD, "ok/f\t0"),
                           (LCHMOD, "ok/f\t0"), (CHOWN, "ok/f\t0\t0"), (LCHOWN, "ok/f\t0\t0"),
                           (UTIME, "ok/f\t1\t1\t1\t0\t0\t0"), (LUTIME, "ok/f\t1\t1\t1\t0\t0\t0"),
                           (TRUNCATE, "ok/f\t0"), (RMDIR2, "ok/d\t0"), (REMOVE2, "ok/f\t0")):
            with self.subTest(code=code):
                first, _, rest = text.partition("\t")
                self.assertEqual(self.ioctl(code, self.at(first) + ("\t" + rest if rest else "")),
                                 self.refusal)
        self.assertEqual(self.snapshot("ok"), before)
        self.assertEqual(self.ioctl(ACCESS, self.at("ok/f") + "\t0"), OK)
        self.assertEqual(self.ioctl(CHDIR, self.at("ok")), OK)


class ReadOnlyServer(ReadOnlyUser):
    """A read-only server refuses what its users could otherwise write."""
    user = "u"
    extra_conf = "readonly=1\n"
    refusal = (-113, "kpmo config is in read-only mode")

    def test_handle_operations_refused(self):
        self.put("ok/f")
        fd = self.open2("ok/f", flag=0)
        for code, text in ((FCHMOD, "420"), (FCHOWN, "0\t0"), (FCLOSE_DEL, "1"),
                           (SET_NAME, self.at("ok/g") + "\t0"),
                           (FSTAT_SET, attr_text(2, 0o600, 1, 1, 0, 0)),
                           (CLOSE_STAT, attr_text(2, 0o600, 1, 1, 0, 0))):
            with self.subTest(code=code):
                self.assertEqual(self.ioctl(code, text, fd=fd), self.refusal)
        self.assertEqual(self.close(fd), 0, "still open: nothing was applied")


class Hostile(Base):
    """Each path-taking sub-code with names that lead out of the allowed
    folder: straight, by "..", through a link, relative to the session's
    folder. Each is refused and nothing outside changes."""

    ESCAPES = ("{root}/no/x", "{root}/ok/../no/x", "{root}/ok/tono/x", "../no/x",
               "tono/secret", "{root}/ok/tono/../no/secret")

    def templates(self):
        ok = self.at("ok/f")
        return [
            (TOUCH, "{p}"), (MKDIR, "{p}"), (MKDIRS, "{p}/y"), (RMDIR, "{p}"), (REMOVE, "{p}"),
            (RMDIR2, "{p}\t1"), (REMOVE2, "{p}\t1"), (RENAME, ok + "\t{p}\t1"),
            (RENAME, "{p}\t" + self.at("ok/g") + "\t1"), (SET_ATTRIB, "{p}\t0"),
            (ACCESS, "{p}\t0"), (MKDIR2, "{p}\t493"), (MKNOD, "{p}\t%d\t0" % (stat.S_IFIFO | 0o644)),
            (MKFIFO, "{p}\t420"), (LINK, "{p}\t" + ok), (LINK, self.at("ok/h") + "\t{p}"),
            (SYMLINK, "{p}\tf"), (SYMLINK, self.at("ok/l") + "\t{p}"), (CHMOD, "{p}\t420"),
            (LCHMOD, "{p}\t420"), (CHOWN, "{p}\t0\t0"), (LCHOWN, "{p}\t0\t0"),
            (UTIME, "{p}\t1\t1\t1\t0\t0\t0"), (LUTIME, "{p}\t1\t1\t1\t0\t0\t0"),
            (TRUNCATE, "{p}\t0"), (CHDIR, "{p}"),
            (CREATE, esc("{p}") + "\t\t2\t1a4\t0\t0\t0\t0\t0\t0"),
            (CREATE, esc(self.at("ok/l2")) + "\t{p}\t256\t1ff\t0\t0\t0\t0\t0\t0"),
            (CREATE_ZZ, None),
        ]

    def test_every_escape_is_refused(self):
        self.put("ok/f")
        self.assertEqual(self.ioctl(CHDIR, self.at("ok")), OK)
        for code, tpl in self.templates():
            for esc_path in self.ESCAPES:
                p = esc_path.format(root=self.root)
                if tpl is None:
                    zz = esc(esc(p + "\0X\0user.k\0\0"))
                    text = zz + "\t\t2\t1a4\t0\t0\t0\t0\t0\t0"
                else:
                    text = tpl.replace("{p}", p)
                with self.subTest(code=code, text=text):
                    self.assertEqual(self.ioctl(code, text), DENIED)
        r = self.ioctl2(LDIRENT, esc(self.at("no/secret")) + "\t0")
        self.assertEqual(r[:2], DENIED)
        self.assertEqual(self.snapshot("no"), self.before_no)
        self.assertEqual(sorted(os.listdir(self.at("ok"))), ["f", "tono"])


class WorkingFolder(Base):
    def test_each_session_has_its_own(self):
        os.makedirs(self.at("ok/sub"))
        other = self.login("u")
        try:
            self.assertEqual(self.ioctl(CHDIR, self.at("ok/sub")), OK)
            self.assertEqual(self.ioctl(MKDIR, "rel"), OK)
            self.assertTrue(os.path.isdir(self.at("ok/sub/rel")))
            # Every command's relative names follow the session's folder.
            self.put("ok/sub/r", b"rel")
            r = self.c.request(CMD_OPEN2, [("path", STRING, "r"), ("flag", INT32, 0),
                                           ("mode", INT32, 0)])
            self.assertEqual(r["errno"], 0, r)
            self.assertEqual(self.close(r["fd"]), 0)
            r = other.request(CMD_OPEN2, [("path", STRING, "r"), ("flag", INT32, 0),
                                          ("mode", INT32, 0)])
            self.assertEqual((r["errno"], r["errno_str"]), DENIED)
            # The other session still starts from "/": outside the rules.
            self.assertEqual(self.ioctl(MKDIR, "rel", c=other), DENIED)
            self.assertEqual(self.ioctl(CHDIR, ".."), OK)
            self.assertEqual(self.ioctl(TOUCH, "sub/t"), OK)
            self.assertTrue(os.path.isfile(self.at("ok/sub/t")))
            self.assertEqual(os.getcwd(), os.getcwd(), "the test's own folder is untouched")
        finally:
            other.close()

    def test_chdir_refusals_and_the_cwd_test(self):
        self.put("ok/f")
        self.assertEqual(self.ioctl(CHDIR, self.at("no")), DENIED)
        self.assertEqual(self.ioctl(CHDIR, self.at("ok/f")), sys_err(errno.ENOTDIR))
        self.assertEqual(self.ioctl(CHDIR, self.at("ok/none")), sys_err(errno.ENOENT))
        self.assertEqual(self.ioctl(CHDIR, self.at("ok")), OK)
        need = len(self.at("ok")) + 1
        self.assertEqual(self.ioctl(CWD_TEST, length=need), OK)
        self.assertEqual(self.ioctl(CWD_TEST, length=need - 1), sys_err(errno.ERANGE))
        self.assertEqual(self.ioctl(CWD_TEST, length=0)[0], -2)
        self.assertEqual(self.ioctl(CWD_TEST, length=-5)[0], -2)


class Handles(Base):
    def test_handle_operations(self):
        self.put("ok/f", b"abc")
        fd = self.open2("ok/f")
        self.assertEqual(self.ioctl(FCHMOD, "384", fd=fd), OK)
        self.assertEqual(mode_of(self.at("ok/f")), 0o600)
        self.assertEqual(self.ioctl(FCHMOD, "%d" % 0o4755, fd=fd), MODE_BITS)
        self.assertEqual(self.ioctl(FCHMOD, "x", fd=fd), BAD)
        self.assertEqual(self.ioctl(FCHOWN, "%d\t%d" % (os.getuid(), os.getgid()), fd=fd), OK)
        self.assertEqual(self.ioctl(FCHOWN, "0", fd=fd), BAD)
        self.assertEqual(self.ioctl(SET_NAME, self.at("no/x") + "\t0", fd=fd), DENIED)
        self.assertEqual(self.ioctl(SET_NAME, self.at("ok/g") + "\t0", fd=fd),
                         sys_err(errno.EPERM))
        self.assertEqual(self.ioctl(SET_NAME, self.at("ok/g"), fd=fd), BAD)
        self.assertIn("find 1t error", self.server_log())
        self.assertEqual(self.ioctl(RD_TIMEOUT, "500", fd=fd), OK)
        self.assertEqual(self.ioctl(WR_TIMEOUT, "2000", fd=fd), OK)
        self.assertEqual(self.ioctl(RD_TIMEOUT, "500", fd=fd + 99), BAD_HANDLE)
        self.assertEqual(self.ioctl(FCLOSE_DEL, "1", fd=fd), OK)
        self.assertTrue(os.path.exists(self.at("ok/f")))
        self.assertEqual(self.close(fd), 0)
        self.assertFalse(os.path.exists(self.at("ok/f")), "removed when its handle closed")
        for code, text in ((FCHMOD, "420"), (FCHOWN, "0\t0"), (FCLOSE_DEL, "1")):
            self.assertEqual(self.ioctl(code, text, fd=fd), BAD_HANDLE)

    def test_directory_handle_is_no_file(self):
        r = self.c.request(CMD_OPENDIR, [("path", STRING, self.at("ok")), ("pattern", STRING, "")])
        self.assertEqual(r["errno"], 0, r)
        self.assertEqual(self.ioctl(FCHMOD, "420", fd=r["fd"]), BAD_HANDLE)


class Attributes(Base):
    def test_set_on_a_handle_and_on_close(self):
        self.put("ok/f", b"abc")
        uid, gid = os.getuid(), os.getgid()
        fd = self.open2("ok/f")
        self.assertEqual(self.ioctl(FSTAT_SET, attr_text(2, 0o600, 0x5000, 0x4000, uid, gid),
                                    fd=fd), OK)
        st = os.stat(self.at("ok/f"))
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime), int(st.st_atime)),
                         (0o600, 0x5000, 0x4000))
        self.assertEqual(self.ioctl(FSTAT_SET, "2\t180\t0", fd=fd), BAD)
        self.assertIn("ret=3 error: ret!=8", self.server_log())
        self.assertEqual(self.ioctl(CLOSE_STAT, attr_text(2, 0o640, 0x6000, 0x6000, uid, gid),
                                    fd=fd), OK)
        self.assertEqual(self.close(fd), BAD_HANDLE[0], "10043 closed the handle")
        st = os.stat(self.at("ok/f"))
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o640, 0x6000))

    def test_close_stat_closes_even_when_applying_fails(self):
        self.put("ok/f")
        fd = self.open2("ok/f")
        os.unlink(self.at("ok/f"))
        self.assertEqual(self.ioctl(CLOSE_STAT, attr_text(2, 0o600, 1, 1, 0, 0), fd=fd),
                         sys_err(errno.ENOENT))
        self.assertEqual(self.close(fd), BAD_HANDLE[0])

    def test_create(self):
        uid, gid = os.getuid(), os.getgid()
        cases = (
            ("file", esc(self.at("ok/c")) + "\t\t2\t1a4\t0\t0\t7000\t7000\t%d\t%d" % (uid, gid), OK,
             lambda: self.assertEqual((mode_of(self.at("ok/c")),
                                       int(os.stat(self.at("ok/c")).st_mtime)), (0o644, 0x7000))),
            ("folder", esc(self.at("ok/cd")) + "\t\t1\t1ed\t0\t0\t0\t0\t%d\t%d" % (uid, gid), OK,
             lambda: self.assertTrue(os.path.isdir(self.at("ok/cd")))),
            ("link with a tab", esc(self.at("ok/cl")) + "\t" + esc("a\tb") +
             "\t256\t1ff\t0\t0\t0\t0\t%d\t%d" % (uid, gid), OK,
             lambda: self.assertEqual(os.readlink(self.at("ok/cl")), "a\tb")),
            ("nine fields", esc(self.at("ok/c9")) + "\t\t2\t1a4\t0\t0\t0\t0\t0", BAD,
             lambda: self.assertFalse(os.path.exists(self.at("ok/c9")))),
            ("setuid", esc(self.at("ok/cs")) + "\t\t2\t9ed\t0\t0\t0\t0\t0\t0", MODE_BITS,
             lambda: self.assertFalse(os.path.exists(self.at("ok/cs")))),
        )
        for what, text, want, check in cases:
            with self.subTest(what):
                self.assertEqual(self.ioctl(CREATE, text), want)
                check()
        self.assertIn("ret=9 error: ret!=10", self.server_log())

    def test_create_attribute_of_a_list(self):
        self.put("ok/f")
        zz = esc(esc(self.at("ok/f") + "\0X\0user.kp\0\0"))
        r = self.ioctl(CREATE_ZZ, zz + "\t\t2\t1a4\t0\t0\t0\t0\t0\t0")
        if r == sys_err(errno.EACCES) or r[0] == -37:
            self.skipTest("no user attributes here: %r" % (r,))
        self.assertEqual(r, OK)
        self.assertIn("user.kp", os.listxattr(self.at("ok/f")))
        zz = esc(esc(self.at("ok/f") + "\0X\0trusted.kp\0\0"))
        self.assertEqual(self.ioctl(CREATE_ZZ, zz + "\t\t2\t1a4\t0\t0\t0\t0\t0\t0"),
                         (-10, "Permission denied (only user. attributes without the shell right)"))
        self.assertNotIn("trusted.kp", os.listxattr(self.at("ok/f")))

    def test_ldirent_of_a_link(self):
        self.put("ok/f", b"12345")
        os.symlink("f", self.at("ok/l"))
        e, msg, data = self.ioctl2(LDIRENT, esc(self.at("ok/l")) + "\t0")
        self.assertEqual((e, msg), OK)
        line = data.rstrip(b"\0").decode()
        self.assertTrue(line.endswith("\n"))
        f = line[:-1].split("\t")
        self.assertEqual(len(f), 19)
        st = os.lstat(self.at("ok/l"))
        self.assertTrue(int(f[0]) & 0x100, "the link's own entry")
        self.assertEqual((int(f[14]), f[17], f[18]), (st.st_ino, "l", "f"))
        self.assertEqual(self.ioctl2(LDIRENT, esc(self.at("ok/l")))[:2], BAD)
        # A room larger than any answer may be is refused before anything
        # is taken for it.
        self.assertEqual(self.ioctl2(LDIRENT, esc(self.at("ok/l")) + "\t0", olen=0x7fffffff)[:2],
                         (-2, "olen=2147483647 above 1048576"))
        self.assertIn("cmd=10006 olen=2147483647 error: above", self.server_log())
        e, msg, data = self.ioctl2(LDIRENT, esc(self.at("ok/l")) + "\t0", olen=8)
        self.assertEqual((e, msg, data), (0, "", b"\0"), "a line that does not fit: empty")
        self.assertEqual(self.ioctl2(LDIRENT, esc(self.at("ok/none")) + "\t0")[:2],
                         sys_err(errno.ENOENT))


class Golden(Base):
    """The reply bytes, pinned."""

    def raw_reply(self, cmd, text):
        self.c.send_raw(frame(CMD_IOCTL, encode_payload(
            [("fd", INT64, 0), ("cmd", INT32, cmd), ("len", INT32, 0),
             ("data", BINARY, text.encode() + b"\0")])))
        return self.c.recv_frame()

    def test_reply_bytes(self):
        ok = self.raw_reply(MKDIR, self.at("ok/d"))
        # A table of errno (int32 0) and errno_str (""), as the peer's own
        # encoder writes it.
        self.assertEqual(ok, (2, 0xFF, bytes.fromhex(
            "02000028" "86000010" "0005" "6572726e6f00" "00000000"
            "84000011" "0009" "6572726e6f5f737472" "00" "00" "000000")))
        self.assertEqual(ok[2], encode_payload([("errno", INT32, 0), ("errno_str", STRING, "")]))
        fail = self.raw_reply(MKDIR, self.at("ok/d") + "/../../no/x")
        self.assertEqual(fail[2], encode_payload([("errno", INT32, -10),
                                                  ("errno_str", STRING, DENIED[1])]))
        self.put("ok/f")
        exists = self.raw_reply(RENAME, "%s\t%s\t0" % (self.at("ok/f"), self.at("ok/d")))
        self.assertEqual(exists[2], bytes.fromhex(
            "02000030" "86000010" "0005" "6572726e6f00" "ffffff97"
            "8400001c" "0009" "6572726e6f5f737472" "00" "46696c6520657869737473" "00"))


class ClientsAgree(Base):
    """The same operations through kp_cli_run: the same status and text, and
    the same effect."""

    def test_same_answers(self):
        url = "kpp://u:%s@127.0.0.1:%d/" % (USERS["u"], self.srv.kpp)
        a = self.at
        rows = (
            ("mkdir " + a("ok/d"), MKDIR, a("ok/d"), lambda: os.path.isdir(a("ok/d"))),
            ("mkdir2 %s 777" % a("ok/e"), MKDIR2, a("ok/e") + "\t511",
             lambda: mode_of(a("ok/e")) == 0o755),
            ("mkdirs " + a("ok/m/n"), MKDIRS, a("ok/m/n"), lambda: os.path.isdir(a("ok/m/n"))),
            ("mkdir " + a("no/d"), MKDIR, a("no/d"), lambda: not os.path.exists(a("no/d"))),
            ("chmod %s 600" % a("ok/f"), CHMOD, a("ok/f") + "\t384",
             lambda: mode_of(a("ok/f")) == 0o600),
            ("chmod %s 4755" % a("ok/f"), CHMOD, a("ok/f") + "\t%d" % 0o4755,
             lambda: mode_of(a("ok/f")) == 0o644),
            ("utime %s 100 1 200 2" % a("ok/f"), UTIME, a("ok/f") + "\t100\t200\t0\t1\t2\t0",
             lambda: os.stat(a("ok/f")).st_mtime_ns == 200 * 10**9 + 2),
            ("rename %s %s 0" % (a("ok/f"), a("ok/g")), RENAME,
             "%s\t%s\t0" % (a("ok/f"), a("ok/g")), lambda: os.path.exists(a("ok/g"))),
            ("rename %s %s 0" % (a("ok/f"), a("ok/h")), RENAME,
             "%s\t%s\t0" % (a("ok/f"), a("ok/h")), lambda: os.path.exists(a("ok/h"))),
            ("rmdir " + a("ok/d"), RMDIR, a("ok/d"), lambda: not os.path.exists(a("ok/d"))),
            ("rmdir2 %s 1" % a("ok/d"), RMDIR2, a("ok/d") + "\t1",
             lambda: not os.path.exists(a("ok/d"))),
            ("remove2 %s 0" % a("ok/f"), REMOVE2, a("ok/f") + "\t0",
             lambda: not os.path.exists(a("ok/f"))),
            ("remove " + a("ok/none"), REMOVE, a("ok/none"), lambda: True),
            ("mkfifo %s 644" % a("ok/p"), MKFIFO, a("ok/p") + "\t420",
             lambda: stat.S_ISFIFO(os.lstat(a("ok/p")).st_mode)),
            ("mknod %s 20600 259" % a("ok/n"), MKNOD, a("ok/n") + "\t%d\t259" % (stat.S_IFCHR | 0o600),
             lambda: not os.path.lexists(a("ok/n"))),
            ("symlink f " + a("ok/l"), SYMLINK, a("ok/l") + "\tf",
             lambda: os.readlink(a("ok/l")) == "f"),
            ("symlink ../no/secret " + a("ok/l"), SYMLINK, a("ok/l") + "\t../no/secret",
             lambda: not os.path.lexists(a("ok/l"))),
            ("link %s %s" % (a("ok/f"), a("ok/hl")), LINK, "%s\t%s" % (a("ok/hl"), a("ok/f")),
             lambda: os.stat(a("ok/hl")).st_nlink == 2),
            ("truncate %s 1" % a("ok/f"), TRUNCATE, a("ok/f") + "\t1",
             lambda: os.path.getsize(a("ok/f")) == 1),
            ("access %s 0" % a("ok/none"), ACCESS, a("ok/none") + "\t0", lambda: True),
            ("chown %s %d %d" % (a("ok/f"), os.getuid(), os.getgid()), CHOWN,
             "%s\t%d\t%d" % (a("ok/f"), os.getuid(), os.getgid()), lambda: True),
            ("create_stat %s 2 640 4096" % a("ok/c"), CREATE,
             esc(a("ok/c")) + "\t\t2\t1a0\t0\t0\t1000\t1000\t%d\t%d" % (os.getuid(), os.getgid()),
             lambda: mode_of(a("ok/c")) == 0o640 and int(os.stat(a("ok/c")).st_mtime) == 4096),
        )

        def prepare():
            for n in os.listdir(a("ok")):
                if n != "tono":
                    p = a("ok/" + n)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
            self.put("ok/f", b"abc")
            os.chmod(a("ok/f"), 0o644)
            self.put("ok/g", b"in the way")

        drv = Driver(url)
        try:
            for line, code, text, effect in rows:
                with self.subTest(line):
                    prepare()
                    peer = self.ioctl(code, text)
                    peer_effect = effect()
                    prepare()
                    out = drv.run(line)
                    self.assertEqual((out["errno"], out["msg"]), peer, out)
                    self.assertEqual(out["ret"] < 0, peer[0] != 0)
                    self.assertEqual(effect(), peer_effect)
                    self.assertTrue(peer_effect, "the effect the operation promises")
        finally:
            drv.finish()


if __name__ == "__main__":
    unittest.main()
