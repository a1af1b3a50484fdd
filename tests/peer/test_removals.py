"""Requests that change many entries, through the independent Python peer
against kp_test_srv, in a scratch root of the test's own (scratch_root): a
tree removal (sync D), the removal list, the emptying of a folder, a sync
list and a rename that replaces a folder are judged whole before their first
effect, and a refusal changes nothing. The trees hold a bind mount of the
configuration's folder, a hard link of the users file, a bind mount of "/"
or another user's folder that the rules keep out, named so that the walk
meets them first, between or last. An allowed tree goes whole, its links as
links, and a tree beyond the bounds goes not at all. A list that nothing
refuses is carried out in order, each item seeing what the ones before it
did, and an item's own failure is its answer alone.

KP_TEST_SRV names the server program; KP_TEST_TMP a scratch folder."""

import base64
import os
import shutil
import subprocess
import sys
import struct
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kpmo"))

from kpp_client import Client  # noqa: E402
from kpp_payload import STRING  # noqa: E402
import kpp_requests as req  # noqa: E402
from rdir_peer import Conn, esc  # noqa: E402
from scratch_root import ScratchRoot  # noqa: E402
import test_kpp_frames as frames  # noqa: E402
import test_secrets  # noqa: E402
from waiting import wait_until  # noqa: E402

RMDIR, REMOVE, RENAME = 10014, 10015, 10016
MFILE_OPEN, MFILE_REMOVE, MFILE_CLEAN, MFILE_SYNC = 10130, 10136, 10138, 10140
MFILE_READ, MFILE_MKDIRS, MFILE_WRITE, MFILE_LINK = 10133, 10134, 10135, 10141
DENIED, NOT_DONE, TOO_MANY = -10, -14, -80
MISSING, NOT_A_FOLDER, NOT_EMPTY, BUSY = -102, -103, -125, -138
LIST_WAIT = 600.0  # a bound that shows a hang, not a speed goal
SECRET = "Permission denied (the server's own %s: shell_enable=1 only)"
ABOVE = SECRET % "folder above its configuration file"
USERS = {
    "wes": ("wes-pw.5", "write_enable=1\n"),  # writes, no rules
    # writes in pub, but not in ann's folder there
    "wal": ("wal-pw.7", "write_enable=1\npath_allow_rule=%(top)s/pub/\n"
            "path_deny_rule=%(top)s/pub/home/ann/\n"),
}


