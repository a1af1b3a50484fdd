"""The ioctl2 server variables, command runners and file-system queries
through the independent Python peer against kp_test_srv loading a real
configuration, and the same table through the project's client
(kp_cli_run). Answers are checked against python3 os.statvfs, os.readlink,
os.listxattr/getxattr, zlib.crc32, pwd/grp and what the test made.

KP_TEST_SRV names the server program, KP_CLI_RUN the client driver (by
default the one beside the server program); KP_TEST_TMP a scratch folder."""

import errno
import grp
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kpp_client  # noqa: E402
import kpp_payload  # noqa: E402
from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from shared_file import read_whole  # noqa: E402

CLI_RUN = os.environ.get("KP_CLI_RUN") or os.path.join(
    os.path.dirname(os.environ.get("KP_TEST_SRV", "")), "kp_cli_run")

CMD_INIT, CMD_IOCTL2, CMD_OPEN2, CMD_OPENDIR, CMD_READDIR, CMD_CLOSEDIR = 1, 8, 25, 41, 42, 43
VAR, SMART, SHELL = 12, 10100, 10101
STATVFS, READLINK, LLSXATTR, LGETXATTR, LRMXATTR = 10001, 10002, 10003, 10004, 10005
CDIR, REALPATH, UMASK, CRC32, SEEKDIR, TELLDIR = 10007, 10008, 10009, 10010, 10050, 10051

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"  # the server's own user: shell right
ALICE, ALICE_PW = "alice", "alice-pw.7"  # writes, lists devices, no shell
BOB, BOB_PW = "bob", "bob-pw.3"  # reads only
CAROL, CAROL_PW = "carol", "carol-pw.5"  # only data/pub/

UNSUPPORTED = "unsupported commands, please upgrade kpmo to the latest version"
RULE = "Permission denied (blocked by rule)"
CONFIG = "Permission denied (blocked by config)"
XATTR_DENIED = "Permission denied (only user. attributes without the shell right)"
NO_SHELL = "shell_cmd_proc == NULL error"
ROOM = 4096


def err(code):
    """The status and text of a system error as the server reports it."""
    table = {errno.ENOENT: -102, errno.ENOTDIR: -103, errno.EINVAL: -2, errno.ERANGE: -2,
             errno.ENODATA: -304}
    return table[code], os.strerror(code)


def me():
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


