"""The kpmo program's own secrets as its users meet them: a user without the
shell right and without rules opens neither the program's configuration,
its users file, its key, nor its own process under /proc, and the start
warns of that user, who reaches the configuration's folder too; the
program's own user still reaches them. The certificate, the instance lock
and the log file such a user reads and never changes, by name, by a hard
link or through a file it opened (its times included), makes nothing at
their names, and the next start goes as the first. The shared helpers are
those of test_kpmo_bin."""

import os
import signal
import unittest

from test_kpmo_bin import ANY, WAIT, Case
from kpp_client import Client
from kpp_payload import BINARY, INT32, INT64, STRING
import kpp_requests as req
from waiting import wait_until

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
BOB, BOB_PW = "bob", "bob-pw.3"
O_RDONLY, O_WRONLY, O_TRUNC = 0, 0x1, 0x10
REFUSAL = "Permission denied (the server's own %s: shell_enable=1 only)"
LSETXATTR = 9
REMOVE, RENAME, LINK, CHMOD, CHOWN, UTIME = 10015, 10016, 10023, 10025, 10027, 10029
TRUNCATE, MKFIFO = 10035, 10022
SET_NAME, FCHMOD, FCHOWN, FCLOSE_DEL = 10101, 10102, 10103, 10104
FUTIME, FUTIME2 = 22, 27