class ScratchServer(unittest.TestCase):
    """A server in a scratch root, with its secrets in conf/ and what users
    share in pub/; each test works in a folder of its own below pub."""

    args = ()
    USERS = USERS
    write = staticmethod(test_secrets.WhileServing.write)

    @classmethod
    def setUpClass(cls):
        cls.top = os.path.realpath(
            tempfile.mkdtemp(prefix="removals.", dir=os.environ.get("KP_TEST_TMP") or None))
        os.chmod(cls.top, 0o755)
        cls.root = ScratchRoot.make(cls.top, read_only=[os.path.dirname(frames.SRV)])
        if cls.root is None:
            shutil.rmtree(cls.top)
            raise unittest.SkipTest(ScratchRoot.why)
        try:
            # Nothing is removed before the scratch root is known sound.
            cls.root.check()
            cls.root.check_writable(cls.top)
            cls.lay_out()
            cls.srv = frames.Server("--conf", cls.conf, *cls.args, wrapper=cls.root.prefix())
        except BaseException:
            cls.root.close()
            shutil.rmtree(cls.top)
            raise

    @classmethod
    def tearDownClass(cls):
        stopped = cls.srv.stop()
        cls.root.close()
        shutil.rmtree(cls.top)
        assert stopped == 0, "the server stops cleanly: " + cls.srv.tail

    @classmethod
    def lay_out(cls):
        # The secrets in conf/, what users share in pub/, as the secrets'
        # own tests lay them out.
        test_secrets.WhileServing.lay_out(cls, cls.top)

    def setUp(self):
        self.case = tempfile.mkdtemp(dir=self.pub)
        os.chmod(self.case, 0o755)
        self.addCleanup(shutil.rmtree, self.case, True)
        self.binds = []
        self.addCleanup(self.unbind)

    def files(self, folder, *names):
        """Files (a name with a "/" gets its folders) below folder."""
        for n in names:
            p = os.path.join(folder, n)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(n)

    def bind(self, source, target):
        """A bind mount inside the scratch root, until unbind()."""
        os.makedirs(target, exist_ok=True)
        self.root.run("mount", "--bind", source, target)
        self.binds.append(target)

    def unbind(self):
        while self.binds:
            self.root.run("umount", self.binds.pop())

    def clear(self, folder):
        """folder emptied (its bind mounts undone first)."""
        self.unbind()
        for n in os.listdir(folder):
            p = os.path.join(folder, n)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)

    def state(self):
        return self.root.state(self.case)

    def assert_unchanged(self, before, after=None):
        """before, a state, is the state now (after, or the case's)."""
        after = self.state() if after is None else after
        if after != before:
            gone = sorted(set(before) - set(after))
            new = sorted(set(after) - set(before))
            changed = sorted(p for p in before if p in after and before[p] != after[p])
            self.fail("a refused request changed the tree: gone %s, new %s, changed %s"
                      % (gone[:4], new[:4], changed[:4]))

    def session(self, user):
        """A session of user with its lists open."""
        conn = Conn(self.srv.kpp, user, self.USERS[user][0])
        self.addCleanup(conn.close)
        self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t20000")["errno"], 0)
        return conn

    def mfile(self, user, code, base, items, conn=None):
        """The results of one list of user (on conn, a session of user's,
        or a new one): its answers, "%d\\t" each (list 5: "F\\t", those,
        "$")."""
        conn = conn or self.session(user)
        r = conn.mfile_list(code, os.fsencode(base), items)
        self.assertEqual(r["errno"], 0, r)
        data = [b""]

        # A read that finds nothing yet waits again: a loaded machine may
        # take its time over a large tree.
        def whole():
            data[0] += conn.results()
            if code == MFILE_CLEAN:
                return data[0].endswith(b"$")
            return data[0].count(b"\t") >= items.count(b"\n") + 1

        wait_until(whole, "the list's answers", timeout=LIST_WAIT)
        return data[0]

    def ioctl(self, user, code, text):
        with Client(self.srv.kpp, timeout=frames.WAIT) as c:
            r = c.request(1, [("user", STRING, user), ("passwd", STRING, USERS[user][0])])
            self.assertEqual(r["errno"], 0, r)
            r = req.ioctl(c, code, text)
            return r["errno"], r["errno_str"]


def answers(*codes):
    return b"".join(b"%d\t" % c for c in codes)


def nest(top, depth):
    """top with depth folders "d" one in another below it, the file "end"
    in the last (made through descriptors: the paths grow long)."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        os.close(os.open("end", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def nested_end(top, depth):
    """Whether the file "end" lies depth folders "d" below top."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = sub
        return os.path.isfile(os.path.join("/proc/self/fd/%d" % fd, "end"))
    except FileNotFoundError:
        return False
    finally:
        os.close(fd)