class Ioctl2Case(unittest.TestCase):
    extra_conf = ""  # more lines of [kpmo]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ioctl2.", dir=os.environ.get("KP_TEST_TMP") or None)
        self.data = os.path.join(self.tmp, "data")
        self.pub = os.path.join(self.data, "pub")
        os.makedirs(os.path.join(self.pub, "sub"))
        self.file = self.make("a.bin", bytes(range(256)) * 40)
        self.empty = self.make("empty", b"")
        self.link = os.path.join(self.data, "abc.link")
        os.symlink("abc", self.link)
        self.pub_file = os.path.join(self.pub, "p.txt")
        with open(self.pub_file, "wb") as f:
            f.write(b"pub")
        os.setxattr(self.file, "user.colour", b"blue\0green")
        os.setxattr(self.file, "user.n", b"")
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\nlsblk_enable=1\n" % (ALICE, ALICE_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=0\n" % (BOB, BOB_PW))
            f.write("[%s]\npasswd=%s\nwrite_enable=1\npath_allow_rule=%s/\n"
                    % (CAROL, CAROL_PW, self.pub))
        conf = os.path.join(self.tmp, "kpmo.ini")
        with open(conf, "w") as f:
            f.write("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n%s"
                    % (ADMIN, ADMIN_PW, users, self.extra_conf))
        self.srv = frames.Server("--conf", conf, "--ver", "1.8.12.0", *self.server_args())
        self.clients = {}

    def server_args(self):
        return ()

    def tearDown(self):
        for c in self.clients.values():
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)
        shutil.rmtree(self.tmp)

    def make(self, name, content):
        p = os.path.join(self.data, name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    def session(self, user):
        if user not in self.clients:
            c = Client(self.srv.kpp)
            pw = {ADMIN: ADMIN_PW, ALICE: ALICE_PW, BOB: BOB_PW, CAROL: CAROL_PW}[user]
            r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
            self.assertEqual(r["errno"], 0, r)
            self.clients[user] = c
        return self.clients[user]

    def ioctl2(self, user, code, data, room=ROOM, fd=0):
        r = self.session(user).request(CMD_IOCTL2, [("fd", INT64, fd), ("cmd", INT32, code),
                                                    ("data", BINARY, data),
                                                    ("olen", INT32, room)])
        self.assertEqual(sorted(r), ["data", "errno", "errno_str"], "three fields, always")
        return r["errno"], r["errno_str"], r["data"]

    def server_log(self):
        return read_whole(self.srv.log).decode(errors="replace")


def statvfs_numbers(path):
    s = os.statvfs(path)
    return [s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree,
            s.f_favail, s.f_fsid, s.f_flag, s.f_namemax]


class Table(Ioctl2Case):
    """One table of (what, user, kp_cli_run line, code, data, room, answer):
    answer is (errno, errno_str, answer bytes) or a function of the reply
    that fails the test itself. Text answers are written without their NUL:
    the peer's check adds it, the client's driver prints texts without it."""

    def rows(self):
        uid_name, gid_name = me()
        outside = os.path.join(self.tmp, "users.ini")
        text = (lambda t: (0, "", t.encode()))
        return [
            # Server variables.
            ("uid of root", ALICE, "var uid root", VAR, b"uid\troot\0", ROOM, text("0")),
            ("uid of this user", ALICE, "var uid " + uid_name, VAR,
             ("uid\t%s\0" % uid_name).encode(), ROOM, text(str(os.getuid()))),
            ("gid of this group", ALICE, "var gid " + gid_name, VAR,
             ("gid\t%s\0" % gid_name).encode(), ROOM, text(str(os.getgid()))),
            ("unknown user", ALICE, "var uid no_such_user_x", VAR, b"uid\tno_such_user_x\0",
             ROOM, (-78, "uid=[no_such_user_x] not find", b"")),
            ("unknown group", ALICE, "var gid no_such_group_x", VAR, b"gid\tno_such_group_x\0",
             ROOM, (-78, "gid=[no_such_group_x] not find", b"")),
            ("type never found", ALICE, "var type t", VAR, b"type\tt\0", ROOM,
             (-78, "var=[t] not find", b"")),
            ("other name", ALICE, "var shell x", VAR, b"shell\tx\0", ROOM,
             (-37, "var=[shell] unsupported", b"")),
            ("no value", ALICE, None, VAR, b"uid\0", ROOM, (-2, "var=[uid] invalid", b"")),
            # File-system figures.
            ("statvfs", ALICE, "statvfs " + self.data, STATVFS, self.data.encode() + b"\0",
             ROOM, self.check_statvfs(self.data)),
            ("statvfs of the root", ALICE, "statvfs /", STATVFS, b"/\0", ROOM,
             self.check_statvfs("/")),
            ("statvfs of a missing path", ALICE, "statvfs %s/missing" % self.data, STATVFS,
             b"%s/missing\0" % self.data.encode(), ROOM, err(errno.ENOENT) + (b"",)),
            ("statvfs outside the rules", CAROL, "statvfs " + self.data, STATVFS,
             self.data.encode() + b"\0", ROOM, (-10, RULE, b"")),
            # Link targets: cut to the room less one.
            ("readlink", ALICE, "readlink %s 100" % self.link, READLINK,
             self.link.encode() + b"\0", 100, (0, "", os.readlink(self.link).encode())),
            ("readlink cut", ALICE, "readlink %s 3" % self.link, READLINK,
             self.link.encode() + b"\0", 3, (0, "", b"ab")),
            ("readlink of a file", ALICE, "readlink %s 100" % self.file, READLINK,
             self.file.encode() + b"\0", 100, err(errno.EINVAL) + (b"",)),
            ("readlink outside the rules", CAROL, "readlink %s 100" % self.link, READLINK,
             self.link.encode() + b"\0", 100, (-10, RULE, b"")),
            # Extended attributes.
            ("attribute names", ALICE, "listxattr %s 4096" % self.file, LLSXATTR,
             self.file.encode() + b"\0", ROOM, self.check_names(self.file)),
            ("no attributes", ALICE, "listxattr %s 4096" % self.empty, LLSXATTR,
             self.empty.encode() + b"\0", ROOM, (0, "", b"")),
            ("names in too little room", ALICE, "listxattr %s 5" % self.file, LLSXATTR,
             self.file.encode() + b"\0", 5, err(errno.ERANGE) + (b"",)),
            ("attribute value", ALICE, "getxattr %s user.colour 4096" % self.file, LGETXATTR,
             b"%s\tuser.colour\0" % self.file.encode(), ROOM,
             (0, "", os.getxattr(self.file, "user.colour"))),
            ("empty value", ALICE, "getxattr %s user.n 4096" % self.file, LGETXATTR,
             b"%s\tuser.n\0" % self.file.encode(), ROOM, (0, "", b"")),
            ("missing attribute", ALICE, "getxattr %s user.none 4096" % self.file, LGETXATTR,
             b"%s\tuser.none\0" % self.file.encode(), ROOM, err(errno.ENODATA) + (b"",)),
            ("value in too little room", ALICE, "getxattr %s user.colour 3" % self.file,
             LGETXATTR, b"%s\tuser.colour\0" % self.file.encode(), 3,
             err(errno.ERANGE) + (b"",)),
            ("value outside the user space", ALICE, "getxattr %s trusted.x 4096" % self.file,
             LGETXATTR, b"%s\ttrusted.x\0" % self.file.encode(), ROOM,
             (-10, XATTR_DENIED, b"")),
            ("remove by a reader", BOB, "rmxattr %s user.n" % self.file, LRMXATTR,
             b"%s\tuser.n\0" % self.file.encode(), ROOM, (-113, CONFIG, b"")),
            ("remove outside the user space", ALICE, "rmxattr %s security.x" % self.file,
             LRMXATTR, b"%s\tsecurity.x\0" % self.file.encode(), ROOM,
             (-10, XATTR_DENIED, b"")),
            ("remove a missing one", ALICE, "rmxattr %s user.none" % self.file, LRMXATTR,
             b"%s\tuser.none\0" % self.file.encode(), ROOM, err(errno.ENODATA) + (b"",)),
            # Client-kept current directories.
            ("cdir into a folder", ALICE, "cdir %s/ pub" % self.data, CDIR,
             b"%s/\tpub\0" % self.data.encode(), ROOM, text(self.pub + "/")),
            ("cdir to a file's folder", ALICE, "cdir / " + self.pub_file, CDIR,
             b"/\t%s\0" % self.pub_file.encode(), ROOM, text(self.pub + "/")),
            ("cdir up", ALICE, "cdir %s/sub/ .." % self.pub, CDIR,
             b"%s/sub/\t..\0" % self.pub.encode(), ROOM, text(self.pub + "/")),
            ("cdir to the root", ALICE, "cdir %s/ /" % self.data, CDIR,
             b"%s/\t/\0" % self.data.encode(), ROOM, text("/")),
            ("cdir to a missing path", ALICE, "cdir %s/ missing" % self.data, CDIR,
             b"%s/\tmissing\0" % self.data.encode(), ROOM, self.check_failed()),
            ("cdir outside the rules", CAROL, "cdir %s/ .." % self.pub, CDIR,
             b"%s/\t..\0" % self.pub.encode(), ROOM, (-10, RULE, b"")),
            ("cdir to a refused missing path", CAROL, "cdir %s/ nowhere" % self.data, CDIR,
             b"%s/\tnowhere\0" % self.data.encode(), ROOM, (-10, RULE, b"")),
            ("cdir answer in too little room", ALICE, "cdir %s/ pub 8" % self.data, CDIR,
             b"%s/\tpub\0" % self.data.encode(), 8, text("")),
            # Path resolution: text only.
            ("realpath up", ALICE, "realpath /a/b/ ..", REALPATH, b"/a/b/\t..\0", ROOM,
             text("/a/")),
            ("realpath absolute", ALICE, "realpath /a/b/ /x", REALPATH, b"/a/b/\t/x\0", ROOM,
             text("/x")),
            ("realpath here", ALICE, "realpath /a/b/ .", REALPATH, b"/a/b/\t.\0", ROOM,
             text("/a/b/")),
            ("realpath with dots inside", ALICE, "realpath /a/ b/../c/./d", REALPATH,
             b"/a/\tb/../c/./d\0", ROOM, text("/a/c/d")),
            ("realpath outside the rules", CAROL, "realpath %s/ ../x" % self.pub, REALPATH,
             b"%s/\t../x\0" % self.pub.encode(), ROOM, (-10, RULE, b"")),
            ("realpath without a tab", ALICE, None, REALPATH, b"/a/b/\0", ROOM,
             self.check_failed()),
            # CRC-32 of whole files.
            ("crc32", ALICE, "crc32 " + self.file, CRC32, self.file.encode() + b"\0", ROOM,
             text("%x" % zlib.crc32(open(self.file, "rb").read()))),
            ("crc32 of an empty file", ALICE, "crc32 " + self.empty, CRC32,
             self.empty.encode() + b"\0", ROOM, text("0")),
            ("crc32 of a missing file", ALICE, "crc32 %s/missing" % self.data, CRC32,
             b"%s/missing\0" % self.data.encode(), ROOM, err(errno.ENOENT) + (b"",)),
            ("crc32 of an endless device", ALICE, "crc32 /dev/zero", CRC32, b"/dev/zero\0",
             ROOM, err(errno.EINVAL) + (b"",)),
            ("crc32 outside the rules", CAROL, "crc32 " + outside, CRC32,
             outside.encode() + b"\0", ROOM, (-10, RULE, b"")),
            # The mask is the session's own: any user sets it, and gets the
            # one it had (022 at the start).
            ("umask of the session", ALICE, "umask 27", UMASK, b"27\0", ROOM,
             (0, "", b"12")),
            ("umask not hexadecimal", ADMIN, None, UMASK, b"zz\0", ROOM,
             self.check_failed()),
            ("umask above the permission bits", ADMIN, "umask 1000", UMASK, b"1000\0", ROOM,
             self.check_failed()),
            ("umask", ADMIN, "umask 12", UMASK, b"12\0", ROOM, self.check_umask()),
            ("umask answers the mask before", ADMIN, "umask 12", UMASK, b"12\0", ROOM,
             text("12")),
            # The runners.
            ("SMART without the list right", BOB, "smart_scan", SMART, b"--scan\0", ROOM,
             self.check_failed(-10)),
            ("SMART self-test refused", ALICE, "smart_test short /dev/sda", SMART,
             b"-t force -t short /dev/sda\0", ROOM, self.check_failed()),
            ("SMART abort refused", ALICE, "smart_abort /dev/sda", SMART, b"-X /dev/sda\0",
             ROOM, self.check_failed()),
            ("shell line without the shell right", ALICE, "shell help", SHELL, b"help\0", ROOM,
             self.check_shell_refused()),
            # Codes between and beside the served ones.
            ("10102", ALICE, "ioctl2 10102 64", 10102, b"", 64, (-37, UNSUPPORTED, b"")),
            ("10137", ALICE, "ioctl2 10137 64", 10137, b"", 64, (-37, UNSUPPORTED, b"")),
            ("10011 unlisted", ALICE, "ioctl2 10011 64", 10011, b"", 64,
             (-37, UNSUPPORTED, b"")),
        ]

    # Checks of answers that move or that the machine decides.

    def check_statvfs(self, path):
        def check(errno_, text, data, nul):
            self.assertEqual((errno_, text), (0, ""))
            if nul:
                self.assertEqual(data[-1:], b"\0")
                data = data[:-1]
            got = [int(x) for x in data.decode().split("\t")]
            want = statvfs_numbers(path)
            self.assertEqual(len(got), 11)
            stable = (0, 1, 2, 5, 8, 9, 10)
            self.assertEqual([got[i] for i in stable], [want[i] for i in stable])
            # Free counts move with other writers of the volume.
            for i in (3, 4, 6, 7):
                self.assertLess(abs(got[i] - want[i]), max(want[2], want[5]) // 100 + 4096, i)
        return check

    def check_names(self, path):
        def check(errno_, text, data, nul):
            self.assertEqual((errno_, text), (0, ""))
            self.assertEqual(sorted(data.split(b"\0")[:-1]),
                             sorted(n.encode() for n in os.listxattr(path)))
            self.assertEqual(data[-1:], b"\0", "each name ends with its NUL")
        return check

    def check_failed(self, code=None):
        def check(errno_, text, data, nul):
            self.assertLess(errno_, 0)
            self.assertNotEqual(text, "")
            if code is not None:
                self.assertEqual(errno_, code)
        return check

    def check_umask(self):
        old = os.umask(0o22)
        os.umask(old)

        def check(errno_, text, data, nul):
            self.assertEqual((errno_, text), (0, ""))
            # The server started with this process's mask, or a row before
            # set it to 12.
            self.assertIn(data.rstrip(b"\0"), (b"%x" % old, b"12"))
        return check

    def check_shell_refused(self):
        # Without a shell-line procedure every caller learns that first;
        # the peer sees the same text in the answer.
        def check(errno_, text, data, nul):
            self.assertEqual((errno_, text), (-12, NO_SHELL))
            if nul:
                self.assertEqual(data, NO_SHELL.encode() + b"\0")
        return check

    def assert_row(self, row, got, nul):
        what, want = row[0], row[6]
        if callable(want):
            want(*got, nul)
            return
        code, text, answer = want
        if nul and code == 0 and row[3] not in (READLINK, LLSXATTR, LGETXATTR, LRMXATTR):
            answer += b"\0"
        self.assertEqual(got, (code, text, answer), what)

    def test_through_the_peer(self):
        for row in self.rows():
            what, user, _, code, data, room, _ = row
            with self.subTest(what):
                self.assert_row(row, self.ioctl2(user, code, data, room), True)
        self.assertIn("cmd=10102 error: unsupported command", self.server_log())
        self.assertEqual(os.getxattr(self.file, "user.n"), b"", "a refused remove removes nothing")

    def test_through_the_project_client(self):
        drivers = {}
        try:
            for row in self.rows():
                what, user, line, *_ = row
                if line is None:
                    continue  # a text the client's calls never send
                if user not in drivers:
                    pw = {ADMIN: ADMIN_PW, ALICE: ALICE_PW, BOB: BOB_PW, CAROL: CAROL_PW}[user]
                    drivers[user] = Driver("kpp://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpp))
                out = drivers[user].run(line)
                with self.subTest(what, line=line):
                    self.assertEqual(out["cmd"], line.split()[0])
                    answer = bytes.fromhex(out.get("data", ""))
                    self.assertEqual(out["ret"] < 0, out["errno"] != 0, out)
                    self.assert_row(row, (out["errno"], out["msg"], answer), False)
        finally:
            for d in drivers.values():
                d.finish()

    def test_reply_bytes(self):
        # The whole reply payload, byte for byte: field order, types, the
        # counted NUL of a text answer and the empty data of a failure.
        c = self.session(ALICE)
        rows = [
            (VAR, b"uid\troot\0", 16,
             [("errno", INT32, 0), ("errno_str", STRING, ""), ("data", BINARY, b"0\0")]),
            (VAR, b"uid\0", 16,
             [("errno", INT32, -2), ("errno_str", STRING, "var=[uid] invalid"),
              ("data", BINARY, b"")]),
            (10102, b"", 16,
             [("errno", INT32, -37), ("errno_str", STRING, UNSUPPORTED), ("data", BINARY, b"")]),
            (READLINK, self.link.encode() + b"\0", 3,
             [("errno", INT32, 0), ("errno_str", STRING, ""), ("data", BINARY, b"ab")]),
            (SHELL, b"help\0", 64,
             [("errno", INT32, -12), ("errno_str", STRING, NO_SHELL),
              ("data", BINARY, NO_SHELL.encode() + b"\0")]),
            (CDIR, b"/\t%s\0" % self.pub.encode(), 256,
             [("errno", INT32, 0), ("errno_str", STRING, ""),
              ("data", BINARY, self.pub.encode() + b"/\0")]),
        ]
        for code, data, room, fields in rows:
            with self.subTest(code=code, data=data):
                c.send_raw(kpp_client.frame(CMD_IOCTL2, kpp_payload.encode_payload(
                    [("fd", INT64, 0), ("cmd", INT32, code), ("data", BINARY, data),
                     ("olen", INT32, room)])))
                _, _, root = c.recv_frame()
                self.assertEqual(root, kpp_payload.encode_payload(fields))

    def test_configuration_view(self):
        # The read-only lock the project's client derives from the view the
        # peer reads.
        for user, pw in ((ALICE, ALICE_PW), (ADMIN, ADMIN_PW)):
            with self.subTest(user):
                code, text, view = self.ioctl2(user, 10, b"")
                self.assertEqual((code, text), (0, ""))
                lines = view.rstrip(b"\0").decode().split("\n")
                self.assertEqual([ln.split("=")[0] for ln in lines],
                                 ["allow_add_user", "allow_set_readonly"])
                d = Driver("kpp://%s:%s@127.0.0.1:%d/" % (user, pw, self.srv.kpp))
                try:
                    self.assertEqual(bytes.fromhex(d.run("conf")["data"]), view)
                    locked = d.run("readonly_locked")
                    self.assertEqual(bytes.fromhex(locked["data"]).decode(),
                                     "1" if lines[1] == "allow_set_readonly=0" else "0")
                finally:
                    d.finish()

    def test_remove_attribute(self):
        for user in (ADMIN, ALICE):
            with self.subTest(user):
                os.setxattr(self.file, "user.gone", b"x")
                arg = b"%s\tuser.gone\0" % self.file.encode()
                self.assertEqual(self.ioctl2(user, LRMXATTR, arg), (0, "", b""))
                self.assertNotIn("user.gone", os.listxattr(self.file))

    def test_directory_position(self):
        names = sorted(os.listdir(self.data))
        c = self.session(ALICE)
        r = c.request(CMD_OPENDIR, [("path", STRING, self.data), ("pattern", STRING, "")])
        self.assertEqual(r["errno"], 0, r)
        fd = r["fd"]
        self.assertEqual(self.ioctl2(ALICE, TELLDIR, b"", fd=fd), (0, "", b"0\0"))
        self.assertEqual(self.ioctl2(ALICE, SEEKDIR, b"3\0", fd=fd), (0, "", b""))
        self.assertEqual(self.ioctl2(ALICE, TELLDIR, b"", fd=fd), (0, "", b"3\0"))
        self.assertEqual(self.ioctl2(ALICE, SEEKDIR, b"0\0", fd=fd), (0, "", b""))
        r = c.request(CMD_READDIR, [("fd", INT64, fd), ("len", INT32, 0x10000)])
        self.assertEqual(r["errno"], 0, r)
        listed = sorted(line.split("\t")[-2]
                        for line in r["data"].rstrip(b"\0").decode().split("\n") if line)
        self.assertEqual([n for n in listed if n not in (".", "..")], names,
                         "back at the start, the whole folder")
        self.assertNotEqual(self.ioctl2(ALICE, TELLDIR, b"", fd=fd)[2], b"0\0")
        self.assertEqual(c.request(CMD_CLOSEDIR, [("fd", INT64, fd)])["errno"], 0)
        # A file handle is no directory handle.
        r = c.request(CMD_OPEN2, [("path", STRING, self.file), ("flag", INT32, 0),
                                  ("mode", INT32, 0)])
        self.assertEqual(r["errno"], 0, r)
        for code in (SEEKDIR, TELLDIR):
            with self.subTest(code):
                self.assertEqual(self.ioctl2(ALICE, code, b"0\0", fd=r["fd"]),
                                 (-4, "Invalid handle.", b""))

    def test_answers_without_room(self):
        # No room asked: no answer bytes, whatever the operation.
        for code, data in ((STATVFS, b"/\0"), (VAR, b"uid\troot\0"), (CRC32, self.file.encode()),
                           (READLINK, self.link.encode()), (LLSXATTR, self.file.encode())):
            with self.subTest(code):
                self.assertEqual(self.ioctl2(ALICE, code, data, room=0)[2], b"")

    def test_texts_too_long_for_the_room_become_empty(self):
        for code, data in ((STATVFS, b"/\0"), (VAR, b"uid\troot\0"),
                           (CRC32, self.file.encode() + b"\0"),
                           (REALPATH, b"/a/b/\tcdefgh\0")):
            with self.subTest(code):
                self.assertEqual(self.ioctl2(ALICE, code, data, room=1), (0, "", b"\0"))


class TraceLines(Ioctl2Case):
    """A missing attribute is routine: its trace line is an error only when
    file accesses are traced. Other failures are errors either way."""

    def run_queries(self):
        self.assertEqual(self.ioctl2(ALICE, LGETXATTR, b"%s\tuser.none\0" % self.file.encode())[0],
                         -304)
        self.assertEqual(self.ioctl2(ALICE, STATVFS, b"/nonexistent.kp\0")[0], -102)
        log = self.server_log()
        self.assertIn("path=[/nonexistent.kp] time=[", log)
        return log

    def test_levels(self):
        log = self.run_queries()
        self.assertIn("path=[/nonexistent.kp] time=[N/A] eno=-102", log)
        self.assertNotIn("attr=[user.none]", log)


class TracedLines(TraceLines):
    extra_conf = "trace_file_access_enable=1\n"

    def test_levels(self):
        log = self.run_queries()
        self.assertIn("[%s] attr=[user.none] time=[" % self.file, log)
        self.assertIn("eno=-304 [%s]" % os.strerror(errno.ENODATA), log)
        self.assertNotIn("time=[N/A]", log, "the clock is read when tracing")


class HostilePaths(Ioctl2Case):
    """carol may use only data/pub/: every way out of it through these
    queries is refused, and what lies inside stays reachable."""

    def test_escapes_are_refused(self):
        pub, data = self.pub, self.data
        os.symlink("../a.bin", os.path.join(pub, "out"))
        os.symlink("..", os.path.join(pub, "outdir"))
        os.symlink("p.txt", os.path.join(pub, "in"))
        escapes = [
            (STATVFS, pub + "/../a.bin"), (STATVFS, pub + "/outdir"),
            (STATVFS, pub + "/outdir/a.bin"), (STATVFS, pub + "//..//a.bin"),
            (STATVFS, "a.bin"), (STATVFS, data + "/pub/../../users.ini"),
            (CRC32, pub + "/out"), (CRC32, pub + "/outdir/a.bin"), (CRC32, pub + "/../a.bin"),
            (READLINK, pub + "/outdir/abc.link"), (READLINK, pub + "/../abc.link"),
            (LLSXATTR, pub + "/outdir/a.bin"), (LLSXATTR, pub + "/../a.bin"),
            (LGETXATTR, pub + "/outdir/a.bin\tuser.colour"),
            (LGETXATTR, pub + "/../a.bin\tuser.colour"),
            (LRMXATTR, pub + "/outdir/a.bin\tuser.n"), (LRMXATTR, pub + "/../a.bin\tuser.n"),
            (CDIR, pub + "/\toutdir"), (CDIR, pub + "/\t../.."), (CDIR, "/\t" + data),
            (CDIR, pub + "/\t" + pub + "/out"),
            (REALPATH, pub + "/\t../a.bin"), (REALPATH, pub + "/\toutdir"),
            (REALPATH, "/\tetc"),
        ]
        for code, arg in escapes:
            with self.subTest(code=code, arg=arg):
                self.assertEqual(self.ioctl2(CAROL, code, arg.encode() + b"\0"),
                                 (-10, RULE, b""))
        self.assertEqual(os.getxattr(self.file, "user.n"), b"", "nothing removed outside")
        # The link itself lies inside: its text is data, its attributes its own.
        inside = [
            (READLINK, pub + "/out", b"../a.bin"),
            (LLSXATTR, pub + "/out", b""),
            (CRC32, pub + "/in", b"%x\0" % zlib.crc32(b"pub")),
            (CDIR, pub + "/\tsub", (pub + "/sub/\0").encode()),
            (REALPATH, pub + "/sub/\t..", (pub + "/\0").encode()),
        ]
        for code, arg, answer in inside:
            with self.subTest(code=code, arg=arg):
                self.assertEqual(self.ioctl2(CAROL, code, arg.encode() + b"\0"), (0, "", answer))


class SmartTool(Ioctl2Case):
    """The SMART runner with a stand-in tool found through PATH: it prints
    the words it got, so the test sees what the server ran."""

    def setUp(self):
        self.tool_dir = tempfile.mkdtemp(prefix="smart.", dir=os.environ.get("KP_TEST_TMP") or None)
        tool = os.path.join(self.tool_dir, "smartctl")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho \"args: $*\"\n")
        os.chmod(tool, 0o755)
        old = os.environ["PATH"]
        os.environ["PATH"] = self.tool_dir + ":" + old
        try:
            super().setUp()
        finally:
            os.environ["PATH"] = old

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.tool_dir)

    def test_runs_only_what_reads(self):
        rows = [
            ("scan", ALICE, "smart_scan", b"--scan\0", (0, "", b"args: --scan\n")),
            ("a device", ALICE, None, b"-a /dev/null\0", (0, "", b"args: -a /dev/null\n")),
            ("no shell between the words", ALICE, None, b"-a /dev/null; rm -rf /tmp/x\0", None),
            ("an option that writes", ALICE, "smart_info /dev/null",
             b"--smart=on -j -a /dev/null\0", None),
            ("no list right", BOB, "smart_scan", b"--scan\0", None),
            ("a device outside the rules", CAROL, "smart_abort /dev/null", b"-X /dev/null\0",
             None),
        ]
        drivers = {}
        try:
            for what, user, line, data, want in rows:
                with self.subTest(what):
                    got = self.ioctl2(user, SMART, data)
                    if want is None:
                        self.assertLess(got[0], 0)
                        self.assertEqual(got[2], b"")
                    else:
                        self.assertEqual(got, want[:2] + (want[2] + b"\0",))
                    if line is None:
                        continue
                    if user not in drivers:
                        pw = {ALICE: ALICE_PW, BOB: BOB_PW, CAROL: CAROL_PW}[user]
                        drivers[user] = Driver("kpp://%s:%s@127.0.0.1:%d/"
                                               % (user, pw, self.srv.kpp))
                    out = drivers[user].run(line)
                    answer = bytes.fromhex(out["data"])
                    self.assertEqual((out["errno"], out["msg"], answer),
                                     (got[0], got[1], got[2].rstrip(b"\0")))
        finally:
            for d in drivers.values():
                d.finish()


class ShellLine(Ioctl2Case):
    def server_args(self):
        return ("--echo-shell", "1")

    def test_shell_line(self):
        rows = [
            ("runs for the admin", ADMIN, b"echo hi\0", ROOM, (0, "", b"echo hi\0")),
            ("a positive status is success", ADMIN, b"ret=3\0", ROOM,
             (0, "Success.", b"ret=3\0")),
            ("a negative status fails", ADMIN, b"ret=-2\0", ROOM,
             (-2, "Invalid parameter.", b"ret=-2\0")),
            ("no room for the output", ADMIN, b"ret=5 long output\0", 4,
             (0, "Success.", b"\0")),
            ("refused without the shell right", ALICE, b"echo hi\0", ROOM,
             (-10, CONFIG, b"\0")),
        ]
        for what, user, line, room, want in rows:
            with self.subTest(what):
                got = self.ioctl2(user, SHELL, line, room)
                if what == "a negative status fails":
                    self.assertEqual((got[0], got[2]), (want[0], want[2]))
                    self.assertNotEqual(got[1], "")
                else:
                    self.assertEqual(got, want)

    def test_success_after_a_failure_is_clear(self):
        self.assertEqual(self.ioctl2(ADMIN, VAR, b"uid\0")[0], -2)
        self.assertEqual(self.ioctl2(ADMIN, SHELL, b"ret=7\0"), (0, "Success.", b"ret=7\0"))


class Driver:
    """kp_cli_run on one connection, fed one line at a time."""

    def __init__(self, url):
        self.log = tempfile.TemporaryFile(dir=os.environ.get("KP_TEST_TMP") or None)
        self.proc = subprocess.Popen([CLI_RUN, url], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)

    def run(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            self.log.seek(0)
            raise AssertionError("kp_cli_run ended at [%s]: %s"
                                 % (line, self.log.read().decode(errors="replace")[-4000:]))
        return json.loads(out)

    def finish(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.log.close()


if __name__ == "__main__":
    unittest.main()
