"""The server's own secrets through the independent Python peer against
kp_test_srv loading a real configuration: its configuration file, the users
file, the TLS key, the login audit file (by their names, a hard link, a
symbolic link and another spelling) and its own process under /proc are
refused to users without the shell right on every route that reads a file
(open, open2, wopen, block-device opens, path hashing, rsync signatures,
multi-file reads), whatever their rules allow, while a user with the shell
right still reaches them. Refused writes change nothing, listings show the
names without content hashes, and the start warns of each user that no
allow rule bounds and of each that reaches the configuration's folder.

While the server runs: a file written anew at its name (sed -i) is a secret
at once, by a bind mount, a hard link or a listing with MD5; a procfs mounted
after the start (or a part of one) shows nothing of the server, in its own
pid namespace or another; no folder on the way to a secret is renamed or
removed by any route, a bind mount of "/" included (in a scratch root of the
test's own); nothing is made at the name of a secrets' folder the admin
removed, by any route, and the folder made again is watched again; a secret
removed leaves its inode numbers free, and a refused create makes nothing;
the server's own copy while it saves is a secret; and a stat request costs
a few system calls more for the check, however many old versions are held.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import collections
import ctypes
import glob
import hashlib
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kpmo"))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import kpp_requests as req  # noqa: E402
from rdir_peer import Conn, esc, parse_tree  # noqa: E402
from scratch_root import ScratchRoot  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from waiting import wait_until  # noqa: E402

CMD_INIT, CMD_IOCTL2 = 1, 8
PF_RO, PF_RW, PF_TRUNC, PF_BDEV = 0x1, 0x4, 0x20, 0x8000
OF_RDONLY, OF_WRONLY, OF_TRUNC = 0x0, 0x1, 0x10
GENERIC_READ, GENERIC_WRITE, OPEN_EXISTING, TRUNCATE_EXISTING = 0x80000000, 0x40000000, 3, 5
CRC32 = 10010
RSYNC_INIT, SIG_OPEN, SIG_CLOSE, PATCH_OPEN = 10150, 10152, 10153, 10159
MFILE_OPEN, MFILE_RET, MFILE_READ, MFILE_WRITE = 10130, 10132, 10133, 10135
MFILE_REMOVE, MFILE_SYNC = 10136, 10140
RMDIR, REMOVE, RENAME, LINK, TRUNCATE = 10014, 10015, 10016, 10023, 10035
RMDIR2, REMOVE2 = 10036, 10037
TOUCH, MKDIR, MKDIR2, MKNOD, MKFIFO, SYMLINK = 10012, 10013, 10020, 10021, 10022, 10024
MKDIRS = 10042
MFILE_MKDIRS = 10134
CMD_STAT = 6
PF_CREAT = 0x8
CONF_SET = 11
PR_SET_CHILD_SUBREAPER = 36
OF_CREAT = 0x4
RDIR_OPEN_TREE, RDIR_HASH = 0x200, 0x10
DENIED = -10
REFUSAL = "Permission denied (the server's own %s: shell_enable=1 only)"

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
USERS = {
    "bob": ("bob-pw.3", ""),  # reads, no rules
    "wes": ("wes-pw.5", "write_enable=1\n"),  # writes, no rules
    "ali": ("ali-pw.8", None),  # an allow rule that covers every secret
    "ann": ("ann-pw.2", "shell_enable=1\n"),  # the admin's right
    "pia": ("pia-pw.6", "path_allow_rule=%(t)s/pub/\n"),  # reaches pub alone
    "dee": ("dee-pw.9", "path_deny_rule=%(t)s/\n"),  # denied the folder
}


def mfile_records(data):
    """(status, bytes) of each record of multi-file read results."""
    out = []
    while len(data) >= 4:
        word = struct.unpack(">I", data[:4])[0]
        n = word & 0x3FFFFFFF
        body, data = data[4:4 + n], data[4 + n:]
        failed = word & 0xC0000000
        out.append((struct.unpack(">i", body)[0] if failed else 0, b"" if failed else body))
    return out


def tree_state(top):
    """Every entry below top with what a change would alter."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            body = b""
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    body = f.read()
            out[p] = (st.st_ino, st.st_nlink, st.st_mode, st.st_size, st.st_mtime_ns, body)
    return out


class Secrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.realpath(
            tempfile.mkdtemp(prefix="secrets.", dir=os.environ.get("KP_TEST_TMP") or None))
        os.chmod(cls.tmp, 0o755)
        t = cls.tmp
        cls.pub = os.path.join(t, "pub")
        os.mkdir(cls.pub)
        cls.plain = cls.write("pub/plain.txt", b"nothing secret here\n")
        cls.key = cls.write("srv.key", b"-----BEGIN PRIVATE KEY-----\nKEYSECRET\n")
        cls.users = os.path.join(t, "users.ini")
        lines = []
        for name, (pw, extra) in USERS.items():
            if extra is None:
                extra = "path_allow_rule=%(t)s/,/proc/\n"
            lines.append("[%s]\npasswd=%s\n%s" % (name, pw, extra % {"t": t}))
        cls.write("users.ini", "".join(lines).encode())
        cls.conf = os.path.join(t, "kpmo.ini")
        cls.audit = os.path.join(t, "login.log")
        cls.write("kpmo.ini", ("[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpps_key_file=%s\n"
                               "[login]\nlogin_file=%s\n" % (ADMIN, ADMIN_PW, cls.users, cls.key,
                                                             cls.audit)).encode())
        cls.hard = os.path.join(cls.pub, "users-copy.txt")
        os.link(cls.users, cls.hard)
        cls.soft = os.path.join(cls.pub, "conf-link.txt")
        os.symlink(cls.conf, cls.soft)
        # kpps serves: the key is one of the secrets.
        cls.srv = frames.Server("--conf", cls.conf, "--kpps", "0")
        pid = cls.srv.proc.pid
        tid = next(n for n in sorted(os.listdir("/proc/%d/task" % pid)) if n != str(pid))
        files = [
            ("configuration file", cls.conf, "configuration file"),
            ("users file", cls.users, "users file"),
            ("key file", cls.key, "TLS key file"),
            ("login audit file", cls.audit, "login audit file"),
            ("hard link to the users file", cls.hard, "users file"),
            ("symbolic link to the configuration", cls.soft, "configuration file"),
            ("another spelling", cls.pub + "/..//kpmo.ini", "configuration file"),
        ]
        proc = "process under /proc"
        procs = [
            ("/proc/self/environ", "/proc/self/environ", proc),
            ("/proc/self/maps", "/proc/self/maps", proc),
            ("/proc/<pid>/mem", "/proc/%d/mem" % pid, proc),
            ("/proc/thread-self/environ", "/proc/thread-self/environ", proc),
            ("/proc/<pid>/task/<tid>/environ", "/proc/%d/task/%s/environ" % (pid, tid), proc),
            ("/proc/<tid>/environ", "/proc/%s/environ" % tid, proc),
        ]
        cls.files, cls.names = files, files + procs

    @classmethod
    def tearDownClass(cls):
        stopped = cls.srv.stop()
        shutil.rmtree(cls.tmp)
        assert stopped == 0, "the server stops cleanly: " + cls.srv.tail

    @classmethod
    def write(cls, rel, data):
        p = os.path.join(cls.tmp, rel)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def login(self, user):
        c = Client(self.srv.kpp, timeout=60.0)
        self.addCleanup(c.close)
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, USERS[user][0])])
        self.assertEqual(r["errno"], 0, r)
        return c

    def log(self):
        self.srv.log.seek(0)
        return self.srv.log.read().decode(errors="replace")

    def ioctl2(self, c, code, data, olen=4096):
        return c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, code),
                                      ("data", BINARY, data), ("olen", INT32, olen)])

    # The routes that read a named file: each answers (errno, errno_str, the
    # bytes it read or None) and leaves nothing open.
    def by_handle(self, c, r):
        if r["errno"] != 0:
            return r["errno"], r["errno_str"], None
        got = req.read(c, r["fd"], 1 << 16)
        self.assertEqual(req.close(c, r["fd"])["errno"], 0)
        return 0, "", got.get("data") if got["errno"] == 0 else None

    def via_open(self, c, path):
        return self.by_handle(c, req.open_(c, path, PF_RO))

    def via_open2(self, c, path):
        return self.by_handle(c, req.open2(c, path, OF_RDONLY))

    def via_wopen(self, c, path):
        return self.by_handle(c, req.wopen(c, path, GENERIC_READ, OPEN_EXISTING))

    def via_bdev(self, c, path):
        return self.by_handle(c, req.open_(c, path, PF_RO | PF_BDEV))

    def via_crc(self, c, path):
        r = self.ioctl2(c, CRC32, path.encode() + b"\0")
        return r["errno"], r["errno_str"], r["data"]

    def via_rsync(self, c, path):
        self.assertEqual(self.ioctl2(c, RSYNC_INIT, b"32\t65536\0")["errno"], 0)
        r = self.ioctl2(c, SIG_OPEN, b"%s\t2048\0" % path.encode())
        if r["errno"] == 0:
            self.ioctl2(c, SIG_CLOSE, b"")
        return r["errno"], r["errno_str"], None

    def via_mfile(self, c, path):
        conn = Conn.__new__(Conn)
        conn.c = c
        self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t5000")["errno"], 0)
        folder, name = os.path.split(path)
        r = conn.mfile_list(MFILE_READ, folder.encode(), esc(name.encode()) + b"\t8192")
        if r["errno"] != 0:  # the folder itself may be refused
            return r["errno"], r["errno_str"], None
        data = conn.results(4)
        whole = 4 + (struct.unpack(">I", data[:4])[0] & 0x3FFFFFFF)
        if len(data) < whole:
            data += conn.results(whole - len(data))
        (status, body), = mfile_records(data)
        return status, None, body if status == 0 else None

    ROUTES = ("via_open", "via_open2", "via_wopen", "via_bdev", "via_crc", "via_rsync",
              "via_mfile")

    def test_every_route_refuses_them_without_the_shell_right(self):
        files = {p for _, p, _ in self.files}
        for user in ("bob", "ali", "ann"):
            c = self.login(user)
            for route in self.ROUTES:
                for label, path, what in self.names:
                    with self.subTest(user=user, route=route, name=label):
                        errno, text, data = getattr(self, route)(c, path)
                        if user != "ann":
                            self.assertEqual(errno, DENIED)
                            if text is not None:
                                self.assertEqual(text, REFUSAL % what)
                            continue
                        # The admin's job: the shell right reaches them.
                        self.assertNotEqual(text, REFUSAL % what)
                        if path in files and route != "via_rsync":
                            self.assertEqual(errno, 0, text)
                            with open(path, "rb") as f:
                                want = f.read()
                            if route == "via_crc":
                                want = b"%x\0" % zlib.crc32(want)
                            self.assertEqual(data, want)
                # What is no secret stays reachable on the same route.
                with self.subTest(user=user, route=route, name="a plain file"):
                    self.assertEqual(getattr(self, route)(c, self.plain)[0], 0)
                with self.subTest(user=user, route=route, name="another process under /proc"):
                    self.assertEqual(getattr(self, route)(c, "/proc/%d/cmdline" % os.getpid())[0],
                                     0)
        self.assertIn("user [bob] refused [%s]: the server's own users file" % self.users,
                      self.log())

    def state(self):
        return tree_state(self.tmp)

    def test_refused_writes_change_nothing(self):
        c = self.login("wes")
        other = self.write("pub/mine.ini", b"[ann]\npasswd=x\nshell_enable=1\n")
        self.addCleanup(os.remove, other)
        items = lambda name: b"%s\t%s\t2\t1a4\t80\t0\t5f5e1000\t5f5e1000\t0\t0\t" % (  # noqa: E731
            esc(name.encode()), b"eA==")
        # A symbolic link's own removal or rename touches the link alone.
        for label, path, what in [f for f in self.files if f[1] != self.soft]:
            folder, name = os.path.split(path)
            cases = [
                ("open truncating", lambda: req.open_(c, path, PF_RW | PF_TRUNC)),
                ("open2 truncating", lambda: req.open2(c, path, OF_WRONLY | OF_TRUNC)),
                ("wopen truncating", lambda: req.wopen(c, path, GENERIC_WRITE, TRUNCATE_EXISTING)),
                ("block-device open for writing", lambda: req.open_(c, path, PF_RW | PF_BDEV)),
                ("truncate", lambda: req.ioctl(c, TRUNCATE, "%s\t0" % path)),
                ("remove", lambda: req.ioctl(c, REMOVE, path)),
                ("rename away", lambda: req.ioctl(c, RENAME, "%s\t%s.old\t0" % (path, path))),
                ("rename over it", lambda: req.ioctl(c, RENAME, "%s\t%s\t1" % (other, path))),
                ("hard link of it", lambda: req.ioctl(c, LINK, "%s/twin\t%s" % (self.pub, path))),
                ("rsync patch", lambda: (self.ioctl2(c, RSYNC_INIT, b"32\t65536\0"),
                                         self.ioctl2(c, PATCH_OPEN, path.encode() + b"\0"))[1]),
            ]
            for what_case, send in cases:
                with self.subTest(name=label, case=what_case):
                    before = self.state()
                    r = send()
                    if r["errno"] == 0 and "fd" in r:
                        req.close(c, r["fd"])
                    self.assertEqual((r["errno"], r["errno_str"]), (DENIED, REFUSAL % what))
                    self.assertEqual(self.state(), before, "a refused request changed a file")
            with self.subTest(name=label, case="multi-file write"):
                before = self.state()
                conn = Conn.__new__(Conn)
                conn.c = c
                self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t5000")["errno"], 0)
                self.assertEqual(conn.mfile_list(MFILE_WRITE, folder.encode(), items(name))["errno"],
                                 0)
                self.assertEqual(conn.results(5), b"1\t%d\n" % DENIED)
                self.assertEqual(self.state(), before, "a refused request changed a file")

    def test_listings_show_the_names_without_their_content(self):
        for user, hashed in (("bob", False), ("ann", True)):
            conn = Conn(self.srv.kpp, user, USERS[user][0])
            self.addCleanup(conn.close)
            with self.subTest(user=user):
                r = conn.rdir_open(self.tmp.encode(), RDIR_OPEN_TREE | RDIR_HASH, algo=b"md5")
                self.assertEqual(r["errno"], 0, r)
                hashes, folder = {}, None
                for k, v in parse_tree(conn.tree()):
                    if k == "O":
                        folder = v
                    elif k == "F":
                        hashes[os.path.join(self.tmp.encode() + folder, v[0])] = v[16]
                for _, path, _ in self.files[:5]:
                    self.assertIn(path.encode(), hashes, "the name is listed")
                    self.assertEqual(hashes[path.encode()] != b"", hashed, path)
                self.assertNotEqual(hashes[self.plain.encode()], b"")

    def test_the_start_warns_of_users_no_allow_rule_bounds(self):
        log = self.log()
        for user in ("bob", "wes"):
            self.assertEqual(log.count("user [%s] has no path_allow_rule: it reaches every file "
                                       "and disk of this machine" % user), 1, log[-3000:])
        for user in ("ali", "ann", "pia", ADMIN):
            self.assertNotIn("user [%s] has no path_allow_rule" % user, log)

    def test_the_start_warns_of_users_who_reach_the_configurations_folder(self):
        # Such a user is refused every file of that folder.
        log = self.log()
        for user in ("bob", "wes", "ali"):
            self.assertEqual(log.count(
                "user [%s] reaches [%s], the folder of the configuration file: it is refused "
                "every file there (a folder that holds the server's own secrets shows such a user "
                "its names and subfolders alone); keep the configuration in a folder of its own\n"
                % (user, self.tmp)), 1, log[-3000:])
        for user in ("ann", "pia", "dee", ADMIN):
            self.assertNotIn("user [%s] reaches" % user, log)


class Wrapped(frames.Server):
    """kp_test_srv run as the child of another program (strace, unshare)."""

    def __init__(self, wrapper, *args, env=None):
        # The leak checker cannot work under ptrace, and says so with exit
        # code 1.
        env = dict(os.environ, **(env or {}))
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        super().__init__(*args, wrapper=wrapper, env=env)
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            self.pid = int(f.read().split()[0])

    def stop(self):
        """The server's exit code: the wrapper's, or, once the wrapper has
        let go of it, its own (the test is then its reaper)."""
        os.kill(self.pid, signal.SIGTERM)
        if self.proc.poll() is None:
            rc = self.proc.wait(timeout=frames.WAIT)
        else:
            rc = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        self.proc.stdout.close()
        self.log.seek(0)
        self.tail = self.log.read().decode(errors="replace")[-4000:]
        self.log.close()
        return rc


def thread_of(pid):
    """A thread of pid other than its first."""
    return next(n for n in sorted(os.listdir("/proc/%d/task" % pid)) if n != str(pid))