class JudgedWhole(ScratchServer):
    def tree(self, name, special, kind):
        """The folder name below the case's folder with files a, c, z and
        b below m, and special made by kind: "bind" (of the configuration's
        folder), "link" (a hard link of the users file) or "root" (a bind
        mount of "/")."""
        t = os.path.join(self.case, name)
        self.files(t, *[n for n in ("a", "c", "z", "m/b") if n != special])
        where = os.path.join(t, special)
        if kind == "link":
            os.makedirs(os.path.dirname(where), exist_ok=True)
            os.link(self.users, where)
        else:
            self.bind("/" if kind == "root" else self.conf_dir, where)
        return t

    def test_a_tree_with_a_secret_anywhere_is_removed_not_at_all(self):
        # The walk's order is the folder's, not the names': the secret is
        # named to come first, between and last by name, and deeper down.
        rows = [(kind, at) for kind in ("bind", "link", "root") for at in ("a", "c", "z", "m/b")]
        for kind, at in rows:
            with self.subTest(kind=kind, at=at):
                self.clear(self.case)
                self.tree("tr", at, kind)
                before = self.state()
                self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D tr"),
                                 answers(DENIED))
                self.assert_unchanged(before)
        self.assertTrue(os.path.isfile(self.users) and os.path.isfile(self.conf))

    def test_a_folder_above_a_bind_mount_of_the_root_goes_not_at_all(self):
        up = os.path.join(self.case, "up")
        self.files(up, "first", "down/before", "down/zz", "last")
        root = os.path.join(up, "down", "root")
        self.bind("/", root)
        before = self.state()
        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D up"), answers(DENIED))
        self.assert_unchanged(before)
        # Nor does the bind mount itself go on another route, nor one of the
        # configuration's folder.
        conf = os.path.join(self.case, "conf")
        self.bind(self.conf_dir, conf)
        before = self.state()
        for code in (RMDIR, REMOVE):
            for path in (root, conf):
                with self.subTest(code=code, path=path):
                    self.assertEqual(self.ioctl("wes", code, path), (DENIED, ABOVE))
                    self.assert_unchanged(before)

    def test_a_tree_that_holds_another_users_folder_goes_not_at_all(self):
        home = os.path.join(self.pub, "home")
        self.addCleanup(shutil.rmtree, home, True)
        self.files(home, "bob/notes", "ann/diary", "readme", "zoe/x")
        before = self.root.state(home)
        self.assertEqual(self.mfile("wal", MFILE_SYNC, self.pub, b"D home"), answers(DENIED))
        self.assert_unchanged(before, self.root.state(home))

    def test_a_list_with_one_refused_item_carries_out_none(self):
        # Lists based in pub; %(c)s is the test's folder there, home/ann the
        # folder wal's rules keep out.
        rows = [
            ("removals, a hard link of the users file", "wes", MFILE_REMOVE,
             "%(c)s/f1\n%(c)s/users-copy\n%(c)s/f2", (NOT_DONE, DENIED, NOT_DONE)),
            ("removals, a folder the rules keep out", "wal", MFILE_REMOVE,
             "%(c)s/f1\n%(c)s/f2\nhome/ann/x", (NOT_DONE, NOT_DONE, DENIED)),
            ("sync, the refused item last", "wes", MFILE_SYNC,
             "C %(c)s/new\nF %(c)s/f1\nD %(c)s/plain\nF %(c)s/users-copy",
             (NOT_DONE, NOT_DONE, NOT_DONE, DENIED)),
            ("sync, a tree with a bind mount of the configuration's folder", "wes", MFILE_SYNC,
             "F %(c)s/f1\nD %(c)s/tr\nC %(c)s/new\nF %(c)s/f2",
             (NOT_DONE, DENIED, NOT_DONE, NOT_DONE)),
            ("sync, a folder to make where the rules keep out", "wal", MFILE_SYNC,
             "D %(c)s/plain\nF %(c)s/f1\nC home/ann/new", (NOT_DONE, NOT_DONE, DENIED)),
        ]
        home = os.path.join(self.pub, "home")
        self.addCleanup(shutil.rmtree, home, True)
        for what, user, code, items, want in rows:
            with self.subTest(what):
                self.clear(self.case)
                shutil.rmtree(home, True)
                self.files(self.pub, "home/ann/x")
                self.files(self.case, "f1", "f2", "plain/a/b")
                os.link(self.users, os.path.join(self.case, "users-copy"))
                self.tree("tr", "m/b", "bind")
                before = self.root.state(self.pub)
                items = (items % {"c": os.path.basename(self.case)}).encode()
                self.assertEqual(self.mfile(user, code, self.pub, items), answers(*want))
                self.assert_unchanged(before, self.root.state(self.pub))

    def bind_file(self, source, target):
        """A bind mount of the file source on a file made at target."""
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "w").close()
        self.root.run("mount", "--bind", source, target)
        self.binds.append(target)

    def test_a_refused_tree_stays_refused_after_a_rename_on_its_way(self):
        # The mount point is known by what the kernel says of its entry when
        # it is judged, not by the path a mount table gave before the rename.
        rows = [("a bind mount of the configuration's folder", "bind", ABOVE),
                ("a bind mount of the users file on a file", "file", SECRET % "users file")]
        for what, kind, why in rows:
            with self.subTest(what):
                self.clear(self.case)
                t = os.path.join(self.case, "tr")
                self.files(t, "a/x", "c", "m0/b", "z")
                if kind == "bind":
                    self.bind(self.conf_dir, os.path.join(t, "a", "m"))
                else:
                    self.bind_file(self.users, os.path.join(t, "a", "m"))
                # One session, as a client that removes, renames and tries
                # again.
                conn = self.session("wes")
                for step in ("as made", "after its folder was renamed"):
                    with self.subTest(what, step=step):
                        before = self.state()
                        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D tr", conn),
                                         answers(DENIED))
                        self.assert_unchanged(before)
                    # The user may rename a folder of his own tree.
                    if step == "as made":
                        r = req.ioctl(conn.c, RENAME, "%s/a\t%s/b\t0" % (t, t))
                        self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
                        self.binds[-1] = os.path.join(t, "b", "m")
                # Nor does the mount point go alone.
                before = self.state()
                self.assertEqual(self.ioctl("wes", REMOVE, os.path.join(t, "b", "m")),
                                 (DENIED, why))
                self.assert_unchanged(before)
        # The emptying of a renamed folder that holds a file bind: nothing.
        self.clear(self.case)
        e = os.path.join(self.case, "e")
        self.files(e, "f1", "f2", "f3")
        self.bind_file(self.users, os.path.join(e, "u"))
        conn = self.session("wes")
        got = self.mfile("wes", MFILE_CLEAN, self.case + "/none", b"", conn)
        r = req.ioctl(conn.c, RENAME, "%s\t%s2\t0" % (e, e))
        self.assertEqual((r["errno"], r["errno_str"]), (0, ""))
        self.binds[-1] = os.path.join(e + "2", "u")
        before = self.state()
        got = self.mfile("wes", MFILE_CLEAN, e + "2", b"", conn)
        self.assertTrue(got.startswith(b"F\t") and got.endswith(b"$"), got)
        self.assertEqual(sorted(int(c) for c in got[2:-1].split(b"\t") if c),
                         sorted([DENIED, NOT_DONE, NOT_DONE, NOT_DONE]))
        self.assert_unchanged(before)

    def test_emptying_a_folder_with_a_secret_in_it_removes_nothing(self):
        self.files(self.case, "f1", "f2", "sub/keep")
        os.link(self.users, os.path.join(self.case, "users-copy"))
        before = self.state()
        got = self.mfile("wes", MFILE_CLEAN, self.case, b"")
        self.assertTrue(got.startswith(b"F\t") and got.endswith(b"$"), got)
        # One answer per plain entry, in the folder's order.
        self.assertEqual(sorted(int(c) for c in got[2:-1].split(b"\t") if c),
                         [NOT_DONE, NOT_DONE, DENIED])
        self.assert_unchanged(before)

    def test_a_rename_over_a_folder_judges_both_whole(self):
        rows = [
            ("a hard link of the users file", "link", (DENIED, SECRET % "users file")),
            ("a bind mount of the configuration's folder", "bind", (DENIED, ABOVE)),
            ("a bind mount of the root", "root", (DENIED, ABOVE)),
        ]
        for what, kind, want in rows:
            with self.subTest(what):
                self.clear(self.case)
                src = self.tree("src", "m/b", kind)
                dst = os.path.join(self.case, "dst")
                os.mkdir(dst)
                before = self.state()
                self.assertEqual(self.ioctl("wes", RENAME, "%s\t%s\t1" % (src, dst)), want)
                self.assert_unchanged(before)
        self.clear(self.case)
        # Without a secret in it, the folder takes the place of an empty
        # one; a folder that holds anything stays, as rename(2) keeps it.
        src = os.path.join(self.case, "src")
        dst = os.path.join(self.case, "dst")
        self.files(src, "a", "m/b")
        self.files(dst, "kept")
        before = self.state()
        self.assertEqual(self.ioctl("wes", RENAME, "%s\t%s\t1" % (src, dst))[0], NOT_EMPTY)
        self.assert_unchanged(before)
        os.remove(os.path.join(dst, "kept"))
        self.assertEqual(self.ioctl("wes", RENAME, "%s\t%s\t1" % (src, dst)), (0, ""))
        self.assertEqual(sorted(os.listdir(dst)), ["a", "m"])
        self.assertFalse(os.path.exists(src))

    def test_a_folder_as_deep_as_a_path_allows_is_judged_and_moved(self):
        # A user with rules moves a folder elsewhere: every entry below is
        # judged at its new place, however deep the tree is.
        src = os.path.join(self.case, "deep")
        dst = os.path.join(self.case, "elsewhere", "deep")
        os.mkdir(os.path.dirname(dst))
        depth = (4000 - len(dst)) // 2
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", src, dst], check=True)
        nest(src, depth)
        self.assertEqual(self.ioctl("wal", RENAME, "%s\t%s\t0" % (src, dst)), (0, ""))
        self.assertFalse(os.path.lexists(src))
        self.assertTrue(nested_end(dst, depth))

    def test_a_tree_with_mount_points_goes_but_for_the_mount_points(self):
        # As rm -r does: what lies on a mount point goes, and the mount
        # point itself answers -138 (busy), a folder's as a file's. The
        # ramfs is a file system whose entries the walk looks at one by one.
        src = os.path.join(self.case, "src")
        self.files(src, "a", "b/c")
        self.files(self.case, "lone")
        t = os.path.join(self.case, "t")
        self.files(t, "x", "y/z", "fm")
        self.bind(src, os.path.join(t, "y", "m"))
        self.root.run("mount", "--bind", os.path.join(self.case, "lone"), os.path.join(t, "fm"))
        self.binds.append(os.path.join(t, "fm"))
        ram = os.path.join(t, "r")
        os.mkdir(ram)
        self.root.run("mount", "-t", "ramfs", "kp-ram", ram)
        self.binds.append(ram)
        self.root.run("sh", "-c", 'mkdir "$1/d" && touch "$1/d/f" "$1/g"', "-", ram)
        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D t"), answers(BUSY))
        left = self.state()
        self.assertEqual(sorted(p[len(self.case):] for p in left),
                         ["", "/lone", "/src", "/t", "/t/fm", "/t/r", "/t/y", "/t/y/m"])
        with open(os.path.join(self.case, "lone")) as f:
            self.assertEqual(f.read(), "lone")

    def test_an_allowed_tree_goes_whole_and_its_links_as_links(self):
        outside = os.path.join(self.case, "outside")
        self.files(outside, "victim", "deep/victim")
        big = os.path.join(self.case, "big")
        for d in range(40):
            self.files(big, *["d%02d/s/f%02d" % (d, i) for i in range(75)])
        links = {
            "to-outside": outside, "to-victim": os.path.join(outside, "victim"),
            "to-conf": self.conf_dir, "to-users": self.users, "to-etc": "/etc",
            "to-root": "/", "relative": "../outside/deep", "dangling": "nowhere",
        }
        for name, target in links.items():
            os.symlink(target, os.path.join(big, "d07", name))
        os.mkfifo(os.path.join(big, "d13", "fifo"))
        os.link(os.path.join(outside, "victim"), os.path.join(big, "d21", "victim-twin"))
        outside_before = self.root.state(outside)
        conf_before = self.root.state(self.conf_dir)
        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D big"), answers(0))
        self.assertFalse(os.path.lexists(big))
        self.assertEqual(self.root.state(self.conf_dir), conf_before)
        after = self.root.state(outside)
        victim = os.path.join(outside, "victim")
        # The twin went: the victim keeps its content, one link fewer.
        self.assertEqual(after[victim][:5], outside_before[victim][:5])
        self.assertEqual(after[victim][5], outside_before[victim][5] - 1)
        del after[victim], outside_before[victim]
        self.assertEqual(after, outside_before)


