"""The files the daemon adopts beside its configuration (the instance lock,
the log file, the login audit file, a copy it saves, the key and
certificate) are its own: owned by root or the
daemon's account and writable by no one else, or the start stops, naming
the file and what is wrong with it. No command trusts a lock that another
account owns or may write. The other account is nobody, as root makes it;
the helpers are those of test_kpmo_bin."""

import fcntl
import os
import re
import shutil
import socket
import subprocess
import unittest

from readme_text import quoted
from test_kpmo_bin import ANY, BIN, WAIT, Case, listening
from waiting import output_file, read_bytes, wait_until

from kpp_client import Client  # noqa: E402 (the peer's folder is on the path now)
from kpp_payload import STRING  # noqa: E402

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
ROOT = os.geteuid() == 0


def nobody_name():
    return "nobody (uid %d)" % NOBODY


@unittest.skipUnless(ROOT, "needs root to act as another account")
class Planted(Case):
    """A configuration in a sticky folder of root's, as /tmp, which the
    start's folder check takes: another account may make files there at
    the names the daemon adopts before it starts."""

    SECRET = "0123456789abcdef-shell"

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o711)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.ini = os.path.join(self.tmp, "kpmo.ini")
        self.lock = os.path.join(self.tmp, "kpmo.lock")
        self.write_conf()

    def write_conf(self, extra="", debug="shell_server_port=0\n"):
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nkpps_server_port=0\n"
                    "user=root\npasswd=Own-pw.4242\n%s[debug]\nhttp_server_port=0\n%s"
                    % (ANY, extra, debug))
        os.chmod(self.ini, 0o600)

    def plant(self, name, text=""):
        """What nobody does there: `umask 0; printf ... > name`."""
        r = subprocess.run([*AS_NOBODY, "sh", "-c", 'umask 0; printf %s "$1" > "$2"', "sh", text,
                            name], cwd=self.tmp, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(self.tmp, name)
        self.assertEqual(os.stat(path).st_uid, NOBODY)
        return path

    def made_by_root(self, name, text, mode):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def start_ends(self, *args, name="out.log"):
        """A serving start that must end: (its code, its output)."""
        proc, log = self.start("-q", *args, name=name)
        wait_until(lambda: proc.poll() is not None or listening(self.output(log)),
                   "the start's end or its listening line")
        return proc.poll(), self.output(log)

    def lock_line(self, why):
        return ("instance lock [%s] is not this daemon's: %s; another account may have put it "
                "there for the commands that read it to trust: remove it (rm %s), and keep the "
                "configuration in a folder that only root or the daemon's user may write\n"
                % (self.lock, why, self.lock))

    def test_a_lock_another_account_made_or_may_write_stops_the_start(self):
        other = os.path.join(self.dir, "other")
        with open(other, "w") as f:
            f.write("root's\n")
        # (what stands at the lock's name, how it is made, why it is refused)
        rows = [("nobody's, as umask 0 makes it", lambda: self.plant("kpmo.lock", "pid 1\n"),
                 "owned by %s, who is neither root nor the daemon's user" % nobody_name()),
                ("root's, others may write it",
                 lambda: self.made_by_root("kpmo.lock", "pid 1\n", 0o666),
                 "mode 0666 lets other users write it"),
                ("a link to root's file", lambda: os.symlink(other, self.lock),
                 "a symbolic link, not the daemon's file")]
        for what, make, why in rows:
            with self.subTest(lock=what):
                make()
                before = os.lstat(self.lock)
                rc, out = self.start_ends(name="%s.log" % len(what))
                self.assertEqual(rc, 1, out)
                self.assertIn(self.lock_line(why), out)
                self.assertNotIn("listening", out)
                # Nothing of it taken: not written, not narrowed.
                after = os.lstat(self.lock)
                self.assertEqual((after.st_ino, after.st_mode, after.st_uid, after.st_size),
                                 (before.st_ino, before.st_mode, before.st_uid, before.st_size))
                with open(other) as f:
                    self.assertEqual(f.read(), "root's\n")
                os.unlink(self.lock)
        # Once it is gone, the start makes its own.
        proc, log = self.start("-q", name="own.log")
        self.ports(proc, log)
        st = os.stat(self.lock)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))

    def test_another_accounts_lock_on_its_file_is_not_an_instance(self):
        self.plant("kpmo.lock", "hi")
        fd = os.open(self.lock, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        rc, out = self.start_ends()
        self.assertEqual(rc, 1, out)
        self.assertNotIn("already running", out)
        self.assertNotIn("(hi)", out)
        self.assertIn(self.lock_line("owned by %s, who is neither root nor the daemon's user"
                                     % nobody_name()), out)

    def test_e_sends_no_secret_to_the_shell_a_foreign_lock_names(self):
        self.write_conf(debug="shell_server_port=%d\nshell_server_secret=%s\n" % (ANY, self.SECRET))
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        text = "pid 1, kpp://127.0.0.1:1\ndebug shell tcp://127.0.0.1:%d\n" % (
            listener.getsockname()[1])
        # (how the lock is made, why -e does not trust it)
        rows = [(lambda: self.plant("kpmo.lock", text),
                 "owned by %s, who is neither root nor the daemon's user" % nobody_name()),
                (lambda: self.made_by_root("kpmo.lock", text, 0o646),
                 "mode 0646 lets other users write it")]
        for make, why in rows:
            with self.subTest(why=why):
                make()
                r = self.run_bin("-q", "-c", self.ini, "-e", "show config")
                os.unlink(self.lock)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("-e: the instance lock [%s] is not the daemon's: %s; the debug "
                              "shell it names is not used\n" % (self.lock, why), r.stderr)
                # Whatever -e connected to is queued before it ends.
                with self.assertRaises(BlockingIOError):
                    listener.accept()[0].close()

    def test_the_tools_tell_of_no_instance_by_a_foreign_lock(self):
        self.plant("kpmo.lock", "pid 4242, kpp://127.0.0.1:1\n")
        fd = os.open(self.lock, os.O_RDWR)
        self.addCleanup(os.close, fd)
        # Both locks an instance takes: the whole file, and a record.
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = self.run_bin("-q", "-c", self.ini, "-s", "create_user_pwd=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("4242", r.stdout + r.stderr)
        self.assertNotIn("the instance that holds", r.stderr)

    def test_a_log_file_of_another_account_stops_the_start_and_keeps_its_text(self):
        log = os.path.join(self.tmp, "kpmo.log")
        self.write_conf(extra="", debug="shell_server_port=0\n[log]\nfile=%s\n" % log)
        # (how the file is made, why it is refused)
        rows = [(lambda: self.plant("kpmo.log", "planted\n"),
                 "owned by %s, who is neither root nor the daemon's user and may read and "
                 "rewrite the log: remove it, and the daemon makes its own" % nobody_name()),
                (lambda: self.made_by_root("kpmo.log", "planted\n", 0o664),
                 "mode 0664 lets other users rewrite the log: make it writable by its owner "
                 "alone (chmod go-w)")]
        for make, why in rows:
            with self.subTest(why=why):
                make()
                rc, out = self.start_ends(name="log%d.log" % len(why))
                self.assertEqual(rc, 1, out)
                self.assertIn("the log file [%s] cannot be opened: %s" % (log, why), out)
                with open(log) as f:
                    self.assertEqual(f.read(), "planted\n")
                os.unlink(log)

    def test_a_login_audit_file_not_the_daemons_own_stops_the_start_and_keeps_its_text(self):
        audit = os.path.join(self.tmp, "login.log")
        self.write_conf(debug="shell_server_port=0\n[login]\nlogin_file=%s\n" % audit)
        other = os.path.join(self.dir, "other")
        with open(other, "w") as f:
            f.write("root's\n")
        # (how the file is made, why it is refused)
        rows = [(lambda: self.plant("login.log", "planted\n"),
                 "owned by %s, who is neither root nor the daemon's user and may read and "
                 "rewrite its records: remove it, and the daemon makes its own" % nobody_name()),
                (lambda: self.made_by_root("login.log", "planted\n", 0o664),
                 "mode 0664 lets other users rewrite its records: make it writable by its owner "
                 "alone (chmod go-w)"),
                (lambda: os.symlink(other, audit),
                 "a symbolic link, not a file: name the file it leads to")]
        for make, why in rows:
            with self.subTest(why=why):
                make()
                before = os.lstat(audit)
                rc, out = self.start_ends(name="audit%d.log" % len(why))
                self.assertEqual(rc, 1, out)
                self.assertIn("the login audit file [%s] cannot be opened: %s\n" % (audit, why),
                              out)
                self.assertNotIn("listening", out)
                after = os.lstat(audit)
                self.assertEqual((after.st_ino, after.st_mode, after.st_uid, after.st_size),
                                 (before.st_ino, before.st_mode, before.st_uid, before.st_size))
                with open(other) as f:
                    self.assertEqual(f.read(), "root's\n")
                os.unlink(audit)
        self.assertEqual(quoted(r"the login audit file \[").replace("/tmp/login.log", audit),
                         "the login audit file [%s] cannot be opened: %s" % (audit, rows[0][1]))
        # Once it is gone, the start makes its own, and a login goes into it.
        proc, log = self.start("-q", name="own.log")
        with Client(self.ports(proc, log)["kpp"], timeout=WAIT) as c:
            r = c.request(1, [("user", STRING, "root"), ("passwd", STRING, "Own-pw.4242")])
            self.assertEqual(r["errno"], 0, r)
        wait_until(lambda: b"login from" in read_bytes(audit), "the login's record")
        st = os.stat(audit)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))

    def test_a_saved_copy_is_not_given_to_the_account_that_made_the_file(self):
        # The update's carry-over into a new file that nobody made: the copy
        # that holds the old password stays root's, for root alone to read.
        old = self.made_by_root("old.ini", "[kpmo]\nuser=root\npasswd=Old-pw.4242\n", 0o600)
        new = self.plant("new.ini", "[kpmo]\nuser=\npasswd=\n")
        r = self.run_bin("-q", "-s", "new_wconf=" + new, "-s", "old_rconf=" + old)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("[%s] is owned by %s, who is neither root nor this program's user: the "
                      "saved copy stays this program's, readable by its owner alone"
                      % (new, nobody_name()), r.stderr)
        st = os.lstat(new)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o600))
        with open(new) as f:
            self.assertIn("passwd=Old-pw.4242", f.read())