class Serving(unittest.TestCase):
    """What the cases of a server of their own share: a folder of the
    test's own with conf/ for the secrets and pub/ for what users share,
    the server's start and stop, and the requests they make."""

    USERS = {
        "bob": ("bob-pw.3", ""),  # reads, no rules
        "wes": ("wes-pw.5", "write_enable=1\n"),  # writes, no rules
        "wal": ("wal-pw.7", "write_enable=1\npath_allow_rule=%(top)s/\n"),  # writes below top
        "ann": ("ann-pw.2", "write_enable=1\nshell_enable=1\n"),  # the admin's right
    }

    def setUp(self):
        self.top = os.path.realpath(
            tempfile.mkdtemp(prefix="live.", dir=os.environ.get("KP_TEST_TMP") or None))
        self.addCleanup(shutil.rmtree, self.top, True)
        os.chmod(self.top, 0o755)
        self.lay_out(self.top)
        self.srv = None

    def lay_out(self, base):
        """The secrets in base/conf, what users share in base/pub."""
        self.conf_dir = os.path.join(base, "conf")
        self.pub = os.path.join(base, "pub")
        for d in (self.conf_dir, self.pub):
            os.mkdir(d)
        self.plain = self.write(os.path.join(self.pub, "plain.txt"), "nothing secret\n")
        self.key = self.write(os.path.join(self.conf_dir, "srv.key"), "KEYSECRET\n")
        self.users = self.write(os.path.join(self.conf_dir, "users.ini"), "".join(
            "[%s]\npasswd=%s\n%s" % (n, pw, extra % {"top": self.top})
            for n, (pw, extra) in self.USERS.items()))
        self.conf = self.write(os.path.join(self.conf_dir, "kpmo.ini"), (
            "[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpps_key_file=%s\n"
            % (ADMIN, ADMIN_PW, self.users, self.key)))

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def start(self, wrapper=(), env=None):
        if wrapper:
            self.srv = Wrapped(wrapper, "--conf", self.conf, env=env)
        else:
            self.srv = frames.Server("--conf", self.conf)
            self.srv.pid = self.srv.proc.pid
        self.addCleanup(self.stop)

    def stop(self):
        stopped = self.srv.stop()
        self.assertEqual(stopped, 0, "the server stops cleanly: " + self.srv.tail)

    def adopt_orphans(self):
        """The test reaps what its children leave behind."""
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def mount(self, *args):
        """mount with args, undone at the end; the test is skipped where
        mounts are not permitted."""
        r = subprocess.run(["mount", *args], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("mount %s: %s" % (" ".join(args), r.stderr.strip()))
        self.addCleanup(subprocess.run, ["umount", args[-1]], check=True)
        return args[-1]

    def bind_top_outside(self):
        """Another spelling of the test's folder: a bind mount of it in a
        folder outside it, undone at the end."""
        outside = os.path.realpath(
            tempfile.mkdtemp(prefix="bound.", dir=os.environ.get("KP_TEST_TMP") or None))
        self.addCleanup(os.rmdir, outside)
        return self.mount("--bind", self.top, outside)

    def folder(self, name):
        path = os.path.join(self.pub, name)
        os.mkdir(path)
        return path

    def login(self, user):
        c = Client(self.srv.kpp, timeout=60.0)
        self.addCleanup(c.close)
        pw = self.USERS[user][0] if user in self.USERS else ADMIN_PW
        r = c.request(CMD_INIT, [("user", STRING, user), ("passwd", STRING, pw)])
        self.assertEqual(r["errno"], 0, r)
        return c

    def open2(self, c, path, flag=OF_RDONLY):
        """(errno, errno_str) of open2; what it opened is closed."""
        r = req.open2(c, path, flag)
        if r["errno"] == 0:
            req.close(c, r["fd"])
        return r["errno"], r["errno_str"]

    def hashes(self, user, root):
        """path: content hash of each file a tree listing with MD5 shows."""
        conn = Conn(self.srv.kpp, user, self.USERS[user][0])
        self.addCleanup(conn.close)
        r = conn.rdir_open(root.encode(), RDIR_OPEN_TREE | RDIR_HASH, algo=b"md5")
        self.assertEqual(r["errno"], 0, r)
        out, folder = {}, None
        for k, v in parse_tree(conn.tree()):
            if k == "O":
                folder = v
            elif k == "F":
                out[os.path.join(root.encode() + folder, v[0]).decode()] = v[16]
        return out

    def state(self):
        return tree_state(self.top)


class WhileServing(Serving):
    """Changes around the secrets while the server runs: an edit that writes
    a file anew, a procfs mounted after the start, a rename or removal of
    their folder, their removal, and the server's own save of its
    configuration. Each test has a server and a folder of its own:
    conf/ holds the secrets, pub/ what users share."""

    def test_an_edit_leaves_the_new_file_as_secret_as_the_old(self):
        self.start()
        before = os.path.join(self.pub, "users-before.txt")
        os.link(self.users, before)  # the old file: the old passwords
        old = os.stat(self.users).st_ino
        subprocess.run(["sed", "-i", "s/^passwd=bob-pw.3$/passwd=bob-pw.4/", self.users],
                       check=True)
        self.assertNotEqual(os.stat(self.users).st_ino, old, "sed -i writes a new file")
        bound = self.mount("--bind", self.conf_dir, self.folder("bound"))
        after = os.path.join(self.pub, "users-after.txt")
        os.link(self.users, after)
        users = "users file"
        names = [
            ("its own name", self.users),
            ("a bind mount of its folder", os.path.join(bound, "users.ini")),
            ("a hard link made after the edit", after),
            ("a hard link to the file before the edit", before),
        ]
        c = self.login("bob")
        for label, path in names:
            with self.subTest(name=label):
                self.assertEqual(self.open2(c, path), (DENIED, REFUSAL % users))
                crc = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, CRC32),
                                             ("data", BINARY, path.encode() + b"\0"),
                                             ("olen", INT32, 64)])
                self.assertEqual((crc["errno"], crc["errno_str"]), (DENIED, REFUSAL % users))
        self.assertEqual(self.open2(c, self.plain), (0, ""))
        hashes = self.hashes("bob", self.top)
        for label, path in names:
            with self.subTest(listing=label):
                self.assertEqual(hashes[path], b"", "listed without its content hash")
        self.assertNotEqual(hashes[self.plain], b"")

    def test_a_procfs_mounted_after_the_start_shows_nothing_of_the_server(self):
        self.start()
        pid, tid = self.srv.pid, thread_of(self.srv.pid)
        fresh = self.mount("-t", "proc", "proc", self.folder("proc"))
        one = self.mount("--bind", "/proc/%d" % pid, self.folder("one"))
        tasks = self.mount("--bind", "/proc/%d/task" % pid, self.folder("tasks"))
        fdinfo = self.mount("--bind", "/proc/%d/fdinfo" % pid, self.folder("fdinfo"))
        own = [
            "%s/%d/environ" % (fresh, pid),
            "%s/%d/maps" % (fresh, pid),
            "%s/%d/mem" % (fresh, pid),
            "%s/self/environ" % fresh,
            "%s/thread-self/environ" % fresh,
            "%s/%s/environ" % (fresh, tid),
            "%s/%d/task/%s/environ" % (fresh, pid, tid),
            "%s/environ" % one,
            "%s/%s/environ" % (tasks, tid),
            "%s/0" % fdinfo,
        ]
        c = self.login("bob")
        for path in own:
            with self.subTest(path=path):
                self.assertEqual(self.open2(c, path), (DENIED, REFUSAL % "process under /proc"))
        for path in ("%s/cpuinfo" % fresh, "%s/%d/cmdline" % (fresh, os.getpid())):
            with self.subTest(path=path):
                self.assertEqual(self.open2(c, path), (0, ""))

    @unittest.skipUnless(shutil.which("unshare"), "unshare is not installed")
    def test_a_server_in_a_pid_namespace_knows_itself_by_other_numbers(self):
        # In a pid namespace of its own the server is process 1; /proc shows
        # it by the number of the namespace above, and its own 1 is another
        # process there.
        self.start(["unshare", "--pid", "--fork"])
        c = self.login("bob")
        for path in ("/proc/%d/environ" % self.srv.pid, "/proc/self/maps",
                     "/proc/%s/environ" % thread_of(self.srv.pid)):
            with self.subTest(path=path):
                self.assertEqual(self.open2(c, path), (DENIED, REFUSAL % "process under /proc"))
        self.assertEqual(self.open2(c, "/proc/1/cmdline"), (0, ""))

    def test_no_user_without_the_shell_right_moves_a_folder_above_a_secret(self):
        self.start()
        bound = self.bind_top_outside()
        empty = self.folder("empty")
        parent, base = os.path.split(self.top)
        mine = self.folder("mine")
        self.write(os.path.join(self.conf_dir, "notes.txt"), "no secret\n")
        conf, what = self.conf_dir, "folder above its configuration file"

        def mfile(c, code, folder, item):
            conn = Conn.__new__(Conn)
            conn.c = c
            self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t5000")["errno"], 0)
            r = conn.mfile_list(code, folder.encode(), item)
            if r["errno"] != 0:  # the folder itself may be refused
                return r["errno"], None
            return int(conn.results(2).split(b"\t")[0]), None

        def ioctl(c, code, text):
            r = req.ioctl(c, code, text)
            return r["errno"], r["errno_str"]

        cases = [
            ("rename", RENAME, "%s\t%s/elsewhere\t0" % (conf, self.top)),
            ("rename replacing", RENAME, "%s\t%s/elsewhere\t1" % (conf, self.top)),
            ("rename of the folder above", RENAME, "%s\t%s.moved\t0" % (self.top, self.top)),
            ("rename of a folder onto it", RENAME, "%s\t%s\t1" % (empty, conf)),
            ("rename through a bind mount", RENAME,
             "%s/conf\t%s/elsewhere\t0" % (bound, bound)),
            ("rmdir", RMDIR, conf),
            ("rmdir2", RMDIR2, conf + "\t1"),
            ("remove", REMOVE, conf),
            ("remove2", REMOVE2, conf + "\t0"),
            ("multi-file remove", MFILE_REMOVE, (self.top, b"conf")),
            ("multi-file removal of a tree", MFILE_SYNC, (self.top, b"D\tconf")),
            ("multi-file removal of the tree above", MFILE_SYNC, (parent, b"D\t" + base.encode())),
            ("multi-file removal of an entry", MFILE_SYNC, (self.top, b"F\tconf")),
        ]
        for user in ("wes", "wal"):
            c = self.login(user)
            for label, code, arg in cases:
                with self.subTest(user=user, route=label):
                    before = self.state()
                    if isinstance(arg, tuple):
                        got = mfile(c, code, *arg)
                    else:
                        got = ioctl(c, code, arg)
                    if got[1] is None:
                        self.assertEqual(got[0], DENIED)
                    elif user == "wal" and "bind" in label:  # outside its rule
                        self.assertEqual(got, (DENIED, "Permission denied (blocked by rule)"))
                    else:
                        self.assertEqual(got, (DENIED, REFUSAL % what))
                    self.assertEqual(self.state(), before, "a refused request changed a file")
            # A folder beside them moves as before.
            with self.subTest(user=user, route="a folder beside them"):
                self.assertEqual(ioctl(c, RENAME, "%s\t%s.2\t0" % (mine, mine)), (0, ""))
                self.assertEqual(ioctl(c, RENAME, "%s.2\t%s\t0" % (mine, mine)), (0, ""))
        # The admin's job.
        c = self.login("ann")
        self.assertEqual(ioctl(c, RENAME, "%s\t%s.2\t0" % (conf, conf)), (0, ""))
        self.assertEqual(ioctl(c, RENAME, "%s.2\t%s\t0" % (conf, conf)), (0, ""))

    @unittest.skipUnless(shutil.which("mkfs.ext4"), "mkfs.ext4 is not installed")
    def test_a_removed_secret_leaves_its_inode_numbers_free(self):
        # On a file system of its own, where no other program takes the
        # numbers first: ext4 gives a freed number to the next new file.
        image = os.path.join(self.top, "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        disk = os.path.join(self.top, "disk")
        os.mkdir(disk)
        self.mount("-o", "loop", image, disk)
        os.chmod(disk, 0o755)
        self.lay_out(disk)
        self.start()
        freed = {os.stat(p).st_ino for p in (self.conf, self.users, self.key)}
        subprocess.run(["rm", "-rf", self.conf_dir], check=True)
        c = self.login("wes")
        made = []
        # New files through the server: none is refused, whichever number
        # it takes.
        for i in range(64):
            path = os.path.join(self.pub, "new-%d.txt" % i)
            self.assertEqual(self.open2(c, path, OF_WRONLY | OF_CREAT), (0, ""), path)
            made.append(path)
        # And files made beside it, then read through it.
        for i in range(64):
            made.append(self.write(os.path.join(self.pub, "old-%d.txt" % i), "x"))
        reused = [p for p in made if os.stat(p).st_ino in freed]
        if not reused:
            self.skipTest("no new file took a freed inode number here")
        c = self.login("bob")
        for path in reused:
            with self.subTest(path=path):
                self.assertEqual(self.open2(c, path), (0, ""))

    def test_a_refused_create_leaves_nothing(self):
        self.start()
        os.remove(self.users)  # as an admin who writes it anew would
        bound = self.mount("--bind", self.conf_dir, self.folder("bound"))
        c = self.login("wes")
        for path in (self.users, os.path.join(bound, "users.ini")):
            with self.subTest(path=path):
                before = self.state()
                for flag in (OF_WRONLY | OF_CREAT, OF_WRONLY | OF_CREAT | OF_TRUNC):
                    self.assertEqual(self.open2(c, path, flag), (DENIED, REFUSAL % "users file"))
                self.assertEqual(self.state(), before, "a refused create made a file")

    def test_nothing_is_made_on_the_way_to_a_secret(self):
        self.start()
        bound = self.bind_top_outside()
        mine = self.folder("mine")
        mine_file = self.write(os.path.join(mine, "f"), "mine\n")
        # The admin removes the secrets' folder while the server runs.
        subprocess.run(["rm", "-rf", self.conf_dir], check=True)
        refused = (DENIED, REFUSAL % "folder above its configuration file")
        c = self.login("wes")
        conn = Conn.__new__(Conn)
        conn.c = c
        self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t5000")["errno"], 0)

        def ioctl(code, text):
            r = req.ioctl(c, code, text)
            return r["errno"], r["errno_str"]

        def opened(r):
            if r["errno"] == 0:
                req.close(c, r["fd"])
            return r["errno"], r["errno_str"]

        def listed(code, base, item):
            """A multi-file list of one item: the list refused, or the item's
            status."""
            r = conn.mfile_list(code, base.encode(), item)
            if r["errno"] != 0:
                return r["errno"], r["errno_str"]
            data = b""
            while not re.search(rb"-?\d+[\t\n]$", data):
                part = conn.ioctl2(MFILE_RET, olen=1 << 16)
                self.assertEqual(part["errno"], 0, part)
                self.assertTrue(part["data"], "the item's result came: %r" % data)
                data += part["data"]
            return int(re.search(rb"(-?\d+)[\t\n]$", data).group(1)), None

        folder = b"\t1\t1ed\t0\t0\t0\t0\t0\t0"
        data = b"\taGVsbG8=\t2\t1a4\t0\t0\t0\t0\t0\t0\t"
        routes = [
            ("mkdir", lambda n: ioctl(MKDIR, n)),
            ("mkdir with a mode", lambda n: ioctl(MKDIR2, "%s\t%d" % (n, 0o755))),
            ("mkdirs", lambda n: ioctl(MKDIRS, n + "/a/b")),
            ("touch", lambda n: ioctl(TOUCH, n)),
            ("touch below it", lambda n: ioctl(TOUCH, n + "/x.txt")),
            ("symbolic link", lambda n: ioctl(SYMLINK, "%s\t%s" % (n, mine))),
            ("hard link", lambda n: ioctl(LINK, "%s\t%s" % (n, mine_file))),
            ("create-open", lambda n: opened(req.open2(c, n, OF_WRONLY | OF_CREAT))),
            ("open making its folders", lambda n: opened(req.open_(c, n + "/x.txt",
                                                                    PF_RW | PF_CREAT))),
            ("mknod", lambda n: ioctl(MKNOD, "%s\t%d\t0" % (n, stat.S_IFREG | 0o644))),
            ("mkfifo", lambda n: ioctl(MKFIFO, "%s\t%d" % (n, 0o644))),
            ("rename into it", lambda n: ioctl(RENAME, "%s\t%s\t0" % (mine, n))),
            ("multi-file folder", lambda n: listed(MFILE_MKDIRS, os.path.dirname(n),
                                                   b"conf" + folder)),
            ("multi-file write below it", lambda n: listed(MFILE_WRITE, os.path.dirname(n),
                                                           b"conf/x.txt" + data)),
            ("sync folder", lambda n: listed(MFILE_SYNC, os.path.dirname(n), b"C conf")),
        ]
        for name in (self.conf_dir, os.path.join(bound, "conf")):
            for label, send in routes:
                with self.subTest(name=name, route=label):
                    before = self.state()
                    got = send(name)
                    self.assertEqual(got, refused if got[1] is not None else (DENIED, None))
                    self.assertEqual(self.state(), before, "a refused request made something")
        # The admin's job: the folder made again, with a new users file.
        ann = self.login("ann")
        self.assertEqual(req.ioctl(ann, MKDIR, self.conf_dir)["errno"], 0)
        self.write(self.users, "[bob]\npasswd=bob-pw.9\n")
        again = os.path.join(self.pub, "users-again.txt")
        os.link(self.users, again)
        bob = self.login("bob")
        for path in (self.users, again):
            with self.subTest(path=path):
                self.assertEqual(self.open2(bob, path), (DENIED, REFUSAL % "users file"))

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_the_servers_own_save_keeps_its_copy_from_users(self):
        # The server is held at the rename that ends its save: its copy of
        # the configuration, with every password, waits beside the file.
        self.adopt_orphans()
        trace = os.path.join(self.top, "trace")
        held = "rename,renameat,renameat2"
        self.start(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + held,
                    "-e", "inject=%s:delay_enter=600000000:when=1" % held])
        tracer = self.srv.proc

        # strace lets its tracees go when it is killed; a stop signal waits
        # for the delay's end.
        def let_go():
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait(timeout=frames.WAIT)

        self.addCleanup(let_go)
        admin = self.login(ADMIN)
        done = {}

        def save():
            done["r"] = admin.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, CONF_SET),
                                                   ("data", BINARY, b"readonly=1\0"),
                                                   ("olen", INT32, 0)])

        saver = threading.Thread(target=save, daemon=True)
        saver.start()
        copy = wait_until(lambda: glob.glob(self.conf + "_*"), "the copy of the save")[0]
        c = self.login("bob")
        what = "folder of its configuration file"
        self.assertEqual(self.open2(c, copy), (DENIED, REFUSAL % what))
        crc = c.request(CMD_IOCTL2, [("fd", INT64, 0), ("cmd", INT32, CRC32),
                                     ("data", BINARY, copy.encode() + b"\0"), ("olen", INT32, 64)])
        self.assertEqual((crc["errno"], crc["errno_str"]), (DENIED, REFUSAL % what))
        self.assertEqual(self.hashes("bob", self.conf_dir)[copy], b"")
        # Let go, the save ends.
        let_go()
        saver.join(frames.WAIT)
        self.assertEqual(done["r"]["errno"], 0, done["r"])
        self.assertEqual(glob.glob(self.conf + "_*"), [])
        with open(self.conf) as f:
            self.assertIn("readonly=1", f.read())