class InOrder(ScratchServer):
    def test_each_item_sees_what_the_items_before_it_did(self):
        rows = [
            ("a folder made, then removed", "C x\nF x", (0, 0), ["x"], []),
            ("a folder made, then removed as a tree", "C y\nD y", (0, 0), ["y"], []),
            ("a file removed, then a folder made at its name", "F z\nC z", (0, 0), [], ["z"]),
            ("folders made, then their tree", "C a\nC a/b\nD a", (0, 0, 0), ["a"], []),
            ("a tree removed twice", "D t\nD t", (0, MISSING), ["t"], []),
            # As "F z/e" alone answers once z is gone.
            ("a file removed, then a name below it", "F z\nF z/e", (0, MISSING), ["z"], []),
            ("a file removed, then a tree below it", "F z\nD z/e", (0, MISSING), ["z"], []),
        ]
        for what, items, want, gone, made in rows:
            with self.subTest(what):
                self.clear(self.case)
                self.files(self.case, "z", "t/s/f", "t/g")
                self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, items.encode()),
                                 answers(*want))
                for n in gone:
                    self.assertFalse(os.path.lexists(os.path.join(self.case, n)), n)
                for n in made:
                    self.assertTrue(os.path.isdir(os.path.join(self.case, n)), n)

    def test_an_items_own_failure_is_its_answer_and_the_others_are_carried_out(self):
        self.files(self.case, "f1", "f2", "full/x", "file")
        items = b"f1\nmissing\nfull\nfile/below\nf2"
        self.assertEqual(self.mfile("wes", MFILE_REMOVE, self.case, items),
                         answers(0, MISSING, NOT_EMPTY, NOT_A_FOLDER, 0))
        self.assertEqual(sorted(os.listdir(self.case)), ["file", "full"])
        self.assertEqual(os.listdir(os.path.join(self.case, "full")), ["x"])

    def test_a_tree_of_names_a_typed_path_would_change_goes_whole(self):
        """Its walk takes the names it reads as they are: backslashes,
        control bytes and blanks at either end of a part, dots after a
        backslash, and one of 255 bytes."""
        longest = b"n" + b"\\\x02.\t \x7f" * 50
        names = [b"a\\b", b"x\t\\.", b"\x01\\..\\y", b"end \\", b"\"q\"", longest[:255]]
        top = os.path.join(os.fsencode(self.case), b"t1")
        os.makedirs(os.path.join(top, b"s\\x "))
        for n in names:
            for folder in (top, os.path.join(top, b"s\\x ")):
                with open(os.path.join(folder, n), "w") as f:
                    f.write("y")
        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D t1"), answers(0))
        self.assertEqual(os.listdir(self.case), [])


