"""The kpmo program's own secrets as its users meet them: a user without the
shell right and without rules opens neither the program's configuration,
its users file, its key, nor its own process under /proc, and the start
warns of that user, who reaches the configuration's folder too; the
program's own user still reaches them. The shared
helpers are those of test_kpmo_bin."""

import os
import signal
import unittest

from test_kpmo_bin import ANY, WAIT, Case
from kpp_client import Client
from kpp_payload import INT32, INT64, STRING

ADMIN, ADMIN_PW = "admin", "Adm1n-pw.x"
BOB, BOB_PW = "bob", "bob-pw.3"
O_RDONLY = 0


class OwnSecrets(Case):
    def test_a_user_without_the_shell_right_reaches_none_of_them(self):
        users = os.path.join(self.dir, "users.ini")
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\n" % (BOB, BOB_PW))
        os.chmod(users, 0o600)
        self.write_ini(kpp=ANY, extra="user=%s\npasswd=%s\nuser_conf=%s\n"
                       % (ADMIN, ADMIN_PW, users))
        os.chmod(self.ini, 0o600)
        self.make_key()
        plain = os.path.join(self.dir, "plain.txt")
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
        # Its rules reach the configuration's folder: once, naming the mend.
        folder = os.path.realpath(self.dir)
        self.assertEqual(out.count("user [%s] reaches [%s], the folder of the configuration file"
                                   % (BOB, folder)), 1, out)
        self.assertIn("path_deny_rule=%s/\n" % folder, out)
        self.assertNotIn("user [%s] reaches" % ADMIN, out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=WAIT), 0, self.output(log))


if __name__ == "__main__":
    unittest.main()