OF_RDWR = 0x2
CHMOD, CHOWN = 10025, 10027
EITHER = (REFUSAL % "users file", REFUSAL % "folder of its configuration file")


class AdminChanges(Serving):
    """What an admin does to the secrets while the server runs, with no
    request of the user in between: a deploy that switches a link on the
    way, a new version renamed over the users file while a user holds it
    open, saves and backups back to back, and what a listing hashes
    meanwhile. A writing user whose rules reach every folder here gets none
    of it, by any name or route. Each test has a server of its own."""

    ioctl2 = Secrets.ioctl2
    by_handle = Secrets.by_handle
    via_open, via_bdev, via_crc = Secrets.via_open, Secrets.via_bdev, Secrets.via_crc
    via_rsync, via_mfile = Secrets.via_rsync, Secrets.via_mfile

    def users_text(self, mark):
        return "".join("[%s]\npasswd=%s\n%s# %s\n" % (n, pw, extra % {"top": self.top}, mark)
                       for n, (pw, extra) in self.USERS.items())

    def test_a_deploys_link_switch_is_known_at_once(self):
        # user_conf=A/d/cfg/users.ini with A/d/cfg -> A/cur -> A/rel1; the
        # deploy points A/cur at A/rel2 (ln -s; mv -T). The same with a
        # chain of two file links at the end, its middle one retargeted.
        cases = [
            ("a folder link in the middle", "A/d/cfg/users.ini",
             [("A", "d"), ("A/rel1", "d"), ("A/rel2", "d"), ("A/d", "d"), ("A/cur", "rel1"),
              ("A/d/cfg", "../cur"), ("A/rel1/users.ini", "old"), ("A/rel2/users.ini", "new")],
             ("rel2", "A/cur"),
             ["A/d/cfg/users.ini", "A/cur/users.ini", "A/rel2/users.ini", "A/rel1/users.ini"]),
            ("a chain of two file links", "C/users.ini",
             [("C", "d"), ("R1", "d"), ("R2", "d"), ("C/users.ini", "l1"),
              ("C/l1", "../R1/users.ini"), ("R1/users.ini", "old"), ("R2/users.ini", "new")],
             ("../R2/users.ini", "C/l1"),
             ["C/users.ini", "C/l1", "R2/users.ini", "R1/users.ini"]),
        ]
        for label, users, layout, (target, link), names in cases:
            with self.subTest(case=label):
                base = tempfile.mkdtemp(dir=self.top)
                at = lambda rel: os.path.join(base, rel)  # noqa: E731
                for rel, what in layout:
                    if what == "d":
                        os.mkdir(at(rel))
                    elif what in ("old", "new"):
                        self.write(at(rel), self.users_text(what))
                    else:
                        os.symlink(what, at(rel))
                os.mkdir(at("k"))
                self.conf = self.write(at("k/kpmo.ini"), "[kpmo]\nuser=%s\npasswd=%s\n"
                                       "user_conf=%s\n" % (ADMIN, ADMIN_PW, at(users)))
                self.srv = frames.Server("--conf", self.conf)
                try:
                    c = self.login("wal")
                    self.assertEqual(self.open2(c, at(names[2])), (0, ""), "plain before")
                    subprocess.run(["ln", "-s", target, at(link) + ".new"], check=True)
                    subprocess.run(["mv", "-T", at(link) + ".new", at(link)], check=True)
                    before = {n: open(at(n), "rb").read() for n in names}
                    for name in names:
                        with self.subTest(case=label, name=name):
                            self.assertEqual(self.open2(c, at(name)),
                                             (DENIED, REFUSAL % "users file"))
                            r = req.open2(c, at(name), OF_WRONLY)
                            if r["errno"] == 0:
                                req.write(c, r["fd"], b"[mallory]\nshell_enable=1\n")
                                req.close(c, r["fd"])
                            self.assertEqual((r["errno"], r["errno_str"]),
                                             (DENIED, REFUSAL % "users file"))
                    self.assertEqual({n: open(at(n), "rb").read() for n in names}, before,
                                     "nothing appended")
                finally:
                    self.stop()

    def test_a_handle_opened_before_the_rename_reads_and_writes_nothing_after(self):
        # The admin prepares the new users file in a shared folder, a user
        # holds it open, the admin renames it over the users file.
        self.start()
        c = self.login("wal")
        opens = [
            ("open2 to read and write", lambda p: req.open2(c, p, OF_RDWR)),
            ("block-device open", lambda p: req.open_(c, p, PF_RW | PF_BDEV)),
        ]
        for label, open_it in opens:
            with self.subTest(route=label):
                new = self.write(os.path.join(self.pub, "users.new"), self.users_text(label))
                r = open_it(new)
                self.assertEqual(r["errno"], 0, r)
                fd = r["fd"]
                self.assertEqual(req.read(c, fd, 64)["errno"], 0)
                subprocess.run(["mv", new, self.users], check=True)
                with open(self.users, "rb") as f:
                    before = f.read()
                got = req.read(c, fd, 1 << 16)
                self.assertEqual((got["errno"], got["errno_str"]), (DENIED, REFUSAL % "users file"))
                self.assertFalse(got.get("data"), "no byte of it")
                w = req.write(c, fd, b"[wal]\nshell_enable=1\n")
                self.assertEqual((w["errno"], w["errno_str"]), (DENIED, REFUSAL % "users file"))
                req.close(c, fd)
                with open(self.users, "rb") as f:
                    self.assertEqual(f.read(), before, "the users file is as the admin left it")
        # A copy beside the users file (cp users.ini users.new, sed's file)
        # is never opened at all.
        beside = self.write(os.path.join(self.conf_dir, "users.new"), self.users_text("beside"))
        for flag in (OF_RDONLY, OF_RDWR):
            self.assertEqual(self.open2(c, beside, flag),
                             (DENIED, REFUSAL % "folder of its configuration file"))

    def test_a_hashed_listing_never_shows_the_users_files_hash(self):
        # The admin rename-saves the users file in a loop while a user lists
        # its folder with MD5; and a name in a shared folder flips between a
        # plain file and a hard link of the users file between the listing's
        # look at the entry and its read of it.
        self.start()
        plain = self.write(os.path.join(self.pub, "x"), "no secret\n")
        with open(plain, "rb") as f:
            plain_md5 = hashlib.md5(f.read()).hexdigest().encode()
        held = os.path.join(self.pub, ".held")
        os.link(self.users, held)
        with open(self.users, "rb") as f:
            secret_md5s = {hashlib.md5(f.read()).hexdigest().encode()}
        stop = threading.Event()

        def saves():
            i = 0
            while not stop.is_set():
                text = self.users_text(i)
                secret_md5s.add(hashlib.md5(text.encode()).hexdigest().encode())
                os.rename(self.write(os.path.join(self.conf_dir, "users.ini.tmp"), text),
                          self.users)
                i += 1

        def flips():
            i = 0
            while not stop.is_set():
                twin = os.path.join(self.pub, "x.%d" % (i % 2))
                if i % 2:
                    os.link(held, twin)
                else:
                    self.write(twin, "no secret\n")
                os.rename(twin, plain)
                i += 1

        workers = [threading.Thread(target=w, daemon=True) for w in (saves, flips)]
        for w in workers:
            w.start()
        try:
            for _ in range(40):
                got = self.hashes("wal", self.top)
                for path, h in got.items():
                    with self.subTest(path=path):
                        self.assertFalse(h in secret_md5s, "a hash of the users file")
                        if path.startswith(self.conf_dir + "/"):
                            self.assertEqual(h, b"", "a hash in the secrets' folder")
                        elif path == plain:
                            self.assertIn(h, (b"", plain_md5))
        finally:
            stop.set()
            for w in workers:
                w.join()

    def test_copies_back_to_back_are_refused_on_every_route(self):
        # Two and three copies with no request between: every version kept
        # (the one between the two copies too) is refused on every route.
        self.start()
        new = os.path.join(self.pub, "users.new")
        u = self.users

        def editor(n):
            # An editor's save with a backup: the old file kept as users.ini~,
            # the new one written beside it and renamed over.
            shutil.copy2(u, u + "~")
            with open(u + ".swp", "w") as f:
                f.write(self.users_text("editor %d" % n))
            os.rename(u + ".swp", u)

        tools = [
            ("cp --backup=numbered twice", 2, lambda n: subprocess.run(
                ["cp", "--backup=numbered", new, u], check=True), [u + ".~1~", u + ".~2~"]),
            ("cp --backup=numbered three times", 3, lambda n: subprocess.run(
                ["cp", "--backup=numbered", new, u], check=True),
             [u + ".~1~", u + ".~2~", u + ".~3~"]),
            ("install -b twice", 2, lambda n: subprocess.run(
                ["install", "-b", "-m", "600", new, u], check=True), [u + "~"]),
            ("an editor's save with a backup, twice", 2, editor, [u + "~"]),
        ]
        routes = ("via_open", "via_bdev", "via_crc", "via_rsync", "via_mfile")
        c = self.login("wal")
        for label, times, copy, versions in tools:
            with self.subTest(tool=label):
                for stale in glob.glob(u + ".~*~") + glob.glob(u + "~"):
                    os.remove(stale)
                for n in range(times):
                    self.write(new, self.users_text("%s %d" % (label, n)))
                    copy(n)
                for version in versions:
                    for route in routes:
                        with self.subTest(tool=label, version=version, route=route):
                            errno, text, data = getattr(self, route)(c, version)
                            self.assertEqual(errno, DENIED)
                            if text is not None:
                                self.assertIn(text, EITHER)
                    for what, code, arg in (
                            ("hard link", LINK, "%s/twin\t%s" % (self.pub, version)),
                            ("rename", RENAME, "%s\t%s/moved\t0" % (version, self.pub))):
                        with self.subTest(tool=label, version=version, route=what):
                            before = self.state()
                            r = req.ioctl(c, code, arg)
                            self.assertEqual(r["errno"], DENIED)
                            self.assertIn(r["errno_str"], EITHER)
                            self.assertEqual(self.state(), before)
                hashes = self.hashes("wal", self.conf_dir)
                for version in versions:
                    self.assertEqual(hashes[version], b"", "listed without its content hash")

    def test_the_folders_on_the_way_keep_their_modes_and_owners(self):
        self.start()
        c = self.login("wal")
        above = REFUSAL % "folder above its configuration file"
        for folder in (self.conf_dir, self.top):
            for label, code, arg in (("chmod", CHMOD, "%s\t%d" % (folder, 0o777)),
                                     ("chown", CHOWN, "%s\t65534\t65534" % folder)):
                with self.subTest(folder=folder, route=label):
                    before = os.stat(folder)
                    r = req.ioctl(c, code, arg)
                    self.assertEqual((r["errno"], r["errno_str"]), (DENIED, above))
                    after = os.stat(folder)
                    self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                                     (before.st_mode, before.st_uid, before.st_gid))
        # A folder of the user's own changes as before.
        mine = os.path.join(self.pub, "mine")
        os.mkdir(mine)
        self.assertEqual(req.ioctl(c, CHMOD, "%s\t%d" % (mine, 0o700))["errno"], 0)
        self.assertEqual(stat.S_IMODE(os.stat(mine).st_mode), 0o700)

    def test_without_inotify_every_request_looks_and_the_log_says_so(self):
        self.srv = frames.Server("--conf", self.conf,
                                 env=dict(os.environ, KP_FAULT="inotify:1000000"))
        self.addCleanup(self.stop)
        self.srv.pid = self.srv.proc.pid
        c = self.login("bob")
        self.assertEqual(self.open2(c, self.plain), (0, ""))
        subprocess.run(["sed", "-i", "s/^passwd=bob-pw.3$/passwd=bob-pw.4/", self.users],
                       check=True)
        twin = os.path.join(self.pub, "users-after.txt")
        os.link(self.users, twin)
        self.assertEqual(self.open2(c, twin), (DENIED, REFUSAL % "users file"))
        self.srv.log.seek(0)
        log = self.srv.log.read().decode(errors="replace")
        self.assertEqual(log.count("cannot all be watched"), 1, log[-3000:])
        self.assertIn("their names are looked at on every request instead", log)
        # The setting that ran out, and how to raise it.
        self.assertIn("fs.inotify.max_user_instances is reached: raise it, e.g. sysctl "
                      "fs.inotify.max_user_instances=", log)