@unittest.skipUnless(ROOT, "needs root to give files to another account")
class KeyOfAnotherAccount(Case):
    """The key and certificate the daemon serves with."""

    def test_a_key_or_certificate_another_account_owns_or_may_write_stops_the_start(self):
        self.write_ini(kpp=0, kpps=ANY)
        self.make_key()
        with open(self.ini) as f:
            at = {key: "%s:%d: %s" % (self.ini, n + 1, key) for n, line in enumerate(f)
                  for key in ("kpps_key_file", "kpps_crt_file") if line.startswith(key + "=")}
        new = ("remove both files and make new ones: %s -c %s -s new_key_x509_file=1\n"
               % (BIN, self.ini))
        # (the file, its owner, its mode, the line)
        rows = [(self.key, NOBODY, 0o600,
                 "%s: [%s] is owned by %s, who is neither root nor the daemon's user and may have "
                 "put a key there that it knows; %s" % (at["kpps_key_file"], self.key,
                                                        nobody_name(), new)),
                (self.crt, 0, 0o666,
                 "%s: mode 0666 of [%s] lets other users change it, and may have let them put a "
                 "key there that they know; %s" % (at["kpps_crt_file"], self.crt, new))]
        for path, uid, mode, line in rows:
            with self.subTest(path=path):
                st = os.stat(path)
                os.chown(path, uid, -1)
                os.chmod(path, mode)
                try:
                    r = self.run_bin("-q", "-c", self.ini)
                finally:
                    os.chown(path, st.st_uid, -1)
                    os.chmod(path, st.st_mode & 0o7777)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(line, r.stderr)
                self.assertNotIn("listening", r.stdout + r.stderr)

    def test_a_link_of_another_account_on_the_way_to_the_key_stops_the_start(self):
        keys = os.path.join(self.dir, "keys")
        os.mkdir(keys)
        link = os.path.join(self.dir, "k")
        os.symlink("keys", link)
        os.lchown(link, NOBODY, NOBODY)
        self.key = os.path.join(link, "kpmo.key")
        self.write_ini(kpp=0, kpps=ANY)
        self.make_key()
        r = self.run_bin("-q", "-c", self.ini)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("%s: the link %s on the way is owned by %s, who is neither root nor the "
                      "daemon's user and can swap it, and with it the key the kpps listener "
                      "serves with; give it to root or the daemon's user (chown -h root %s), or "
                      "name the file without it\n" % (self.key, link, nobody_name(), link),
                      r.stderr)
        os.lchown(link, 0, 0)
        proc, log = self.start("-q")
        self.assertIn("kpps", self.ports(proc, log))


