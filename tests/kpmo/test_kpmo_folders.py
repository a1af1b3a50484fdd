"""The folders on the way to the configuration and the users file: whoever
may write one may put another file at that name, so -p and the start judge
them as they judge the files. The shared helpers are those of
test_kpmo_bin."""

import os
import shutil
import subprocess
import unittest

from test_kpmo_bin import ANY, BIN, WAIT, Case

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


ROOT = os.geteuid() == 0


class FoldersOnTheWay(Case):
    """Whoever may write a folder on the way to the configuration or the
    users file may put another file at that name: -p and the start judge
    every such folder, links followed, as they judge the files."""

    SERVE = "[kpmo]\nkpp_server_addr=127.0.0.1\nkpp_server_port=%d\n" % ANY
    NOBODY = 65534
    ROOT = os.geteuid() == 0

    def setUp(self):
        super().setUp()
        # top/conf/kpmo.ini names top/users/users.ini.
        self.top = os.path.join(self.dir, "top")
        self.conf = os.path.join(self.top, "conf")
        self.users = os.path.join(self.top, "users")
        for d in (self.top, self.conf, self.users):
            os.mkdir(d, 0o755)
        self.users_ini = os.path.join(self.users, "users.ini")
        self.kpmo_ini = os.path.join(self.conf, "kpmo.ini")
        for path, text in ((self.users_ini, "[ann]\npasswd=Ann-pw.42\n"),
                           (self.kpmo_ini, self.SERVE + "user_conf=%s\n" % self.users_ini)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)

    def judged(self, ini):
        r = self.run_bin("-q", "-c", ini, "-p")
        return r.returncode, r.stderr

    def stop_line(self, file, folder, mode):
        return ("%s: mode %04o of the folder %s lets other users put another file at that "
                "name, and with it change who logs in and with which rights; make the folder "
                "writable by its owner alone: chmod go-w %s\n" % (file, mode, folder, folder))

    def owner_line(self, file, folder):
        return ("%s: the folder %s is owned by nobody (uid %d), who is neither root nor the "
                "daemon's user and can swap the file" % (file, folder, self.NOBODY))

    def test_a_folder_others_may_write_stops_and_one_of_another_account_is_warned_of(self):
        # (mode, owned by nobody, stops, warns); unowned rows need root.
        rows = [
            (0o775, False, True, False),   # its group may write it
            (0o757, False, True, False),   # others may write it
            (0o1777, False, False, False),  # sticky, root's: as /tmp
            (0o1777, True, True, True),    # sticky, but not root's
            (0o755, True, False, True),    # another account's
            (0o755, False, False, False),
        ]
        # (the folder, the file named in the line)
        places = [(self.conf, self.kpmo_ini), (self.top, self.kpmo_ini),
                  (self.users, self.users_ini)]
        for folder, file in places:
            for mode, nobody, stops, warns in rows:
                if (nobody or mode & 0o1000) and not self.ROOT:
                    continue  # only root gives a folder away or keeps one
                with self.subTest(folder=folder, mode=oct(mode), nobody=nobody):
                    os.chmod(folder, mode)
                    os.chown(folder, self.NOBODY if nobody else os.geteuid(), -1)
                    try:
                        rc, said = self.judged(self.kpmo_ini)
                    finally:
                        os.chown(folder, os.geteuid(), -1)
                        os.chmod(folder, 0o755)
                    self.assertEqual(rc, 1 if stops else 0, said)
                    if stops:
                        self.assertIn(self.stop_line(file, folder, mode), said)
                    if warns:
                        self.assertIn(self.owner_line(file, folder), said)
                    self.assertEqual(said.count(" of the folder "), int(stops), said)
                    self.assertEqual(said.count(" is owned by "), int(warns), said)

    def test_the_start_stops_as_p_does(self):
        os.chmod(self.top, 0o775)
        self.addCleanup(os.chmod, self.top, 0o755)
        r = self.run_bin("-q", "-c", self.kpmo_ini)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(self.stop_line(self.kpmo_ini, self.top, 0o775), r.stderr)
        self.assertNotIn("listening", r.stdout + r.stderr)

    def test_the_folders_that_hold_the_links_on_the_way_are_judged(self):
        # links/cfg -> ../conf: whoever may write links/ may point cfg
        # elsewhere; the folders where it leads are judged by their names.
        links = os.path.join(self.top, "links")
        os.mkdir(links, 0o755)
        os.symlink("../conf", os.path.join(links, "cfg"))
        ini = os.path.join(links, "cfg", "kpmo.ini")
        for folder in (links, self.conf):
            with self.subTest(folder=folder):
                os.chmod(folder, 0o775)
                try:
                    rc, said = self.judged(ini)
                finally:
                    os.chmod(folder, 0o755)
                self.assertEqual(rc, 1, said)
                self.assertIn(self.stop_line(ini, folder, 0o775), said)
        rc, said = self.judged(ini)
        self.assertEqual((rc, said.count(" of the folder ")), (0, 0), said)

    def link_line(self, file, link):
        return ("%s: the link %s on the way is owned by nobody (uid %d), who is neither root nor "
                "the daemon's user and can swap it, and with it who logs in and with which "
                "rights; give it to root or the daemon's user (chown -h root %s), or name the "
                "file without it\n" % (file, link, self.NOBODY, link))

    @unittest.skipUnless(ROOT, "only root gives a link away")
    def test_a_link_of_another_account_on_the_way_stops_the_start(self):
        # g is as a shared /srv/g, 1775 root:group: sticky, so the folder
        # keeps entries from those who do not own them, and each owner of a
        # link there may put another in its place.
        g = os.path.join(self.top, "g")
        os.mkdir(g)
        os.chown(g, 0, self.NOBODY)
        os.chmod(g, 0o1775)
        # (the link, its target, the name the configuration is given by,
        # user_conf, the name the line gives)
        users_link = os.path.join(g, "users.ini")
        folder_link = os.path.join(g, "u")
        conf_link = os.path.join(g, "kpmo.ini")
        rows = [(users_link, self.users_ini, self.kpmo_ini, users_link, users_link),
                (folder_link, self.users, self.kpmo_ini, os.path.join(folder_link, "users.ini"),
                 os.path.join(folder_link, "users.ini")),
                (conf_link, self.kpmo_ini, conf_link, self.users_ini, conf_link)]
        for link, target, ini, users, named in rows:
            os.symlink(target, link)
            with open(self.kpmo_ini, "w") as f:
                f.write(self.SERVE + "user_conf=%s\n" % users)
            for nobody in (False, True):
                with self.subTest(link=link, nobody=nobody):
                    os.lchown(link, self.NOBODY if nobody else 0, -1)
                    rc, said = self.judged(ini)
                    self.assertEqual(rc, int(nobody), said)
                    self.assertEqual(said.count(" the link "), int(nobody), said)
                    if nobody:
                        self.assertIn(self.link_line(named, link), said)
            os.unlink(link)

    @unittest.skipUnless(ROOT, "needs root to start the program as another account")
    def test_a_sticky_folder_of_the_daemons_own_account_keeps_its_entries(self):
        # Copies nobody may run, in folders nobody may pass through.
        os.chmod(self.dir, 0o711)
        exe, _ = self.apart()
        own = os.path.join(self.dir, "own")
        os.mkdir(own)
        ini = os.path.join(own, "kpmo.ini")
        with open(ini, "w") as f:
            f.write(self.SERVE)
        os.chmod(ini, 0o600)
        os.chown(ini, self.NOBODY, self.NOBODY)
        os.chmod(own, 0o1777)
        # (the sticky folder's owner, whether the start stops)
        for owner, stops in ((self.NOBODY, False), (self.NOBODY - 1, True)):
            with self.subTest(owner=owner):
                os.chown(own, owner, -1)
                r = subprocess.run([*AS_NOBODY, exe, "-q", "-c", ini, "-p"], capture_output=True,
                                   text=True, timeout=WAIT, cwd="/")
                self.assertEqual(r.returncode, int(stops), r.stderr)
                self.assertEqual(" lets other users put another file " in r.stderr, stops,
                                 r.stderr)

    @unittest.skipUnless(ROOT and shutil.which("unshare"), "needs root and unshare to mount")
    def test_on_a_read_only_mount_the_mend_is_a_remount_or_a_move(self):
        ro = os.path.join(self.dir, "ro")
        os.mkdir(ro)
        conf = os.path.join(ro, "conf")
        ini = os.path.join(conf, "kpmo.ini")
        # A mount of the test's own, gone with its process.
        script = ('mount -t tmpfs -o mode=0755 kp "$1" && mkdir -m 0775 "$1/conf" && '
                  'cp "$3" "$1/conf/" && mount -o remount,ro "$1" && exec "$2" -q -c "$4" -p')
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                            "sh", ro, BIN, self.kpmo_ini, ini], capture_output=True, text=True,
                           timeout=WAIT)
        if "unshare failed" in r.stderr or "mount: " in r.stderr:
            self.skipTest("no mount here: " + r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("%s: mode 0775 of the folder %s lets other users put another file at that "
                      "name, and with it change who logs in and with which rights; make the "
                      "folder writable by its owner alone: it lies on a read-only mount, where "
                      "chmod fails: remount that read-write for chmod go-w %s, or move the file "
                      "to a folder writable by its owner alone\n" % (ini, conf, conf), r.stderr)


if __name__ == "__main__":
    unittest.main()
