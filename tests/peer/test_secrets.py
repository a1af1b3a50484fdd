"""The server's own secrets through the independent Python peer against
kp_test_srv loading a real configuration: its configuration file, the users
file, the TLS key, the login audit file (by their names, a hard link, a
symbolic link and another spelling) and its own process under /proc are
refused to users without the shell right on every route that reads a file
(open, open2, wopen, block-device opens, path hashing, rsync signatures,
multi-file reads), whatever their rules allow, while a user with the shell
right still reaches them. Refused writes change nothing, listings show the
names without content hashes, and the start warns of each user that no
allow rule bounds.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Client  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING  # noqa: E402
import kpp_requests as req  # noqa: E402
from rdir_peer import Conn, esc, parse_tree  # noqa: E402
import test_kpp_frames as frames  # noqa: E402

CMD_INIT, CMD_IOCTL2 = 1, 8
PF_RO, PF_RW, PF_TRUNC, PF_BDEV = 0x1, 0x4, 0x20, 0x8000
OF_RDONLY, OF_WRONLY, OF_TRUNC = 0x0, 0x1, 0x10
GENERIC_READ, GENERIC_WRITE, OPEN_EXISTING, TRUNCATE_EXISTING = 0x80000000, 0x40000000, 3, 5
CRC32 = 10010
RSYNC_INIT, SIG_OPEN, SIG_CLOSE, PATCH_OPEN = 10150, 10152, 10153, 10159
MFILE_OPEN, MFILE_RET, MFILE_READ, MFILE_WRITE = 10130, 10132, 10133, 10135
REMOVE, RENAME, LINK, TRUNCATE = 10015, 10016, 10023, 10035
RDIR_OPEN_TREE, RDIR_HASH = 0x200, 0x10
DENIED = -10
REFUSAL = "Permission denied (the server's own %s: shell_enable=1 only)"

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
USERS = {
    "bob": ("bob-pw.3", ""),  # reads, no rules
    "wes": ("wes-pw.5", "write_enable=1\n"),  # writes, no rules
    "ali": ("ali-pw.8", None),  # an allow rule that covers every secret
    "ann": ("ann-pw.2", "shell_enable=1\n"),  # the admin's right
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
                extra = "path_allow_rule=%s/,/proc/\n" % t
            lines.append("[%s]\npasswd=%s\n%s" % (name, pw, extra))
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
        cls.srv = frames.Server("--conf", cls.conf)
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
        """Every entry of the folder with what a change would alter."""
        out = {}
        for d, dirs, files in os.walk(self.tmp):
            for n in dirs + files:
                p = os.path.join(d, n)
                st = os.lstat(p)
                body = b""
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        body = f.read()
                out[p] = (st.st_ino, st.st_nlink, st.st_mode, st.st_size, st.st_mtime_ns, body)
        return out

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
        for user in ("ali", "ann", ADMIN):
            self.assertNotIn("user [%s] has no path_allow_rule" % user, log)


if __name__ == "__main__":
    unittest.main()