class OwnSecrets(Case):
    def test_a_user_without_the_shell_right_reaches_none_of_them(self):
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\n" % (BOB, BOB_PW))
        os.chmod(users, 0o600)
        # kpps serves: its key is one of the secrets.
        self.write_ini(kpp=ANY, kpps=ANY, extra="user=%s\npasswd=%s\nuser_conf=%s\n"
                       % (ADMIN, ADMIN_PW, users))
        os.chmod(self.ini, 0o600)
        self.make_key()
        # Beside the configuration every file is refused: a folder of its own.
        os.mkdir(os.path.join(self.dir, "pub"))
        plain = os.path.join(self.dir, "pub", "plain.txt")
        with open(plain, "w") as f:
            f.write("plain\n")
        proc, log = self.start()
        port = self.ports(proc, log)["kpp"]
        proc_names = ["/proc/%d/mem" % proc.pid, "/proc/%d/environ" % proc.pid]
        cases = [(self.ini, "configuration file"), (users, "users file"),
                 (self.key, "TLS key file")] + [(p, "process under /proc") for p in proc_names]

        def open2(c, path):
            r = c.request(25, [("path", STRING, path), ("flag", INT32, O_RDONLY),
                               ("mode", INT32, 0)])
            if r["errno"] == 0:
                c.request(11, [("fd", INT64, r["fd"])])
            return r["errno"], r["errno_str"]

        for user, pw in ((BOB, BOB_PW), (ADMIN, ADMIN_PW)):
            with Client(port) as c:
                r = c.request(1, [("user", STRING, user), ("passwd", STRING, pw)])
                self.assertEqual(r["errno"], 0, r)
                for path, what in cases:
                    with self.subTest(user=user, path=path):
                        want = ((-10, "Permission denied (the server's own %s: shell_enable=1 "
                                 "only)" % what) if user == BOB else (0, ""))
                        self.assertEqual(open2(c, path), want)
                self.assertEqual(open2(c, plain), (0, ""))
        out = self.output(log)
        self.assertIn("user [%s] has no path_allow_rule" % BOB, out)
        # Its rules reach the configuration's folder, which it is refused
        # whole: once, naming the mend.
        folder = os.path.realpath(self.dir)
        self.assertEqual(out.count("user [%s] reaches [%s], the folder of the configuration file"
                                   % (BOB, folder)), 1, out)
        self.assertIn("keep the configuration in a folder of its own\n", out)
        self.assertNotIn("user [%s] reaches" % ADMIN, out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))

    def test_the_certificate_the_lock_and_the_log_are_read_never_changed(self):
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nwrite_enable=1\n" % (BOB, BOB_PW))
        os.chmod(users, 0o600)
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs)
        logfile = os.path.join(logs, "kpmo.log")
        self.write_ini(kpp=ANY, kpps=ANY, extra="user=%s\npasswd=%s\nuser_conf=%s\n"
                       "[log]\nfile=%s\nfile_mode=a\n" % (ADMIN, ADMIN_PW, users, logfile))
        os.chmod(self.ini, 0o600)
        self.make_key()
        lock = os.path.join(self.dir, "kpmo.lock")
        mine = os.path.join(self.dir, "mine")
        os.mkdir(mine)
        other = os.path.join(mine, "other.txt")
        with open(other, "w") as f:
            f.write("other\n")
        proc, log = self.start()
        port = self.ports(proc, log)["kpp"]
        wait_until(lambda: open(lock).read().startswith("pid %d" % proc.pid), "the lock's line")
        # Made by the admin after the start: the same files by another name.
        twins = {}
        for path in (self.crt, lock, logfile):
            twins[path] = os.path.join(mine, os.path.basename(path) + ".twin")
            os.link(path, twins[path])

        def state(path):
            st = os.lstat(path)
            with open(path, "rb") as f:
                return (st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_mtime_ns,
                        st.st_ctime_ns, f.read(), sorted(os.listxattr(path)))

        def answer(r):
            if r["errno"] == 0 and "fd" in r:
                req.close(c, r["fd"])
            return r["errno"], r["errno_str"]

        def through_handle(path, code, text):
            r = req.open2(c, path, O_RDONLY)
            self.assertEqual(r["errno"], 0, r)
            try:
                return answer(req.ioctl(c, code, text, fd=r["fd"]))
            finally:
                req.close(c, r["fd"])

        def times_of_handle(path, code):
            """futime or futime2 through a handle opened to read."""
            r = req.open2(c, path, O_RDONLY)
            self.assertEqual(r["errno"], 0, r)
            fields = [("fd", INT64, r["fd"]), ("time_access", INT64, 1000000000),
                      ("time_write", INT64, 1000000000), ("time_create", INT64, 0)]
            if code == FUTIME2:
                fields += [("time_access_ns", INT32, 5), ("time_write_ns", INT32, 5),
                           ("time_create_ns", INT32, 0)]
            try:
                return answer(c.request(code, fields))
            finally:
                req.close(c, r["fd"])

        uid, gid = os.getuid(), os.getgid()
        changes = [
            ("open to write", lambda p: answer(req.open2(c, p, O_WRONLY | O_TRUNC))),
            ("open truncating", lambda p: answer(req.open2(c, p, O_RDONLY | O_TRUNC))),
            ("truncate", lambda p: answer(req.ioctl(c, TRUNCATE, "%s\t0" % p))),
            ("remove", lambda p: answer(req.ioctl(c, REMOVE, p))),
            ("rename away", lambda p: answer(req.ioctl(c, RENAME, "%s\t%s.old\t0" % (p, p)))),
            ("rename over it", lambda p: answer(req.ioctl(c, RENAME, "%s\t%s\t1" % (other, p)))),
            ("link over it", lambda p: answer(req.ioctl(c, LINK, "%s\t%s" % (p, other)))),
            ("chmod", lambda p: answer(req.ioctl(c, CHMOD, "%s\t%d" % (p, 0o666)))),
            ("chown", lambda p: answer(req.ioctl(c, CHOWN, "%s\t%d\t%d" % (p, uid, gid)))),
            ("times", lambda p: answer(req.ioctl(c, UTIME, p + "\t0" * 6))),
            ("attribute", lambda p: answer(c.request(LSETXATTR, [
                ("path", STRING, p), ("name", STRING, "user.kp"), ("flags", INT32, 0),
                ("len", INT32, 0), ("data", BINARY, b"")]))),
            ("chmod of the open file", lambda p: through_handle(p, FCHMOD, "%d" % 0o666)),
            ("chown of the open file", lambda p: through_handle(p, FCHOWN, "%d\t%d" % (uid, gid))),
            ("removal at close", lambda p: through_handle(p, FCLOSE_DEL, "1")),
            ("rename of the open file",
             lambda p: through_handle(p, SET_NAME, "%s.moved\t0" % p)),
            ("times of the open file", lambda p: times_of_handle(p, FUTIME)),
            ("times of the open file in nanoseconds", lambda p: times_of_handle(p, FUTIME2)),
            ("a FIFO at its name", lambda p: answer(req.ioctl(c, MKFIFO, "%s\t%d" % (p, 0o644)))),
        ]
        with Client(port) as c:
            r = c.request(1, [("user", STRING, BOB), ("passwd", STRING, BOB_PW)])
            self.assertEqual(r["errno"], 0, r)
            for path, what in ((self.crt, "TLS certificate file"), (lock, "instance lock file"),
                               (logfile, "log file")):
                with open(path, "rb") as f:
                    body = f.read()
                for name in (path, twins[path]):
                    # Read: the certificate is public, the lock names the
                    # process, the log is the admin's to show.
                    with self.subTest(name=name, route="read"):
                        r = req.open2(c, name, O_RDONLY)
                        self.assertEqual(r["errno"], 0, r)
                        got = req.read(c, r["fd"], 1 << 16)["data"]
                        self.assertEqual(got[:len(body)] if path == logfile else got, body)
                        req.close(c, r["fd"])
                    for label, send in changes:
                        with self.subTest(name=name, route=label):
                            before = state(path)
                            self.assertEqual(send(name), (-10, REFUSAL % what))
                            # The log grows by the daemon's own lines.
                            now = state(path)
                            if path == logfile:
                                before, now = before[:5], now[:5]
                            self.assertEqual(now, before, "a refused change changed it")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))
        # The next start takes them as the first did.
        proc, log = self.start(name="again.log")
        self.ports(proc, log)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


if __name__ == "__main__":
    unittest.main()