@unittest.skipUnless(ROOT, "needs root to start the program as another account")
class WithoutRoot(Case):
    """A daemon of nobody's, its configuration in a folder of root's as
    /opt/kpmo/etc: it cannot make its lock there, and reads the file by its
    group."""

    def setUp(self):
        super().setUp()
        # Copies nobody may run, in folders nobody may pass through.
        os.chmod(self.dir, 0o711)
        self.exe, _ = self.apart()
        self.etc = os.path.join(self.dir, "etc")
        os.mkdir(self.etc, 0o755)
        self.ini = os.path.join(self.etc, "kpmo.ini")
        with open(self.ini, "w") as f:
            f.write("[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\nkpps_server_port=0\n"
                    "user=admin\npasswd=Adm1n-pw.x\n[debug]\nshell_server_port=0\n"
                    "http_server_port=0\n" % ANY)

    def start_as_nobody(self, name):
        log = output_file(os.path.join(self.dir, name))
        proc = subprocess.Popen([*AS_NOBODY, self.exe, "-q", "-c", self.ini], stdout=log,
                                stderr=log, stdin=subprocess.DEVNULL, cwd="/")
        self.addCleanup(self.reap, proc, log)
        wait_until(lambda: proc.poll() is not None or listening(self.output(log)),
                   "the start's end or its listening line")
        return proc, self.output(log)

    def test_without_a_lock_a_second_start_is_refused_all_the_same(self):
        os.chown(self.ini, NOBODY, NOBODY)
        os.chmod(self.ini, 0o600)
        lock = os.path.join(self.etc, "kpmo.lock")
        first, out = self.start_as_nobody("first.log")
        self.assertIsNone(first.poll(), out)
        self.assertIn("instance lock [%s] cannot be made: Permission denied; a second start of "
                      "this configuration is still refused" % lock, out)
        second, said = self.start_as_nobody("second.log")
        self.assertEqual(second.poll(), 1, said)
        self.assertIn("already running (pid %d holds [%s]; no instance lock can be made at [%s], "
                      "so the file itself tells that it runs; stop it (kill %d), then start "
                      "again)\n" % (first.pid, self.ini, lock, first.pid), said)
        self.assertNotIn("listening", said)

    def test_the_mend_of_a_file_it_reads_by_its_group_keeps_it_readable(self):
        # root:nogroup 0640, the daemon in that group: others of the group
        # read the password too.
        os.chown(self.ini, 0, NOBODY)
        os.chmod(self.ini, 0o640)
        proc, out = self.start_as_nobody("group.log")
        self.assertIsNone(proc.poll(), out)
        m = re.search(r"%s: mode 0640 lets other users read the secrets it holds \(passwd\); make "
                      r"it its owner's alone: as root: (.*)\n" % re.escape(self.ini), out)
        self.assertTrue(m, out)
        self.assertEqual(m.group(1), "chown nobody %s && chmod 600 %s" % (self.ini, self.ini))
        # The mend the README quotes, for its account and file.
        self.assertEqual(quoted(r"as root: chown ").replace("kpmo /", "nobody /").replace(
            "/etc/kpmo/kpmo.ini", self.ini), "as root: " + m.group(1))
        proc.terminate()
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        r = subprocess.run(["sh", "-c", m.group(1)], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        proc, out = self.start_as_nobody("mended.log")
        self.assertIsNone(proc.poll(), out)
        self.assertNotIn("lets other users read", out)

    def test_the_readme_layout_for_an_account_serves_with_its_lock_and_no_warning(self):
        # The README's step for an account kpmo and /srv/kpmo, here for
        # nobody and a folder of the test's.
        srv = os.path.join(self.dir, "srv")
        os.mkdir(srv, 0o755)
        with open(self.ini) as f:
            text = f.read()
        with open(os.path.join(srv, "kpmo.ini"), "w") as f:
            f.write(text.replace("[kpmo]\n", "[kpmo]\nuser_conf=%s/users.ini\n" % srv))
        with open(os.path.join(srv, "users.ini"), "w") as f:
            f.write("[ann]\npasswd=Ann-pw.42\npath_allow_rule=/srv/kpmo/pub/\n")
        # The step names the key too (kpps is off here: it is not read).
        with open(os.path.join(srv, "kpmo.key"), "w") as f:
            f.write("a key\n")
        step = quoted(r"chown -R kpmo:kpmo /srv/kpmo;")
        r = subprocess.run(["sh", "-c", step.replace("kpmo:kpmo", "nobody:nogroup")
                            .replace("/srv/kpmo", srv)], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.ini = os.path.join(srv, "kpmo.ini")
        proc, out = self.start_as_nobody("layout.log")
        self.assertIsNone(proc.poll(), out)
        for said in (" lets other users ", " is owned by ", "instance lock"):
            self.assertNotIn(said, out)
        st = os.stat(os.path.join(srv, "kpmo.lock"))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (NOBODY, 0o600))


if __name__ == "__main__":
    unittest.main()