STAT, STAT2, LSTAT2 = 6, 7, 28


class WhatTheKernelResolved(Serving):
    """A request is judged on what the kernel resolved for it: ".." after a
    folder link in a configured name, a deploy that switches a link in a
    loop while users read through it, versions of a secret that leave its
    name (a hard link, many moves, after the watch's queue overflowed), a
    file a user holds open that the admin moves beside the secrets, the key
    when kpps does not serve, and what stat and the start say. Each test
    has a server of its own."""

    users_text = AdminChanges.users_text

    def serve(self, conf, *args):
        self.srv = frames.Server("--conf", conf, *args)
        self.srv.pid = self.srv.proc.pid
        self.addCleanup(self.stop)

    def log(self):
        self.srv.log.seek(0)
        return self.srv.log.read().decode(errors="replace")

    def replace(self, path, text):
        """A new version renamed over path, as editors save."""
        os.rename(self.write(path + ".tmp", text), path)

    def holds(self, path, want=None):
        """Whether the server holds the file now at path (or of the stat
        want) open."""
        want = want or os.stat(path)
        fds = "/proc/%d/fd" % self.srv.pid
        for n in os.listdir(fds):
            try:
                st = os.stat(os.path.join(fds, n))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                return True
        return False

    def test_dot_dot_after_a_folder_link_is_the_kernels(self):
        # w/L -> X/Y: w/L/../conf is w/X/conf, where the kernel opens them.
        w = os.path.join(self.top, "w")
        real = os.path.join(w, "X", "conf")
        os.makedirs(os.path.join(w, "X", "Y"))
        os.makedirs(real)
        os.symlink("X/Y", os.path.join(w, "L"))
        os.symlink("X/Y", os.path.join(w, "K"))
        spelled = {"kpmo.ini": "L", "users.ini": "K", "k.key": "L", "login.log": "L"}
        name = lambda n: os.path.join(w, spelled[n], "..", "conf", n)  # noqa: E731
        self.write(os.path.join(real, "users.ini"), self.users_text("dotdot"))
        self.write(os.path.join(real, "k.key"), "KEYSECRET\n")
        self.write(os.path.join(real, "login.log"), "")
        self.write(os.path.join(real, "kpmo.ini"),
                   "[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpps_key_file=%s\n"
                   "[login]\nlogin_file=%s\n" % (ADMIN, ADMIN_PW, name("users.ini"),
                                                 name("k.key"), name("login.log")))
        self.serve(name("kpmo.ini"), "--kpps", "0")
        c = self.login("wal")
        kinds = {"kpmo.ini": "configuration file", "users.ini": "users file",
                 "k.key": "TLS key file", "login.log": "login audit file"}
        for n, kind in kinds.items():
            for path in (os.path.join(real, n), name(n)):
                with self.subTest(path=path):
                    r = req.open2(c, path, OF_RDONLY)
                    got = req.read(c, r["fd"], 1 << 16) if r["errno"] == 0 else None
                    if r["errno"] == 0:
                        req.close(c, r["fd"])
                    self.assertIsNone(got, "served")
                    if r["errno"] == DENIED:
                        self.assertEqual(r["errno_str"], REFUSAL % kind)
                    else:
                        # The client's text is folded as a user's path is.
                        self.assertEqual(path, name(n))
            self.assertEqual(self.open2(c, os.path.join(real, n)), (DENIED, REFUSAL % kind))
        # Beside them, every file is refused: the folder the kernel reached.
        beside = self.write(os.path.join(real, "notes.txt"), "no secret\n")
        self.assertEqual(self.open2(c, beside),
                         (DENIED, REFUSAL % "folder of its configuration file"))
        log = self.log()
        self.assertIn("user [wal] reaches [%s], the folder of the configuration file:" % real, log)
        self.assertNotIn("[%s]" % os.path.join(w, "conf"), log)

    def test_a_deploy_switching_a_link_in_a_loop_serves_no_version(self):
        # user_conf=A/cur/users.ini; the admin switches A/cur to a new
        # release as fast as it can (the release three back removed) while
        # four sessions read A/cur/users.ini.
        a = os.path.join(self.top, "A")
        os.mkdir(a)
        rel = lambda k: os.path.join(a, "rel%d" % k)  # noqa: E731
        os.mkdir(rel(0))
        self.write(os.path.join(rel(0), "users.ini"), self.users_text("rel0"))
        os.symlink("rel0", os.path.join(a, "cur"))
        users = os.path.join(a, "cur", "users.ini")
        self.conf = self.write(os.path.join(self.conf_dir, "kpmo.ini"),
                               "[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n"
                               % (ADMIN, ADMIN_PW, users))
        self.serve(self.conf)
        stop = threading.Event()
        switches = [0]

        def deploy():
            k = 0
            while not stop.is_set():
                k += 1
                os.mkdir(rel(k))
                self.write(os.path.join(rel(k), "users.ini"), self.users_text("rel%d" % k))
                os.symlink("rel%d" % k, os.path.join(a, "cur.new"))
                os.rename(os.path.join(a, "cur.new"), os.path.join(a, "cur"))
                if k >= 3:
                    shutil.rmtree(rel(k - 3))
                switches[0] = k

        reads, served = [0], []

        def read(c):
            while not stop.is_set():
                r = req.open2(c, users, OF_RDONLY)
                reads[0] += 1
                if r["errno"] == 0:
                    got = req.read(c, r["fd"], 1 << 16)
                    req.close(c, r["fd"])
                    if got["errno"] == 0 and got.get("data"):
                        served.append(got["data"])

        sessions = [self.login("wal") for _ in range(4)]
        workers = [threading.Thread(target=deploy, daemon=True)] + [
            threading.Thread(target=read, args=(c,), daemon=True) for c in sessions]
        for t in workers:
            t.start()
        try:
            wait_until(lambda: switches[0] >= 400 or None, "400 switches of the link")
        finally:
            stop.set()
            for t in workers:
                t.join()
        self.assertGreater(reads[0], 0)
        self.assertEqual(served[:3], [], "%d of %d reads served" % (len(served), reads[0]))

    def test_a_version_hard_linked_then_replaced_stays_refused(self):
        self.start()
        c = self.login("wal")
        self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))
        # A new version at the name, no request between: the watch learns
        # it as it arrives, before it is linked and replaced.
        self.replace(self.users, self.users_text("linked"))
        wait_until(lambda: self.holds(self.users), "the server holding the new version")
        keep = os.path.join(self.top, "keep")
        os.link(self.users, keep)
        self.replace(self.users, self.users_text("after"))
        self.assertEqual(self.open2(c, keep), (DENIED, REFUSAL % "users file"))

    def test_a_version_that_lost_its_last_name_is_let_go_of_with_no_request(self):
        self.start()
        c = self.login("bob")
        self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))
        old = os.stat(self.users)
        self.assertTrue(self.holds(None, old))
        # An edit while the session is idle: the old version's inode and
        # space go at once, not at the session's next request.
        self.replace(self.users, self.users_text("edited"))
        wait_until(lambda: not self.holds(None, old), "the old version let go of")
        self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))

    def test_thirty_versions_moved_between_two_requests_stay_refused(self):
        self.start()
        c = self.login("wal")
        self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))
        moved = []
        for i in range(30):
            new = self.write(self.users + ".new", self.users_text("move %d" % i))
            moved.append(os.path.join(self.top, "old-%d" % i))
            os.rename(self.users, moved[-1])
            os.rename(new, self.users)
        served = [p for p in moved if self.open2(c, p) != (DENIED, REFUSAL % "users file")]
        self.assertEqual(served, [])

    def test_after_the_queue_overflowed_versions_are_followed_again(self):
        queued = int(open("/proc/sys/fs/inotify/max_queued_events").read())
        if queued > 1 << 18:
            self.skipTest("fs.inotify.max_queued_events is %d here" % queued)
        self.start()
        c = self.login("wal")
        self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))
        seen = os.path.join(self.top, "seen")
        os.link(self.users, seen)
        # The server stands still while a folder on the way takes more
        # events than its queue holds.
        os.kill(self.srv.pid, signal.SIGSTOP)
        try:
            for i in range(queued // 2 + 1000):
                junk = os.path.join(self.top, "junk-%d" % i)
                os.close(os.open(junk, os.O_WRONLY | os.O_CREAT, 0o644))
                os.remove(junk)
        finally:
            os.kill(self.srv.pid, signal.SIGCONT)
        wait_until(lambda: "queue overflowed (fs.inotify.max_queued_events)" in self.log(),
                   "the log telling of the overflow")
        # A version that comes and moves into a folder on the way now.
        self.replace(self.users, self.users_text("after the overflow"))
        moved = os.path.join(self.top, "moved")
        os.rename(self.users, moved)
        self.write(self.users, self.users_text("last"))
        for path in (moved, seen, self.users):
            self.assertEqual(self.open2(c, path), (DENIED, REFUSAL % "users file"), path)

    def test_a_file_held_open_reads_and_writes_nothing_once_moved_beside_the_secrets(self):
        self.start()
        c = self.login("wal")
        staged = self.write(os.path.join(self.pub, "staged"), "plain\n")
        r = req.open2(c, staged, OF_RDWR)
        self.assertEqual(r["errno"], 0, r)
        self.assertEqual(req.read(c, r["fd"], 64)["errno"], 0)
        # The admin moves it beside the secrets to review it, and writes a
        # password into it.
        new = os.path.join(self.conf_dir, "users.new")
        os.rename(staged, new)
        with open(new, "w") as f:
            f.write(self.users_text("reviewed"))
        with open(new, "rb") as f:
            before = f.read()
        refused = (DENIED, REFUSAL % "folder of its configuration file")
        got = req.read(c, r["fd"], 1 << 16)
        self.assertEqual((got["errno"], got["errno_str"]), refused)
        self.assertFalse(got.get("data"))
        w = req.write(c, r["fd"], b"[wal]\nshell_enable=1\n")
        self.assertEqual((w["errno"], w["errno_str"]), refused)
        req.close(c, r["fd"])
        with open(new, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_the_key_is_no_secret_while_kpps_does_not_serve(self):
        keys = os.path.join(self.top, "keys")
        os.mkdir(keys)
        key = self.write(os.path.join(keys, "k.key"), "KEY\n")
        notes = self.write(os.path.join(keys, "notes.txt"), "notes\n")
        self.conf = self.write(self.conf, "[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\n"
                               "kpps_key_file=%s\n" % (ADMIN, ADMIN_PW, self.users, key))
        for kpps, want in (((), (0, "")), (("--kpps", "0"), None)):
            with self.subTest(kpps=bool(kpps)):
                self.srv = frames.Server("--conf", self.conf, *kpps)
                self.srv.pid = self.srv.proc.pid
                try:
                    c = self.login("wal")
                    self.assertEqual(self.open2(c, key),
                                     want or (DENIED, REFUSAL % "TLS key file"))
                    self.assertEqual(self.open2(c, notes),
                                     want or (DENIED, REFUSAL % "folder of its TLS key file"))
                    self.assertEqual(("[%s], the folder of the TLS key file" % keys) in self.log(),
                                     want is None)
                    c.close()
                finally:
                    self.stop()

    def test_stat_gives_the_reason_open_gives(self):
        self.start()
        c = self.login("wal")
        notes = self.write(os.path.join(self.conf_dir, "notes.txt"), "no secret\n")
        for code in (STAT, STAT2, LSTAT2):
            for path, what in ((notes, "folder of its configuration file"),
                               (self.users, "users file")):
                with self.subTest(code=code, path=path):
                    r = c.request(code, [("path", STRING, path)])
                    self.assertEqual((r["errno"], r["errno_str"]), (DENIED, REFUSAL % what))
        r = c.request(STAT, [("path", STRING, self.plain)])
        self.assertEqual(r["errno"], 0, r)

    def test_the_start_names_every_folder_it_refuses_whole(self):
        # Each file in a folder of its own, the configuration named through
        # a link in a shared folder.
        folders = {n: os.path.join(self.top, n) for n in ("srv", "etc", "u", "k", "a")}
        for f in folders.values():
            os.mkdir(f)
        users = self.write(os.path.join(folders["u"], "users.ini"), self.users_text("start"))
        key = self.write(os.path.join(folders["k"], "k.key"), "KEY\n")
        audit = self.write(os.path.join(folders["a"], "login.log"), "")
        real = self.write(os.path.join(folders["etc"], "kpmo.ini"),
                          "[kpmo]\nuser=%s\npasswd=%s\nuser_conf=%s\nkpps_key_file=%s\n"
                          "[login]\nlogin_file=%s\n" % (ADMIN, ADMIN_PW, users, key, audit))
        link = os.path.join(folders["srv"], "kpmo.ini")
        os.symlink(real, link)
        self.serve(link, "--kpps", "0")
        said = ["[%s], the folder of the %s" % (folders[n], what) for n, what in (
            ("srv", "configuration file"), ("etc", "configuration file"), ("u", "users file"),
            ("k", "TLS key file"), ("a", "login audit file"))]
        log = self.log()
        self.assertIn("user [wal] reaches %s: it is refused every file there" % " and ".join(said),
                      log)

    def test_a_session_holds_no_descriptor_of_the_mount_table(self):
        self.start()
        sessions = [self.login("bob") for _ in range(8)]
        for c in sessions:
            self.assertEqual(self.open2(c, self.plain), (0, ""))
        fds = "/proc/%d/fd" % self.srv.pid
        tables = [n for n in os.listdir(fds)
                  if os.readlink(os.path.join(fds, n)).endswith("/mountinfo")]
        self.assertLessEqual(len(tables), 1, tables)


def in_scratch_root(test, prefix):
    """Sets test.top, a fresh folder, and test.root, a scratch root of the
    test's own around it; skips where none can be made."""
    test.top = os.path.realpath(
        tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("KP_TEST_TMP") or None))
    test.addCleanup(shutil.rmtree, test.top, True)
    os.chmod(test.top, 0o755)
    test.root = ScratchRoot.make(test.top, read_only=[os.path.dirname(frames.SRV)])
    if test.root is None:
        test.skipTest(ScratchRoot.why)
    test.addCleanup(test.root.close)


class CallsOfAStat(Serving):
    """What the check costs a stat request: the system calls of the server's
    session thread, for a user without the shell right against one with it,
    whom the check passes by at once; however many old versions are held,
    and while other names in a folder on the way come and go. In a scratch
    root: every folder on the way is the test's own, so no other program's
    files change what is counted."""

    def setUp(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        in_scratch_root(self, "calls.")
        self.lay_out(self.top)

    def test_a_stat_costs_a_poll_more_whatever_the_old_versions_and_other_names(self):
        self.adopt_orphans()
        trace = os.path.join(self.top, "trace")
        # The test build's comparison of every look with a direct look is
        # no cost of the check's.
        self.srv = Wrapped(self.root.prefix() + ["strace", "-f", "-qq", "-o", trace],
                           "--conf", self.conf, env={"KP_SECRETS_COMPARE": "0"})
        self.addCleanup(self.stop)
        count = 100

        def calls(user, label):
            c = self.login(user)
            mark = os.path.join(self.pub, "mark-%s-%s" % (user, label))
            # The first look after a change pays for the record built again:
            # counted are the requests while nothing changes.
            self.assertEqual(c.request(CMD_STAT, [("path", STRING, self.plain)])["errno"], 0)
            c.request(CMD_STAT, [("path", STRING, mark + "-begin")])
            for _ in range(count):
                self.assertEqual(c.request(CMD_STAT, [("path", STRING, self.plain)])["errno"], 0)
            c.request(CMD_STAT, [("path", STRING, mark + "-end")])
            c.close()

            def traced():
                with open(trace) as f:
                    text = f.read()
                return text if mark + "-end" in text else None

            lines = wait_until(traced, "the end mark in the trace").splitlines()
            at = {m: next(i for i, line in enumerate(lines) if mark + m in line)
                  for m in ("-begin", "-end")}
            tid = lines[at["-begin"]].split()[0]
            mine = [line for line in lines[at["-begin"]:at["-end"]]
                    if line.split()[0] == tid and not line.split(None, 1)[1].startswith("<...")]
            names = collections.Counter(re.match(r"\S+\s+(\w+)", line).group(1)
                                        for line in mine)
            return len(mine) / count, names

        def deploy(n):
            # As an admin deploys with numbered backups: each old version
            # keeps a name, and the server sees each (a request in between).
            new = os.path.join(self.top, "users.new")
            c = self.login("bob")
            for i in range(n):
                with open(new, "w") as f:
                    f.write("[bob]\npasswd=bob-pw.3\n# %d\n" % i)
                subprocess.run(["cp", "--backup=numbered", new, self.users], check=True)
                self.assertEqual(self.open2(c, self.users), (DENIED, REFUSAL % "users file"))
            c.close()

        figures = {}
        for backups in (0, 200):
            deploy(backups)
            figures[backups] = {u: calls(u, backups) for u in ("ann", "bob")}
        self.assertEqual(len(glob.glob(self.users + ".~*~")), 200)
        # Another name in the folder above the configuration's, made and
        # removed in a loop meanwhile: no way looks it up.
        stop = threading.Event()

        def churn():
            i = 0
            while not stop.is_set():
                junk = os.path.join(self.top, "junk-%d" % (i % 16))
                os.close(os.open(junk, os.O_WRONLY | os.O_CREAT, 0o644))
                os.remove(junk)
                i += 1

        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        try:
            figures["churn"] = {u: calls(u, "churn") for u in ("ann", "bob")}
        finally:
            stop.set()
            churner.join()
        text = repr(figures)
        # One poll while nothing changed.
        for backups in (0, 200):
            base, checked = figures[backups]["ann"][0], figures[backups]["bob"][0]
            self.assertLessEqual(checked, base + 1.5, text)
        # Reading the events that came meanwhile (or waiting for the watch's
        # own reader), and no walk.
        ann, bob = figures["churn"]["ann"], figures["churn"]["bob"]
        self.assertLessEqual(bob[0], ann[0] + 5, text)
        self.assertEqual(bob[1]["inotify_add_watch"], 0, text)
        self.assertLessEqual(bob[1]["newfstatat"], ann[1]["newfstatat"] + count, text)


class RootBoundInside(Serving):
    """A bind mount of "/" in a folder a writing user may change: the root
    folder is above every secret, so that mount point is neither removed nor
    renamed. In a scratch root, whose "/" the test may bind."""

    def setUp(self):
        in_scratch_root(self, "rootbind.")
        # Nothing outside the test's folder can change inside.
        self.root.check()
        self.root.check_writable(self.top)
        self.lay_out(self.top)
        self.srv = frames.Server("--conf", self.conf, wrapper=self.root.prefix())
        self.addCleanup(lambda: self.assertEqual(self.srv.stop(), 0, self.srv.tail))

    def test_the_mount_point_of_the_root_folder_stays(self):
        tree = os.path.join(self.pub, "tree")
        point = os.path.join(tree, "root")
        os.makedirs(point)
        empty = os.path.join(self.pub, "empty")
        os.mkdir(empty)
        self.root.run("mount", "--bind", "/", point)
        self.addCleanup(self.root.run, "umount", point)
        inside = self.root.run("stat", "-c", "%d:%i", "/", point).stdout
        self.assertEqual(len(set(inside.split())), 1, "the root folder is bound at the point")
        c = Client(self.srv.kpp, timeout=60.0)
        self.addCleanup(c.close)
        r = c.request(CMD_INIT, [("user", STRING, "wes"),
                                 ("passwd", STRING, self.USERS["wes"][0])])
        self.assertEqual(r["errno"], 0, r)
        refused = (DENIED, REFUSAL % "folder above its configuration file")
        cases = [
            ("rmdir", RMDIR, point),
            ("rmdir2", RMDIR2, point + "\t1"),
            ("remove", REMOVE, point),
            ("remove2", REMOVE2, point + "\t0"),
            ("rename", RENAME, "%s\t%s/moved\t0" % (point, tree)),
            ("rename of a folder onto it", RENAME, "%s\t%s\t1" % (empty, point)),
        ]
        for label, code, text in cases:
            with self.subTest(route=label):
                r = req.ioctl(c, code, text)
                self.assertEqual((r["errno"], r["errno_str"]), refused)
                self.assertEqual(self.root.run("stat", "-c", "%d:%i", point).stdout, inside.split()[1]
                                 + "\n", "the mount point stays")
                self.assertTrue(os.path.isdir(empty))


class MountedOverTheWay(Serving):
    """The folder above the configuration's bound into a user's area, then
    another folder bound over that folder above: the configuration's folder,
    reached through the first bind, stays refused whole while the versions
    held from it are still there. In a scratch root of the test's own."""

    def setUp(self):
        in_scratch_root(self, "overway.")
        self.root.check()
        self.root.check_writable(self.top)
        self.etc = os.path.join(self.top, "etc")
        os.mkdir(self.etc)
        self.lay_out(self.etc)
        self.pub = os.path.join(self.top, "pub")
        os.mkdir(self.pub)
        self.srv = frames.Server("--conf", self.conf, wrapper=self.root.prefix())
        self.addCleanup(lambda: self.assertEqual(self.srv.stop(), 0, self.srv.tail))

    def bind(self, source, target):
        os.makedirs(target, exist_ok=True)
        self.root.run("mount", "--bind", source, target)
        self.addCleanup(self.root.run, "umount", "-l", target)

    def test_the_folder_of_the_secrets_stays_refused_under_a_mount_above_it(self):
        new = self.write(os.path.join(self.conf_dir, "users.new"), "[wal]\nshell_enable=1\n")
        c = self.login("wal")
        refused = (DENIED, REFUSAL % "folder of its configuration file")
        self.assertEqual(self.open2(c, new), refused)
        # The admin binds the folder above into the user's area...
        b1 = os.path.join(self.pub, "b1")
        self.bind(self.etc, b1)
        through = os.path.join(b1, "conf", "users.new")
        self.assertEqual(self.open2(c, through), refused)
        # ... then another folder over that folder above: the names lead
        # elsewhere, and the folder the versions held were taken from is
        # found by its descriptor, not by a path the mount changed.
        other = os.path.join(self.top, "other")
        os.mkdir(other)
        self.bind(other, self.etc)
        errno, text = self.open2(c, through)
        self.assertEqual(errno, DENIED)
        self.assertIn(text, [REFUSAL % ("folder of its " + what)
                             for what in ("configuration file", "users file")])
        self.assertEqual(self.open2(c, os.path.join(b1, "conf", "users.ini")),
                         (DENIED, REFUSAL % "users file"))


if __name__ == "__main__":
    unittest.main()