def write_item(name, body):
    """A write list's item: the file name (raw) with body, mode 0644."""
    return esc(name) + b"\t%s\t2\t1a4\t0\t0\t5f5e1000\t5f5e1000\t0\t0\t" % base64.b64encode(body)


def folder_item(name):
    """A folder list's item: the folder name (raw), mode 0755."""
    return esc(name) + b"\t1\t1ed\t0\t0\t0\t0\t0\t0"


class OneName(ScratchServer):
    """Every list takes an item's name the same way, cleaned as a typed path
    (a backslash a separator, blanks at the end gone): what one list made,
    another removes given the same names, and the read list reads it."""

    # What each making list is sent: the names it is given (raw, in order),
    # its items, its answers and the entries made; the test makes "src" and
    # the folder "x" first.
    FILES = [b"a\\b", b"trail ", b"x/y\\z", b"plain"]
    FOLDERS = [b"m\\sub ", b"n\\o/p\t"]
    MADE_BY_C = [b"r", b"r\\s ", b"x\\c\t"]
    LINKS = [b"hl ", b"x\\hl"]
    MAKERS = [
        ("write list", MFILE_WRITE, FILES, [write_item(n, n) for n in FILES],
         b"".join(b"0\t%d\n" % len(n) for n in FILES), ["a/b", "trail", "x/y/z", "plain"]),
        ("folder list", MFILE_MKDIRS, FOLDERS, [folder_item(n) for n in FOLDERS], answers(0, 0),
         ["m/sub", "n/o/p"]),
        ("sync C", MFILE_SYNC, MADE_BY_C, [b"C " + esc(n) for n in MADE_BY_C], answers(0, 0, 0),
         ["r", "r/s", "x/c"]),
        ("hard-link list", MFILE_LINK, LINKS, [esc(n) + b"\tsrc" for n in LINKS], answers(0, 0),
         ["hl", "x/hl"]),
    ]
    REMOVERS = [
        ("the removal list", MFILE_REMOVE, lambda n: esc(n)),
        ("sync F", MFILE_SYNC, lambda n: b"F " + esc(n)),
        ("sync D", MFILE_SYNC, lambda n: b"D " + esc(n)),
    ]

    def results(self, conn, code, count):
        """count results of the list just sent: write list lines, read
        records (head and bytes), or others' answers."""
        data = [b""]

        def whole():
            data[0] += conn.results()
            if code != MFILE_READ:
                return data[0].count(b"\t") >= count
            at, n = 0, 0
            while at + 4 <= len(data[0]):
                at += 4 + (struct.unpack(">I", data[0][at:at + 4])[0] & 0x3FFFFFFF)
                n += 1
            return n >= count and at == len(data[0])

        wait_until(whole, "the list's answers", timeout=LIST_WAIT)
        return data[0]

    def send(self, conn, code, items):
        base = os.fsencode(self.case)
        # The hard-link list's base is escaped once more, as its field.
        r = conn.mfile_list(code, esc(base) if code == MFILE_LINK else base, b"\n".join(items))
        self.assertEqual(r["errno"], 0, r)
        return self.results(conn, code, len(items))

    def test_what_a_list_made_is_removed_by_the_same_names(self):
        for made_by, code, names, items, want, made in self.MAKERS:
            for removed_by, remove_code, item in self.REMOVERS:
                with self.subTest(made_by=made_by, removed_by=removed_by):
                    self.clear(self.case)
                    self.files(self.case, "src", "x/.keep")
                    conn = Conn(self.srv.kpp, "wes", USERS["wes"][0])
                    try:
                        self.make_and_remove(conn, code, names, items, want, made, remove_code,
                                             item)
                    finally:
                        conn.close()

    def make_and_remove(self, conn, code, names, items, want, made, remove_code, item):
        self.assertEqual(conn.ioctl2(MFILE_OPEN, b"65536\t20000")["errno"], 0)
        self.assertEqual(self.send(conn, code, items), want)
        for m in made:
            self.assertTrue(os.path.lexists(os.path.join(self.case, m)), m)
        if code == MFILE_WRITE:
            # The read list reads them by the same names.
            got = self.send(conn, MFILE_READ, [esc(n) + b"\t100" for n in names])
            self.assertEqual(got, b"".join(struct.pack(">I", len(n)) + n for n in names))
        # The deeper names first: a folder goes once it is empty.
        gone = self.send(conn, remove_code, [item(n) for n in reversed(names)])
        self.assertEqual(gone, answers(*[0] * len(names)))
        for m in made:
            self.assertFalse(os.path.lexists(os.path.join(self.case, m)), m)


