"""Shares of the daemon's descriptors between its users, through the
independent Python peer against kp_test_srv run under a low descriptor
limit (prlimit on the running daemon), so every case takes seconds.

Whatever users without the shell right hold (handles, delete-on-close
marks, sessions), together and each, the admin and new logins still get in
and are served; a refused request, however it is refused, changes nothing
on disk; every refusal names its limit and its setting.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import base64
import os
import resource
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kpp_client import Closed, frame as kpp_frame  # noqa: E402
from kpp_payload import BINARY, INT32, INT64, STRING, encode_payload  # noqa: E402
from kpp_requests import close, ioctl, open2, open_, opendir, opendir2, wopen  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
from test_budgets import From  # noqa: E402

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
PW = "user-pw.77"
TOO_MANY_OPEN = -106
# open2 flags, open's portable flags, wopen's words.
O_READ, O_WRITE, O_RDWR, O_CREAT, O_TRUNC = 0, 1, 2, 4, 0x10
PF_WO, PF_TRUNC = 0x2, 0x20
GENERIC_READ, GENERIC_WRITE, OPEN_EXISTING, TRUNCATE_EXISTING = 0x80000000, 0x40000000, 3, 5
FCLOSE_DEL = 10104
MFILE_OPEN, MFILE_RET, MFILE_WRITE = 10130, 10132, 10135
MFILE_CLOSE, RDIR_OPEN, RDIR_CLOSE, HASH_INIT = 10131, 10120, 10121, 10103
RSYNC_INIT, RSYNC_EXIT = 10150, 10151
SHELL, SHELL_OPEN, SHELL_PIPE = 10201, 1, 0
LIMIT = 256  # the daemon's descriptor limit in every case


def login(c, user, passwd=PW):
    return c.request(1, [("user", STRING, user), ("passwd", STRING, passwd)])


def ioctl2(c, code, data=b"", olen=0):
    return c.request(8, [("fd", INT64, 0), ("cmd", INT32, code), ("data", BINARY, data + b"\0"),
                         ("olen", INT32, olen)])


def mfile_write(c, base, name, body):
    """A multi-file write of one whole file: its result line."""
    item = b"%s\t%s\t2\t1a4\t0\t0\t5f5e1000\t5f5e1000\t0\t0\t" % (name, base64.b64encode(body))
    r = ioctl2(c, MFILE_WRITE, os.fsencode(base) + b"\t" + item)
    assert r["errno"] == 0, r
    data = b""
    while not data.endswith(b"\n"):
        r = ioctl2(c, MFILE_RET, olen=4096)
        assert r["errno"] == 0 and r["data"], r
        data += r["data"]
    return data


class Shares(unittest.TestCase):
    # Users of the user file: name -> rights; all log in with PW.
    users = {}

    def start(self, **settings):
        base = os.environ.get("KP_TEST_TMP") or None
        self.tmp = tempfile.mkdtemp(prefix="shares.", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp)
        self.dir = os.path.join(self.tmp, "F")
        os.mkdir(self.dir)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            for name, rights in self.users.items():
                f.write("[%s]\npasswd=%s\n%s" % (name, PW, "".join(
                    "%s=1\n" % r for r in rights)))
        conf = os.path.join(self.tmp, "kpmo.ini")
        kpmo = dict({"user": ADMIN, "passwd": ADMIN_PW, "user_conf": users}, **settings)
        with open(conf, "w") as f:
            f.write("[kpmo]\n" + "".join("%s=%s\n" % kv for kv in kpmo.items()))
        self.srv = frames.Server("--conf", conf)
        self.clients = []
        self.addCleanup(self.stop)
        _, hard = resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.srv.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, hard))

    def stop(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.srv.stop(), 0, "the server stops cleanly: " + self.srv.tail)

    def connect(self, source="127.0.0.1"):
        c = From(self.srv.kpp, source)
        self.clients.append(c)
        return c

    def session(self, user, passwd=PW, source="127.0.0.1"):
        c = self.connect(source)
        r = login(c, user, passwd)
        self.assertEqual(r["errno"], 0, r)
        return c

    def admin(self):
        # From another address: no cap of the first one's counts.
        return self.session(ADMIN, ADMIN_PW, "127.0.0.2")

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.srv.proc.pid))

    def put(self, name, data):
        p = os.path.join(self.dir, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def flood(self, c, path, flag=O_READ):
        """Opens path from c until refused: the handles and the refusal."""
        fds = []
        while True:
            r = open2(c, path, flag)
            if r["errno"] != 0:
                return fds, r
            fds.append(r["fd"])
            self.assertLess(len(fds), LIMIT, "never refused")

    def assert_refused(self, r, *texts):
        self.assertEqual((r["errno"], r.get("fd", 0)), (TOO_MANY_OPEN, 0), r)
        self.assertTrue(any(t in r["errno_str"] for t in texts), r)


class RefusedOpens(Shares):
    """With the descriptors filled up to the reserve kept for logins, every
    form of open that creates or truncates is refused before it touches the
    file: the victim keeps its bytes and the folder its names."""

    users = {"alice": ["write_enable"], "bob": ["write_enable"], "carol": ["write_enable"]}

    def test_opens_that_create_or_truncate_are_refused_before_the_open(self):
        # The users' own shares wide, so two of them reach the reserve.
        self.start(max_user_handles=100000, fd_admin_reserve=1)
        victim = self.put("victim.txt", b"precious bytes\n" * 100)
        alice, bob = self.session("alice"), self.session("bob")
        carol = self.session("carol")
        self.assertEqual(ioctl2(carol, MFILE_OPEN, b"65536\t3000")["errno"], 0)
        # The multi-file route writes while there is room.
        self.assertEqual(mfile_write(carol, self.dir, b"other.txt", b"made"), b"0\t4\n")
        before = sorted(os.listdir(self.dir))
        _, last = self.flood(alice, victim)
        self.assert_refused(last, "(fd_reserve)")
        _, last = self.flood(bob, victim)
        self.assert_refused(last, "(fd_reserve)")
        new = os.path.join(self.dir, "new.txt")
        forms = [
            ("open2 O_WRONLY|O_TRUNC", lambda: open2(carol, victim, O_WRITE | O_TRUNC)),
            ("open PF_WO|PF_TRUNC", lambda: open_(carol, victim, PF_WO | PF_TRUNC)),
            ("wopen truncate existing",
             lambda: wopen(carol, victim, GENERIC_WRITE, TRUNCATE_EXISTING)),
            ("open2 O_WRONLY|O_CREAT new", lambda: open2(carol, new, O_WRITE | O_CREAT)),
            ("multi-file write", lambda: mfile_write(carol, self.dir, b"victim.txt", b"gone")),
        ]
        for what, send in forms:
            with self.subTest(what):
                r = send()
                if isinstance(r, bytes):
                    self.assertEqual(r, b"1\t%d\n" % TOO_MANY_OPEN)
                else:
                    self.assert_refused(r, "the last 64 of 256 are kept for logins (fd_reserve)")
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious bytes\n" * 100)
                self.assertEqual(sorted(os.listdir(self.dir)), before)


class UserShares(Shares):
    users = {"ro1": [], "ro2": [], "w": ["write_enable"], "bob": []}

    def test_two_read_only_users_leave_room_for_the_admin_and_a_write_user(self):
        self.start()
        p = self.put("f", b"x")
        ro1, ro2 = self.session("ro1"), self.session("ro2")
        # Limit 256: 64 kept for logins, 48 of the rest for the admin; the
        # other users hold 144 together, each at most a third.
        for c in (ro1, ro2):
            fds, last = self.flood(c, p)
            self.assert_refused(last, "too many open handles of user ro")
            self.assertIn("(max_user_handles=48;", last["errno_str"])
        w = self.session("w")
        r = open2(w, os.path.join(self.dir, "made"), O_WRITE | O_CREAT)
        self.assertEqual(r["errno"], 0, r)
        fds, last = self.flood(w, p)
        self.assert_refused(last, "(max_user_handles=48;", "(fd_admin_reserve)")
        # Every user without the shell right is at its end: still the admin
        # logs in and opens, up to the descriptors outside the reserve.
        admin = self.admin()
        fds, last = self.flood(admin, p)
        self.assertGreater(len(fds), 16, "the admin's reserve was left to it")
        self.assert_refused(last, "(fd_reserve)", "(max_user_handles=96;")
        self.assertLessEqual(self.open_fds(), LIMIT - 64 + 1, "the login reserve stays free")
        # And new logins still get in.
        self.session("bob", source="127.0.0.3")

    def test_an_open_refused_at_the_share_leaves_nothing_held(self):
        # A user holds her share less two handles in one session; a second
        # session of hers takes one more place, and each open it sends, of
        # any form and its first request among them, is refused: the daemon
        # then holds the descriptors it held before.
        self.start()
        p = self.put("f", b"x")
        rows = [
            ("ro1", [("opendir", lambda c: opendir(c, self.dir)),
                     ("open2", lambda c: open2(c, p, O_READ)),
                     ("wopen", lambda c: wopen(c, p, GENERIC_READ, OPEN_EXISTING))]),
            ("ro2", [("opendir2", lambda c: opendir2(c, self.dir, "", 0)),
                     ("open", lambda c: open_(c, p, 0)),
                     ("opendir", lambda c: opendir(c, self.dir))]),
        ]
        for user, sends in rows:
            first = self.session(user)
            fds, last = self.flood(first, p)
            refusal = "too many open handles of user %s (max_user_handles=48;" % user
            self.assert_refused(last, refusal)
            self.assertEqual(close(first, fds.pop())["errno"], 0)
            second = self.session(user)
            for what, send in sends:
                with self.subTest(user=user, request=what):
                    before = self.open_fds()
                    self.assert_refused(send(second), refusal)
                    self.assertEqual(self.open_fds(), before, "a refused open holds nothing")

    def test_delete_marks_count_in_the_share_and_leave_the_admin_served(self):
        self.start()
        c = self.session("w")
        marked = 0
        last = None
        for i in range(LIMIT):
            p = self.put("d%d" % i, b"x")
            r = open2(c, p, O_RDWR)
            if r["errno"] != 0:
                last = r
                break
            r = ioctl(c, FCLOSE_DEL, "1", r["fd"])
            if r["errno"] != 0:
                last = r
                break
            marked += 1
        self.assert_refused(last, "too many open handles of user w (max_user_handles=48;")
        # One session, and a descriptor for each handle and each mark.
        self.assertLessEqual(1 + 2 * marked, 48)
        self.assertGreaterEqual(1 + 2 * marked + 2, 48, "refused at the share, not before")
        admin = self.admin()
        r = open2(admin, os.path.join(self.dir, "d0"), O_READ)
        self.assertEqual(r["errno"], 0, r)
        # Marks taken off give their place back; the marked files go with
        # their handles when the session ends.
        c.close()
        frames.wait_until(lambda: not os.path.exists(os.path.join(self.dir, "d0")),
                          "marked files removed at close")
        c = self.session("w")
        r = open2(c, os.path.join(self.dir, "d%d" % marked), O_READ)
        self.assertEqual(r["errno"], 0, r)

    def test_one_users_logins_leave_the_login_reserve(self):
        # (settings, the refusal ro1's logins meet at last)
        rows = [
            ({}, "too many open handles of user ro1 (max_user_handles=48;"),
            ({"max_user_sessions": 10}, "too many sessions of user ro1 (max_user_sessions=10)"),
        ]
        for settings, refusal in rows:
            with self.subTest(settings=settings):
                self.start(**settings)
                sessions, last = 0, None
                while last is None:
                    c = self.connect()
                    try:
                        r = login(c, "ro1")
                    except (Closed, OSError) as e:
                        self.fail("login %d dropped (%s): the descriptors ran out" %
                                  (sessions + 1, e))
                    if r["errno"] == 0:
                        sessions += 1
                        self.assertLess(sessions, LIMIT, "never refused")
                    else:
                        last = r
                        c.close()
                self.assertEqual(last["errno"], TOO_MANY_OPEN, last)
                self.assertIn(refusal, last["errno_str"])
                # Others still log in and are served, the admin included.
                for user, source in (("bob", "127.0.0.3"), ("ro2", "127.0.0.4")):
                    b = self.session(user, source=source)
                    self.assertEqual(open2(b, self.put("f", b"x"), O_READ)["errno"], 0)
                admin = self.admin()
                self.assertEqual(open2(admin, self.put("f", b"x"), O_READ)["errno"], 0)
                # A session that ends gives its place back.
                self.clients[0].close()
                frames.wait_until(lambda: self.relogin("ro1"), "a session's place given back")
                self.doCleanups()

    def test_worker_sessions_count_in_the_share_and_leave_the_admin_served(self):
        def listing(c):
            return ioctl2(c, RDIR_OPEN, os.fsencode(self.dir) + b"\t0\t20000\t\t\t\t\t\t\t-1")

        def multi_file(c):
            return ioctl2(c, MFILE_OPEN, b"65536\t3000")

        def hashing(c):
            r = open2(c, os.path.join(self.dir, "f"), O_READ)
            self.assertEqual(r["errno"], 0, r)
            h = ioctl2(c, HASH_INIT, b"%x\t1\t65536\t1" % r["fd"])
            if h["errno"] != 0:
                close(c, r["fd"])
            return h

        # (kind, its open, the request that ends it; None: only the end of
        # its connection). Each connection is a session; the first also
        # holds a handle, so the share runs out at a worker's open, not at a
        # login, for every kind's count.
        def rsync(c):
            return ioctl2(c, RSYNC_INIT, b"32\t8192")

        rows = [("listing", listing, RDIR_CLOSE), ("multi-file", multi_file, MFILE_CLOSE),
                ("hashing", hashing, None), ("rsync", rsync, RSYNC_EXIT)]
        for kind, start, end in rows:
            with self.subTest(kind):
                self.start()
                p = self.put("f", b"x" * 4096)
                first = self.session("ro1")
                self.assertEqual(open2(first, p, O_READ)["errno"], 0)
                served, last = [], None
                c = first
                while last is None:
                    r = start(c)
                    if r["errno"] != 0:
                        last = r
                        break
                    served.append(c)
                    self.assertLess(len(served), LIMIT, "never refused")
                    c = self.connect()
                    r = login(c, "ro1")
                    self.assertEqual(r["errno"], 0, "%d %s sessions held, then the login "
                                     "was refused: they held nothing" % (len(served), kind))
                self.assert_refused(last, "too many open handles of user ro1 "
                                    "(max_user_handles=48;")
                self.assertGreater(len(served), 3)
                # Another user and the admin are served.
                for user, source in (("ro2", "127.0.0.3"), (ADMIN, "127.0.0.2")):
                    other = self.session(user, ADMIN_PW if user == ADMIN else PW, source)
                    r = start(other)
                    self.assertEqual(r["errno"], 0, (user, r))
                # An ended session gives its place back: the refused
                # connection opens one then.
                if end is not None:
                    self.assertEqual(ioctl2(served[-1], end)["errno"], 0)
                    self.assertEqual(start(c)["errno"], 0)
                else:
                    served[-1].close()
                    frames.wait_until(lambda: start(c)["errno"] == 0,
                                      "a %s session's place given back" % kind)
                self.doCleanups()

    def relogin(self, user):
        c = self.connect()
        try:
            if login(c, user)["errno"] == 0:
                return True
        except (Closed, OSError):
            pass
        c.close()
        return False


class ShellShares(Shares):
    """Remote shells hold pipes, a pidfd and reader threads: they count in
    the share of the user with the shell right that runs them."""

    users = {"sh": ["shell_enable"]}

    def shell(self, source="127.0.0.1"):
        """A logged-in connection that asked for a shell on pipes running
        cat: the connection and the payload of its first frame."""
        c = self.session("sh", source=source)
        data = b"\t\t\t\t%d\tcat\0" % SHELL_PIPE
        c.send_raw(kpp_frame(20, encode_payload(
            [("fd", INT64, 0), ("cmd", INT32, SHELL), ("len", INT32, len(data)),
             ("data", BINARY, data)])))
        t, n = struct.unpack("<BI", c._read(5))
        self.assertEqual(t, SHELL_OPEN)
        return c, c._read(n)

    def test_shells_count_in_the_share_and_leave_the_admin_served(self):
        self.start()
        shells, refusal = [], None
        while refusal is None:
            c, opened = self.shell()
            if opened == b"OK\0":
                shells.append(c)
                self.assertLess(len(shells), LIMIT, "never refused")
            else:
                refusal = opened
        self.assertIn(b"too many open handles of user sh (max_user_handles=96;", refusal)
        self.assertGreater(len(shells), 3)
        admin = self.admin()
        self.assertEqual(open2(admin, self.put("f", b"x"), O_READ)["errno"], 0)
        # A shell that ends gives its place back.
        shells[0].close()
        frames.wait_until(lambda: self.shell("127.0.0.3")[1] == b"OK\0",
                          "a shell's place given back")


if __name__ == "__main__":
    unittest.main()