class Bounds(ScratchServer):
    args = ("--set", "rdir.remove_max_entries=50", "--set", "rdir.remove_max_depth=3")

    def test_a_tree_beyond_the_bounds_goes_not_at_all(self):
        rows = [
            ("more entries than the bound", ["f%02d" % i for i in range(60)], TOO_MANY),
            ("deeper than the bound", ["a/b/c/d/f"], TOO_MANY),
            ("within both", ["a/b/c/f"] + ["f%02d" % i for i in range(40)], 0),
        ]
        for what, names, want in rows:
            with self.subTest(what):
                self.clear(self.case)
                t = os.path.join(self.case, "t")
                self.files(t, *names)
                before = self.state()
                self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D t"), answers(want))
                if want:
                    self.assert_unchanged(before)
                else:
                    self.assertFalse(os.path.exists(t))
        self.clear(self.case)
        # The bound is the request's: two trees within it alone are one too
        # many. The one past it is that item's own answer, and the log names
        # the bound; the other item goes.
        for t in ("t1", "t2"):
            self.files(os.path.join(self.case, t), *["f%02d" % i for i in range(30)])
        t2 = os.path.join(self.case, "t2")
        before = self.root.state(t2)
        self.assertEqual(self.mfile("wes", MFILE_SYNC, self.case, b"D t1\nD t2"),
                         answers(0, TOO_MANY))
        self.assertFalse(os.path.lexists(os.path.join(self.case, "t1")))
        self.assert_unchanged(before, self.root.state(t2))
        self.srv.log.seek(0)
        self.assertIn(b"more than rdir.remove_max_entries (50) entries", self.srv.log.read())


if __name__ == "__main__":
    unittest.main()
